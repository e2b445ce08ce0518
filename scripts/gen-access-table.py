#!/usr/bin/env python3
"""Turns the access-table source (config/access-table.json) into C++ constants.

usage: gen-access-table.py IN.json OUT.cpp

The source has two lists:

  manifests     one per permission group: its key, the commands it knows and
                its default set ("default": null for none). Every command gets
                an "allow-" and a "deny-" permission named after it, with "_"
                written as "-". A default-set member is a permission of the
                same group ("allow-version") or another group's set
                ("core:path:default").
  capabilities  who may call what: "local" (the embedded launcher page),
                "remote" (origin URLs), "windows" / "webviews" (label
                patterns) and "permissions" (a bare name refers to the
                application's own group "__app-acl__"; "group:name" to
                another group; "default" names a group's default set).

The script resolves every capability into grants per full command name (bare
for the application's commands, "plugin:<group>|<command>" for the others,
"core:" dropped from the group) and writes them, together with the manifests,
as constants that the launcher turns into its access table at start-up. Any
reference that does not resolve stops the build.
"""
import json
import sys

APP_GROUP = "__app-acl__"


def fail(message):
    print(f"gen-access-table: {message}", file=sys.stderr)
    sys.exit(1)


def permission_id(kind, command):
    return f"{kind}-{command.replace('_', '-')}"


def full_command_name(group, command):
    if group == APP_GROUP:
        return command
    short = group[len("core:"):] if group.startswith("core:") else group
    return f"plugin:{short}|{command}"


def cpp_str(text):
    return json.dumps(text, ensure_ascii=False)


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    manifests = {}
    for m in data["manifests"]:
        key = m["key"]
        if key in manifests:
            fail(f"manifest {key} given twice")
        commands = m["commands"]
        if len(set(commands)) != len(commands):
            fail(f"manifest {key} lists a command twice")
        perms = {}
        for c in sorted(commands):
            for kind in ("allow", "deny"):
                perms[permission_id(kind, c)] = (kind, c)
        manifests[key] = {"permissions": perms, "default": m["default"]}
    return manifests, data["capabilities"]


def split_ref(ref):
    if ":" not in ref:
        return APP_GROUP, ref
    group, _, name = ref.rpartition(":")
    return group, name


def resolve(manifests, ref, seen=()):
    """Yields (kind, full command name) for a permission or set reference."""
    group, name = split_ref(ref)
    manifest = manifests.get(group)
    if manifest is None:
        fail(f"unknown permission group in {ref}")
    if name == "default":
        if manifest["default"] is None:
            fail(f"{group} has no default set ({ref})")
        if ref in seen:
            fail(f"default set {ref} includes itself")
        for member in manifest["default"]:
            qualified = member if ":" in member else (member if group == APP_GROUP else f"{group}:{member}")
            yield from resolve(manifests, qualified, seen + (ref,))
        return
    perm = manifest["permissions"].get(name)
    if perm is None:
        fail(f"unknown permission {ref}")
    kind, command = perm
    yield kind, full_command_name(group, command)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, out = sys.argv[1:]
    manifests, capabilities = load(source)

    grants = {}  # full command name -> list of (origin, windows, webviews)
    denials = {}
    for cap in capabilities:
        origins = (["embedded"] if cap.get("local", False) else []) + list(cap.get("remote", []))
        if not origins:
            fail(f"capability {cap['identifier']} applies to no page")
        windows = list(cap.get("windows", []))
        webviews = list(cap.get("webviews", []))
        if not windows and not webviews:
            fail(f"capability {cap['identifier']} applies to no window")
        for ref in cap["permissions"]:
            for kind, command in resolve(manifests, ref):
                target = grants if kind == "allow" else denials
                entries = target.setdefault(command, [])
                for origin in origins:
                    entry = (origin, windows, webviews)
                    if entry not in entries:
                        entries.append(entry)

    lines = [
        "// Generated at build time by scripts/gen-access-table.py from config/access-table.json.",
        "// Do not edit.",
        '#include "context/access_data.hpp"',
        "",
        "namespace quillet_lib::access_data {",
        "namespace {",
        "",
    ]

    manifest_rows = []
    for i, (key, m) in enumerate(sorted(manifests.items())):
        perm_rows = [
            f"    {{{cpp_str(pid)}, {cpp_str(cmd)}, {'true' if kind == 'allow' else 'false'}}},"
            for pid, (kind, cmd) in sorted(m["permissions"].items())
        ]
        perms = f"PERMISSIONS_{i}"
        if perm_rows:
            lines.append(f"constexpr PermissionData {perms}[] = {{")
            lines += perm_rows
            lines.append("};")
            perms_span = f"std::span<const PermissionData>({perms})"
        else:
            perms_span = "std::span<const PermissionData>()"
        if m["default"] is not None:
            members = f"DEFAULT_{i}"
            lines.append(f"constexpr std::string_view {members}[] = {{")
            lines += [f"    {cpp_str(x)}," for x in m["default"]]
            lines.append("};")
            default = f"true, std::span<const std::string_view>({members})"
        else:
            default = "false, std::span<const std::string_view>()"
        manifest_rows.append(f"    {{{cpp_str(key)}, {perms_span}, {default}}},")
    lines.append("")

    patterns = {}

    def pattern_list(values):
        if not values:
            return "std::span<const std::string_view>()"
        key = tuple(values)
        if key not in patterns:
            name = f"LABELS_{len(patterns)}"
            patterns[key] = name
            lines.append(f"constexpr std::string_view {name}[] = {{{', '.join(cpp_str(v) for v in values)}}};")
        return f"std::span<const std::string_view>({patterns[key]})"

    def grant_table(prefix, table):
        rows = []
        for i, (command, entries) in enumerate(sorted(table.items(), key=lambda kv: kv[0].encode())):
            name = f"{prefix}_{i}"
            items = []
            for origin, windows, webviews in entries:
                embedded = origin == "embedded"
                items.append(
                    f"    {{{'true' if embedded else 'false'}, {cpp_str('' if embedded else origin)}, "
                    f"{pattern_list(windows)}, {pattern_list(webviews)}}},"
                )
            lines.append(f"constexpr GrantData {name}[] = {{")
            lines.extend(items)
            lines.append("};")
            rows.append(f"    {{{cpp_str(command)}, std::span<const GrantData>({name})}},")
        return rows

    grant_rows = grant_table("GRANTS", grants)
    denial_rows = grant_table("DENIALS", denials)

    lines.append("")
    lines.append("constexpr ManifestData MANIFEST_TABLE[] = {")
    lines += manifest_rows
    lines.append("};")
    lines.append("constexpr CommandGrantsData GRANT_TABLE[] = {")
    lines += grant_rows
    lines.append("};")
    if denial_rows:
        lines.append("constexpr CommandGrantsData DENIAL_TABLE[] = {")
        lines += denial_rows
        lines.append("};")
    lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const std::span<const ManifestData> MANIFESTS(MANIFEST_TABLE);")
    lines.append("const std::span<const CommandGrantsData> GRANTS(GRANT_TABLE);")
    if denial_rows:
        lines.append("const std::span<const CommandGrantsData> DENIALS(DENIAL_TABLE);")
    else:
        lines.append("const std::span<const CommandGrantsData> DENIALS;")
    lines.append("")
    lines.append("}  // namespace quillet_lib::access_data")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
