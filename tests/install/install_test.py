#!/usr/bin/env python3
"""Installs the build tree into temporary prefixes and checks what a desktop
needs to find and start Quillet: the package folder, a desktop entry that
desktop-file-validate accepts and whose Exec starts the installed executable
(read as the entry format says, and launched by GLib as desktops do), and the
product icon in the hicolor theme at its three sizes.

Usage: install_test.py CMAKE BUILD_DIR DESKTOP_FILE_VALIDATE PACKAGE_SUBDIR GIO
"""
import configparser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

IDENTIFIER = "com.quillet.tanager"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


def exec_argv(value):
    """The Exec value split the way desktop environments read it: the
    string value's escapes first, then blanks between arguments, double
    quotes around an argument, and inside them a backslash before one of
    " ` $ \\ standing for that character; "%%" is a plain "%"."""
    text = value.replace("\\\\", "\\")
    argv, arg, quoted, i = [], None, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text) and text[i + 1] in '"`$\\':
                arg += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                arg += c
        elif c == " ":
            if arg is not None:
                argv.append(arg)
            arg = None
        elif c == '"':
            arg, quoted = arg or "", True
        else:
            arg = (arg or "") + c
        i += 1
    if arg is not None:
        argv.append(arg)
    return [a.replace("%%", "%") for a in argv]


def launched_by_glib(gio, entry, executable):
    """The arguments GLib starts the entry's program with, as a desktop's menu
    would: the installed executable is swapped for a script that writes them
    down, then put back. None when GLib refuses the entry."""
    record = executable + ".argv"
    shutil.move(executable, executable + ".real")
    try:
        with open(executable, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$0" "$@" > "$0.argv.tmp" && mv "$0.argv.tmp" "$0.argv"\n')
        os.chmod(executable, 0o755)
        if subprocess.run([gio, "launch", entry], capture_output=True).returncode != 0:
            return None
        deadline = time.monotonic() + 30
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(record) as f:
            return f.read().splitlines()
    finally:
        os.replace(executable + ".real", executable)


def check_prefix(cmake, build_dir, validate, package_subdir, gio, prefix):
    subprocess.run([cmake, "--install", build_dir, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    failures = []

    package = os.path.join(prefix, package_subdir)
    for rel, executable in [("Quillet", True), ("node", True), ("gio-modules/libquillet-loopback-direct.so", False),
                            ("resources/seed-bundle/bundle.zip", False), ("resources/seed-bundle/version", False)]:
        path = os.path.join(package, rel)
        if not os.path.isfile(path):
            failures.append(f"missing {path}")
        elif executable and not os.access(path, os.X_OK):
            failures.append(f"not executable: {path}")

    entry = os.path.join(prefix, "share/applications", IDENTIFIER + ".desktop")
    if not os.path.isfile(entry):
        return failures + [f"missing {entry}"]
    result = subprocess.run([validate, entry], capture_output=True, text=True)
    if result.returncode != 0 or result.stdout.strip() or result.stderr.strip():
        failures.append(f"desktop-file-validate: {result.stdout}{result.stderr}")

    parser = configparser.RawConfigParser(strict=True, interpolation=None)
    parser.optionxform = str
    parser.read(entry, encoding="utf-8")
    keys = parser["Desktop Entry"]
    expected = {"Type": "Application", "Name": "Quillet", "Icon": IDENTIFIER, "StartupWMClass": IDENTIFIER,
                "StartupNotify": "true"}
    for key, value in expected.items():
        if keys.get(key) != value:
            failures.append(f"{key}={keys.get(key)!r}, expected {value!r}")
    if not keys.get("Categories", "").endswith(";"):
        failures.append(f"Categories={keys.get('Categories')!r}")
    executable = os.path.join(package, "Quillet")
    argv = exec_argv(keys.get("Exec", ""))
    # Directly, or through env (for a path GLib would not find as written).
    if argv not in ([executable], ["env", executable]):
        failures.append(f"Exec={keys.get('Exec')!r} starts {argv}, not the installed executable")
    if os.path.isfile(executable):
        launched = launched_by_glib(gio, entry, executable)
        if launched != [executable]:
            failures.append(f"GLib launches {launched} for Exec={keys.get('Exec')!r}, not the installed executable")

    for size in (32, 128, 256):
        icon = os.path.join(prefix, f"share/icons/hicolor/{size}x{size}/apps/{IDENTIFIER}.png")
        if not os.path.isfile(icon):
            failures.append(f"missing {icon}")
        elif png_size(icon) != (size, size):
            failures.append(f"{icon} is {png_size(icon)}")
    return failures


def main():
    cmake, build_dir, validate, package_subdir, gio = sys.argv[1:6]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        # A plain prefix, and one whose path needs the Exec key's quoting.
        for name in ("local", "my apps $HOME \"q\" 100%"):
            prefix = os.path.join(tmp, name)
            failures += [f"[{name}] {f}" for f in check_prefix(cmake, build_dir, validate, package_subdir, gio, prefix)]
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
