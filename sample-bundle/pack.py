#!/usr/bin/env python3
"""Packs the sample bundle into the seed bundle of the package folder.

Writes <out>/bundle.zip (the given files, server.js at the top of the
archive) and <out>/version. The archive is byte-for-byte reproducible: entries
in sorted order, fixed timestamps, Unix modes, fixed compression level.
"""
import argparse
import os
import sys
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the bundle's folder")
    parser.add_argument("--out", required=True, help="the seed-bundle folder to write")
    parser.add_argument("files", nargs="+", help="bundle files, relative to --source")
    args = parser.parse_args()

    with open(os.path.join(args.source, "version"), encoding="utf-8") as f:
        version = f.read().strip()
    if not version or any(c.isspace() for c in version):
        print(f"pack.py: invalid bundle version {version!r}", file=sys.stderr)
        return 1
    names = sorted(set(f.replace(os.sep, "/") for f in args.files))
    if "server.js" not in names:
        print("pack.py: the bundle has no server.js", file=sys.stderr)
        return 1

    os.makedirs(args.out, exist_ok=True)
    zip_path = os.path.join(args.out, "bundle.zip")
    tmp_path = zip_path + ".tmp"
    with zipfile.ZipFile(tmp_path, "w") as archive:
        for name in names:
            with open(os.path.join(args.source, name), "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.create_system = 3  # Unix, so the stored mode is honoured
            info.external_attr = (0o100644 & 0xFFFF) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    os.replace(tmp_path, zip_path)

    version_path = os.path.join(args.out, "version")
    with open(version_path + ".tmp", "w", encoding="utf-8") as f:
        f.write(version + "\n")
    os.replace(version_path + ".tmp", version_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
