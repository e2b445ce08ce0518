#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (corpus/<target>/) with real tools:
Python's zipfile and tarfile, the zip and tar programs and the minisign CLI,
and plain text where the input is text.
Run it from anywhere; it replaces the seeds it writes and keeps other files
(inputs a fuzzer found are checked in beside them)."""

import gzip
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def out(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = compression
            info.create_system = 3  # Unix: the mode is in the upper half of the attributes
            info.external_attr = mode << 16
            z.writestr(info, data)
    return buf.getvalue()


def zip_seeds():
    t = "fuzz_zip_extract"
    out(t, "bundle.zip", zip_bytes([
        ("server.js", "require('http').createServer().listen(process.env.PORT)\n", 0o100644),
        ("public/", "", 0o040755),
        ("public/index.html", "<!doctype html><p>hi</p>\n", 0o100644),
        ("bin/run.sh", "#!/bin/sh\nexec node server.js\n", 0o100755),
    ]))
    out(t, "stored.zip", zip_bytes([("a/b/c.txt", "stored", 0o100644), ("a/", "", 0o040755)],
                                   zipfile.ZIP_STORED))
    out(t, "slip.zip", zip_bytes([
        ("ok.txt", "fine", 0o100644),
        ("../escape.txt", "out", 0o100644),
    ]))
    out(t, "slip-deep.zip", zip_bytes([("a/./../../../../../canary", "out", 0o100644)]))
    out(t, "absolute.zip", zip_bytes([("/tmp/quillet-fuzz-absolute", "out", 0o100644)]))
    out(t, "backslash.zip", zip_bytes([("..\\..\\win.txt", "a name, not a path", 0o100644)]))
    out(t, "symlink.zip", zip_bytes([
        ("link", "../../../../canary", 0o120777),
        ("link", "written through?", 0o100644),
    ]))
    out(t, "special-modes.zip", zip_bytes([
        ("suid", "x", 0o104755), ("sgid", "x", 0o102755), ("sticky", "x", 0o101777), ("fifo", "x", 0o010644),
    ]))
    out(t, "file-then-dir.zip", zip_bytes([("a", "file", 0o100644), ("a/b", "below a file", 0o100644)]))
    out(t, "dots.zip", zip_bytes([(".", "x", 0o100644), ("./", "", 0o040755), ("x//y/./z", "z", 0o100644)]))
    out(t, "utf8-name.zip", zip_bytes([("dossier/\u00e9t\u00e9.txt", "summer", 0o100644)]))
    # The zip program itself, storing a symbolic link as a link (-y).
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "b"))
        with open(os.path.join(d, "b", "server.js"), "w") as f:
            f.write("//\n")
        os.symlink("../../../../canary", os.path.join(d, "b", "up"))
        subprocess.run(["zip", "-qry", "-X", os.path.join(d, "z.zip"), "b"], cwd=d, check=True)
        with open(os.path.join(d, "z.zip"), "rb") as f:
            out(t, "zip-cli-symlink.zip", f.read())


def tar_gz(members):
    """members: (TarInfo fields, data or None)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for fields, data in members:
            info = tarfile.TarInfo(fields.pop("name"))
            info.mtime = 1700000000
            for k, v in fields.items():
                setattr(info, k, v)
            if data is not None:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)
    return gzip.compress(raw.getvalue(), mtime=0)


def tar_seeds():
    t = "fuzz_unpack_release"
    REG, DIR, SYM, LNK = tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE
    out(t, "package.tar.gz", tar_gz([
        (dict(name="Quillet", type=DIR, mode=0o755), None),
        (dict(name="Quillet/Quillet", mode=0o755), b"\x7fELF launcher"),
        (dict(name="Quillet/resources/seed-bundle/version", mode=0o644), b"1.2.3\n"),
        (dict(name="Quillet/lib", type=SYM, linkname="resources"), None),
        (dict(name="Quillet/Quillet.hard", type=LNK, linkname="Quillet/Quillet"), None),
    ]))
    out(t, "dotdot.tar.gz", tar_gz([(dict(name="Quillet/../../escape"), b"out")]))
    out(t, "absolute.tar.gz", tar_gz([(dict(name="/tmp/quillet-fuzz-absolute"), b"out")]))
    # A link inside the package to the canary, then a file of the same name.
    out(t, "write-through-symlink.tar.gz", tar_gz([
        (dict(name="Quillet/link", type=SYM, linkname="../../../../canary"), None),
        (dict(name="Quillet/link"), b"overwritten"),
    ]))
    # A link to a folder outside, then a file below it.
    out(t, "symlink-dir.tar.gz", tar_gz([
        (dict(name="Quillet/up", type=SYM, linkname="../../../.."), None),
        (dict(name="Quillet/up/planted"), b"out"),
    ]))
    # Hard links whose target leads outside, directly or through a link.
    out(t, "hardlink-out.tar.gz", tar_gz([
        (dict(name="Quillet/up", type=SYM, linkname="../../../.."), None),
        (dict(name="Quillet/h", type=LNK, linkname="Quillet/up/canary"), None),
        (dict(name="Quillet/h2", type=LNK, linkname="Quillet/../../canary"), None),
    ]))
    out(t, "hardlink-to-symlink.tar.gz", tar_gz([
        (dict(name="Quillet/link", type=SYM, linkname="../../../../canary"), None),
        (dict(name="Quillet/h", type=LNK, linkname="Quillet/link"), None),
        (dict(name="Quillet/h"), b"overwritten"),
    ]))
    out(t, "special.tar.gz", tar_gz([
        (dict(name="Quillet/fifo", type=tarfile.FIFOTYPE), None),
        (dict(name="Quillet/fifo"), b"after the fifo"),
        (dict(name="Quillet/ro", type=DIR, mode=0o500), None),
        (dict(name="Quillet/ro/f", mode=0o4755), b"setuid"),
    ]))
    out(t, "long-name.tar.gz", tar_gz([(dict(name="Quillet/" + "n" * 200 + "/f"), b"pax path")]))
    out(t, "not-tar.gz", gzip.compress(b"just some text\n", mtime=0))
    # The tar program's own output.
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "Quillet", "resources"))
        with open(os.path.join(d, "Quillet", "Quillet"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(d, "Quillet", "Quillet"), 0o755)
        os.symlink("Quillet", os.path.join(d, "Quillet", "run"))
        subprocess.run(["tar", "--owner=0", "--group=0", "--mtime=@1700000000", "-czf", "p.tar.gz", "Quillet"],
                       cwd=d, check=True)
        with open(os.path.join(d, "p.tar.gz"), "rb") as f:
            out(t, "tar-cli.tar.gz", f.read())


def minisign_seeds():
    t = "fuzz_minisign"
    with tempfile.TemporaryDirectory() as d:
        pub, sec, data = (os.path.join(d, n) for n in ("k.pub", "k.key", "Quillet.tar.gz"))
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True, capture_output=True)
        with open(data, "wb") as f:
            f.write(b"release archive bytes\n")
        read = lambda p: open(p, "rb").read()
        for name, extra, comment in (("prehashed", [], "timestamp:1700000000\tfile:Quillet.tar.gz\tversion:1.2.3"),
                                     ("legacy", ["-l"], "version:v1.2.3+build.7")):
            subprocess.run(["minisign", "-S", "-s", sec, "-m", data, "-t", comment] + extra, check=True,
                           capture_output=True)
            sig = read(data + ".minisig")
            out(t, name, read(pub) + b"\0" + sig + b"\0" + read(data) + b"\0" + b"1.2.3")
            out(t, name + "-crlf", read(pub).replace(b"\n", b"\r\n") + b"\0" + sig.replace(b"\n", b"\r\n") +
                b"\0" + read(data) + b"\0" + b"v1.2.3")
        out(t, "key-only", read(pub))
        out(t, "signature-only", sig)
        out(t, "wrong-data", read(pub) + b"\0" + sig + b"\0" + b"other bytes" + b"\0" + b"1.2.4")


def record_seeds():
    t = "fuzz_record_readers"
    seeds = {
        "pointer": '{"version":"1.2.3","path":"/home/u/.local/share/app/bundles/v1.2.3"}',
        "pointer-array": '["1.2.3", "/bundles/v1.2.3"]\n',
        "manifest": '{"version":"2.0.1","minAppVersion":"1.0.0","url":"https://u.example/b.zip",'
                    '"sha256":"' + "ab" * 32 + '","signature":"c2ln","size":1024,"extra":[1,{"x":null}]}',
        "update-check": '{"update":true,"version":"2.0.1"}',
        "update-check-null": '{"update":false,"version":null}',
        "health": '{"data":{"app":"quillet","bundleVersion":"1.2.3"}}',
        "geometry": '{\n  "width": 1280.5,\n  "height": 840,\n  "x": -12,\n  "y": 3e2\n}\n',
        "geometry-array": '[960, 640, 0, 0]',
        "every-type": '{"s":"t\\u00e9\\ud83d\\ude00","b":true,"u":18446744073709551615,"f":-1.5e-300,'
                      '"r":{"name":"n","count":0}}',
        "every-type-array": '["s", null, 7, 1, ["inner", 2]]',
        "duplicate-key": '{"s":"a","s":"b","f":1}',
        "nested": '{"s":"a","f":1,"z":' + "[" * 130 + "]" * 130 + '}',
        "bom": '\ufeff{"s":"a","f":1}',
        "trailing-junk": '{"s":"a","f":1} x',
        "release": '{"version":"v1.3.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00.5+01:00",'
                   '"platforms":{"linux-x86_64":{"url":"https://d.example/Q.tar.gz","signature":"c2ln"}}}',
        "release-flat": '{"name":"1.3.0-rc.1+b5","url":"https://d.example/Q.tar.gz","signature":"c2ln",'
                        '"pub_date":null}',
        # What a power cut leaves: a complete record, then NUL padding and junk.
        "nul-tail": '{"s":"a","f":1}\0\0\0garbage',
        "nul-tail-update-check": '{"update":true,"version":"2.0.1"}\n\0\0',
    }
    for name, text in seeds.items():
        out(t, name, text)


def single_instance_seeds():
    t = "fuzz_single_instance"
    out(t, "args", b"/home/u/projects\0\0--open\0file one.txt\0")
    out(t, "no-args", b"/home/u\0\0")
    out(t, "no-pair", b"/home/u\0--flag")
    out(t, "empty-cwd", b"\0\0\0\0x")
    out(t, "utf8", "/home/\u00fc\0\0\u00e9t\u00e9".encode())
    token = b"--quillet-activation-token="
    out(t, "token", b"/home/u\0\0/opt/Quillet/Quillet\0" + token + b"sway/1-ab_TIME42")
    out(t, "token-empty", b"/home/u\0\0/opt/Quillet/Quillet\0" + token)
    out(t, "token-only", b"/home/u\0\0" + token + b"t")
    out(t, "token-twice", b"/\0\0" + token + b"mine\0" + token + b"t")
    out(t, "token-not-last", b"/\0\0" + token + b"t\0--x")
    out(t, "token-space", b"/\0\0" + token + b"a b")
    out(t, "token-long", b"/\0\0" + token + b"a" * 513)
    out(t, "not-utf8", b"/home/\xff\0\0arg")


def no_proxy_seeds():
    t = "fuzz_no_proxy"
    seeds = {
        "names": ".example.test, other.test\nhttp://a.example.test/",
        "name-final-dot": "example.test.\nhttp://a.EXAMPLE.test./",
        "name-port": "a.example.test:8443 b.test:80\nhttps://a.example.test:8443/x",
        "star": "*\nhttps://updates.example.test/manifest.json",
        "address": "192.168.1.5,10.99.0.2\nhttp://10.99.0.2/",
        "digit-suffixes": "2, 0.2, 99.0.2\nhttp://10.99.0.2/",
        "digit-suffix-range-start": "172.16\nhttp://10.0.172.16/",
        "digit-suffix-name": "0.2\nhttp://build.10.0.2/",
        "bracketed-ipv4": "[10.99.0.2]\nhttp://10.99.0.2/",
        "range-ipv4": "172.16.0.0/12\nhttp://172.31.255.1:8080/",
        "range-ipv6": "fd00::/8\nhttp://[fd12:3456::1]/",
        "ipv6-port": "[::1]:8080 ::1\nhttp://[::1]:8080/",
        "ipv6-zone": "fe80::/10\nhttp://[fe80::1%25eth0]/",
        "ipv4-mapped": "0.2,::ffff:10.99.0.2\nhttp://[::ffff:10.99.0.2]/",
        "prefix-33": "10.0.0.0/33\nhttp://10.0.0.0/",
        "prefix-129": "fd00::5/129\nhttp://[fd00::5]/",
        # Prefixes that were negative once cast to int: an out-of-bounds read.
        "prefix-2147483649": "::/2147483649\nhttp://[fd00::5]/",
        "prefix-3100858074": "::/3100858074\nhttp://[fd00::5]/",
        "prefix-4294967295": "::/4294967295\nhttp://[fd00::5]/",
        "prefix-unreadable": "10.0.0.0/,10.0.0.0/+8,10.0.0.0/8x,::/18446744073709551617\nhttp://10.0.0.0/",
        "not-a-url": "example.test\nnot a url",
        # The address parser stops at a NUL: what follows it must not vanish.
        "nul-in-address": "0.0.0.0\0 1m\nhttp://0.0/",
    }
    for name, text in seeds.items():
        out(t, name, text)


def page_call_seeds():
    t = "fuzz_page_call"
    server = "http://127.0.0.1:47291/"
    seeds = {
        # Numbers that name a handler, a listener or a base folder.
        "listen": ("", "plugin:event|listen", '{"event":"launcher://status","target":{"kind":"Any"},"handler":7}'),
        "listen-handler-max": ("", "plugin:event|listen", '{"event":"e","handler":4294967295}'),
        "listen-handler-whole-float": ("", "plugin:event|listen", '{"event":"e","handler":7.0e0}'),
        "listen-handler-1e20": ("", "plugin:event|listen", '{"event":"e","handler":1e20}'),
        "listen-handler-negative": ("", "plugin:event|listen", '{"event":"e","handler":-1}'),
        "listen-handler-fraction": ("", "plugin:event|listen", '{"event":"e","handler":1.5}'),
        "listen-handler-2-pow-32-plus-1": ("", "plugin:event|listen", '{"event":"e","handler":4294967297}'),
        "listen-handler-2-pow-64": ("", "plugin:event|listen", '{"event":"e","handler":18446744073709551616}'),
        "listen-handler-negative-zero": ("", "plugin:event|listen", '{"event":"e","handler":-0.0}'),
        "listen-handler-text": ("", "plugin:event|listen", '{"event":"e","handler":"7"}'),
        "listen-bad-name": ("", "plugin:event|listen", '{"event":"bad name\'","handler":1}'),
        "unlisten": ("", "plugin:event|unlisten", '{"event":"e","eventId":1}'),
        "unlisten-negative": ("", "plugin:event|unlisten", '{"event":"e","eventId":-1}'),
        "resolve-directory": ("", "plugin:path|resolve_directory", '{"directory":11,"path":"seed-bundle"}'),
        "resolve-directory-1e300": ("", "plugin:path|resolve_directory", '{"directory":1e300}'),
        "resolve-directory-fraction": ("", "plugin:path|resolve_directory", '{"directory":11.9}'),
        "resolve-directory-escape": ("", "plugin:path|resolve_directory", '{"directory":14,"path":"../../x"}'),
        # Numbers that are real values.
        "monitor-from-point": ("", "plugin:window|monitor_from_point", '{"x":-0.5,"y":1e300}'),
        "zoom": ("", "plugin:webview|set_webview_zoom", '{"value":1.25}'),
        "zoom-negative": ("", "plugin:webview|set_webview_zoom", '{"value":-1}'),
        # The other groups and argument shapes.
        "emit": ("", "plugin:event|emit", '{"event":"page-said","payload":[1,{"a":null}]}'),
        "emit-to": ("", "plugin:event|emit_to", '{"event":"e","target":{"kind":"WebviewWindow","label":"other"}}'),
        "emit-to-label": ("", "plugin:event|emit_to", '{"event":"e","target":"other"}'),
        "emit-to-array-args": ("", "plugin:event|emit_to", '[{"event":"e"}]'),
        "window-query-other": ("", "plugin:window|inner_size", '{"label":"other"}'),
        "toggle-maximize": ("", "plugin:window|internal_toggle_maximize", '{}'),
        "path-join": ("", "plugin:path|join", '{"paths":["a","../b","c.txt"]}'),
        "path-basename": ("", "plugin:path|basename", '{"path":"/a/b.tar.gz","ext":".gz"}'),
        "app-version": ("", "plugin:app|version", 'null'),
        "unknown": ("", "plugin:window|activity_name", '{}'),
        "app-command": ("", "launcher_status", '{}'),
        # Origins: the local server's page, a stranger, and an address that
        # would read as the local server's up to its NUL byte.
        "server-listen": (server, "plugin:event|listen", '{"event":"quillet://update-ready","handler":1}'),
        "server-ota-status": (server, "ota_status", '{}'),
        "stranger-listen": ("https://evil.example/", "plugin:event|listen", '{"event":"e","handler":1}'),
        "nul-address": ("http://127.0.0.1:47291\0.evil.example/", "plugin:event|listen",
                        '{"event":"quillet://update-ready","handler":1}'),
        "app-scheme-upper-host": ("velko://LOCALHOST/", "plugin:app|name", '{}'),
    }
    for name, (address, command, args) in seeds.items():
        out(t, name, (address + "\n" + command + "\n" + args).encode())


def main():
    zip_seeds()
    tar_seeds()
    minisign_seeds()
    record_seeds()
    single_instance_seeds()
    no_proxy_seeds()
    page_call_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
