#!/usr/bin/env python3
"""Cases for scripts/check-layers.py: small source trees with their declared
uses, and the faults the check must report (none for a sound tree).

usage: check_layers_test.py CHECK_SCRIPT
"""
import pathlib
import subprocess
import sys
import tempfile

SOUND = {
    "support/text.hpp": "#include <string>\n",
    "support/text.cpp": '#include "support/text.hpp"\n#include <fmt/format.h>\n',
    "shell/app.hpp": '#include "support/text.hpp"\n',
    "shell/gtk/gtk_shell.hpp": '#include "shell/app.hpp"\n',
    "shell/gtk/gtk_shell.cpp": '#include "shell/gtk/gtk_shell.hpp"\n#include <gtk/gtk.h>\n',
    "windows/geometry.cpp": '#include "shell/app.hpp"\n',
    "lib.cpp": '#include "shell/gtk/gtk_shell.hpp"\n#include "windows/geometry.hpp"\n',
    "windows/geometry.hpp": "",
    "main.cpp": '#include "lib.hpp"\n#include "bundle_manager/store.hpp"\n',
}
SOUND_DECLARED = {
    "support": "PRIVATE fmt::fmt",
    "shell": "PUBLIC support",
    "shell_gtk": "PUBLIC shell PRIVATE PkgConfig::GTK",
    "windows": "PRIVATE shell",
    "core": "PRIVATE shell_gtk windows",
}

# name, files changed (None removes), declared uses changed, faults expected
CASES = [
    ("SoundTree", {}, {}, []),
    ("UndeclaredModule", {"windows/geometry.cpp": '#include "shell/app.hpp"\n#include "bundle_manager/store.hpp"\n'},
     {}, ["src/windows/geometry.cpp includes bundle_manager, which windows does not declare"]),
    ("UpwardInclude", {"support/text.cpp": '#include "support/text.hpp"\n#include <fmt/format.h>\n'
                       '#include "context/build_config.hpp"\n'},
     {}, ["src/support/text.cpp includes context, which support does not declare"]),
    ("PrivateHeaderOfBackend", {"lib.cpp": '#include "shell/gtk/gtk_internal.hpp"\n#include "windows/geometry.hpp"\n'},
     {}, ["src/lib.cpp includes shell/gtk/gtk_internal.hpp, a header private to shell_gtk"]),
    ("FakeIsNotTheGtkBackend", {"lib.cpp": '#include "shell/fake/fake_shell.hpp"\n#include "windows/geometry.hpp"\n'},
     {}, ["src/lib.cpp includes shell_fake, which core does not declare",
          "core declares shell_gtk, but none of its files includes it"]),
    ("UndeclaredLibrary", {"shell/gtk/gtk_shell.cpp": '#include "shell/gtk/gtk_shell.hpp"\n#include <gtk/gtk.h>\n'
                           '#include <curl/curl.h>\n'},
     {}, ["src/shell/gtk/gtk_shell.cpp includes PkgConfig::CURL, which shell_gtk does not declare"]),
    ("DeclaredButUnused", {}, {"windows": "PRIVATE shell context"},
     ["windows declares context, but none of its files includes it"]),
    ("HeaderNeedsPublic", {}, {"shell": "PRIVATE support"},
     ["src/shell/app.hpp (a header) includes support: shell must declare it PUBLIC"]),
    ("SourceOnlyIsPrivate", {}, {"windows": "PUBLIC shell"},
     ["windows declares shell PUBLIC, but only its sources include it (src/windows/geometry.cpp)"]),
    ("UndeclaredModuleFolder", {"tray/tray.cpp": '#include "shell/app.hpp"\n'}, {},
     ["src/tray/tray.cpp: module tray is not declared in src/CMakeLists.txt"]),
]


def run(check, files, declared):
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        for rel, text in files.items():
            if text is None:
                continue
            path = src / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        decl = pathlib.Path(tmp) / "declared.txt"
        decl.write_text("".join(f"{m} {uses}\n" for m, uses in declared.items()))
        done = subprocess.run([sys.executable, check, str(src), str(decl)], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


def main():
    check = sys.argv[1]
    failed = 0
    for name, files, declared, expected in CASES:
        code, faults = run(check, {**SOUND, **files}, {**SOUND_DECLARED, **declared})
        if faults != expected or code != (1 if expected else 0):
            failed += 1
            print(f"{name}: exit {code}, faults {faults}; expected {expected}")
    print(f"{len(CASES) - failed} of {len(CASES)} cases as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
