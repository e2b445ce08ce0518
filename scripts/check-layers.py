#!/usr/bin/env python3
"""Checks that every module of src/ includes only what it declares.

usage: check-layers.py SRC_DIR DECLARED_FILE

DECLARED_FILE (written by src/CMakeLists.txt at configure time) has one line
per module: the module's name, then what it builds on as target_link_libraries
takes it, e.g. "windows PUBLIC shell PRIVATE context fmt::fmt". Modules are
named by folder (shell/gtk and shell/fake are "shell_gtk" and "shell_fake",
the files directly in src/ are "core"); libraries by their CMake target.

For each module the includes of its files, "x/..." for modules and <...> for
the libraries below, must name exactly what the module declares: nothing
undeclared and nothing declared but unused. What a header of the module
includes must be PUBLIC, what only its sources include PRIVATE. A header
named "*_internal.hpp" belongs to its own module: no other module may include
it. Every fault is printed; the exit status is 1 when there is one.
"""
import pathlib
import re
import sys

# The library target that provides each included header: by its folder, or by
# its name for headers outside a folder.
LIBRARY_FOLDERS = {
    "curl": "PkgConfig::CURL",
    "openssl": "OpenSSL::Crypto",
    "brotli": "PkgConfig::BROTLI",
    "fmt": "fmt::fmt",
    "nlohmann": "nlohmann_json::nlohmann_json",
    "gtk": "PkgConfig::GTK",
    "gdk": "PkgConfig::GTK",
    "gdk-pixbuf": "PkgConfig::GDK_PIXBUF",
    "webkit2": "PkgConfig::WEBKIT",
    "libsoup": "PkgConfig::WEBKIT",
    "gio": "PkgConfig::GIO",
    "glib": "PkgConfig::GIO",
    "X11": "PkgConfig::X11",
}
LIBRARY_FILES = {
    "sodium.h": "PkgConfig::SODIUM",
    "zip.h": "PkgConfig::LIBZIP",
    "archive.h": "PkgConfig::LIBARCHIVE",
    "archive_entry.h": "PkgConfig::LIBARCHIVE",
    "glib.h": "PkgConfig::GIO",
    "glib-unix.h": "PkgConfig::GIO",
    "thread": "Threads::Threads",
    "future": "Threads::Threads",
    "pthread.h": "Threads::Threads",
}

# Headers without a folder: the library root's own, or generated ones.
ROOT_HEADERS = {"lib.hpp": "core"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def module_of_file(rel):
    parts = rel.parts
    if len(parts) == 1:
        return None if rel.name == "main.cpp" else "core"
    if parts[0] == "shell" and len(parts) > 2 and parts[1] in ("gtk", "fake"):
        return "shell_" + parts[1]
    return parts[0]


def module_of_include(path):
    if "/" not in path:
        return ROOT_HEADERS.get(path)
    first, second = path.split("/")[:2]
    if first == "shell" and second in ("gtk", "fake"):
        return "shell_" + second
    return first


def library_of_include(path):
    if "/" in path:
        return LIBRARY_FOLDERS.get(path.split("/")[0])
    return LIBRARY_FILES.get(path)


def read_declared(path):
    declared = {}
    for line in pathlib.Path(path).read_text().splitlines():
        words = line.split()
        if not words:
            continue
        module, scope, deps = words[0], "PUBLIC", {}
        for word in words[1:]:
            if word in ("PUBLIC", "PRIVATE"):
                scope = word
            else:
                deps[word] = scope
        declared[module] = deps
    return declared


def main():
    src = pathlib.Path(sys.argv[1])
    declared = read_declared(sys.argv[2])
    # module -> dependency -> (needed scope, first file that includes it)
    used = {}
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".cpp", ".hpp"):
            continue
        rel = file.relative_to(src)
        module = module_of_file(rel)
        if module is None:
            continue
        if module not in declared:
            faults.append(f"src/{rel}: module {module} is not declared in src/CMakeLists.txt")
            continue
        scope = "PUBLIC" if file.suffix == ".hpp" else "PRIVATE"
        for kind, path in INCLUDE.findall(file.read_text(errors="replace")):
            dep = module_of_include(path) if kind == '"' else library_of_include(path)
            if dep is None or dep == module:
                continue
            if kind == '"' and path.endswith("_internal.hpp"):
                faults.append(f"src/{rel} includes {path}, a header private to {dep}")
            uses = used.setdefault(module, {})
            if dep not in uses or (scope == "PUBLIC" and uses[dep][0] == "PRIVATE"):
                uses[dep] = (scope, f"src/{rel}")
    for module, deps in sorted(declared.items()):
        uses = used.get(module, {})
        for dep, (scope, where) in sorted(uses.items()):
            if dep not in deps:
                faults.append(f"{where} includes {dep}, which {module} does not declare")
            elif scope == "PUBLIC" and deps[dep] != "PUBLIC":
                faults.append(f"{where} (a header) includes {dep}: {module} must declare it PUBLIC")
            elif scope == "PRIVATE" and deps[dep] != "PRIVATE":
                faults.append(f"{module} declares {dep} PUBLIC, but only its sources include it ({where})")
        for dep in sorted(set(deps) - set(uses)):
            faults.append(f"{module} declares {dep}, but none of its files includes it")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
