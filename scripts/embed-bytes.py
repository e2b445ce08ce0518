#!/usr/bin/env python3
"""Writes a C++ source file that holds the bytes of a file as a constant.

usage: embed-bytes.py OUT.cpp NAMESPACE SYMBOL INPUT

The symbol is declared elsewhere as
    extern const std::span<const unsigned char> SYMBOL;
inside NAMESPACE.
"""
import sys


def main() -> int:
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    out, namespace, symbol, source = sys.argv[1:]
    with open(source, "rb") as f:
        data = f.read()
    lines = []
    for i in range(0, len(data), 20):
        lines.append("    " + ",".join(str(b) for b in data[i:i + 20]) + ",")
    body = "\n".join(lines) if data else "    0,"
    text = (
        "// Generated at build time by scripts/embed-bytes.py. Do not edit.\n"
        "#include <cstddef>\n#include <span>\n\n"
        f"namespace {namespace} {{\n\n"
        f"namespace {{\nconst unsigned char bytes[] = {{\n{body}\n}};\n}}  // namespace\n\n"
        f"extern const std::span<const unsigned char> {symbol};\n"
        f"const std::span<const unsigned char> {symbol}{{bytes, {len(data)}}};\n\n"
        f"}}  // namespace {namespace}\n"
    )
    with open(out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
