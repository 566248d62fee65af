#!/usr/bin/env python3
"""Fails, listing the lines, when a C++ file includes a header of a layer above
its own. The order is the table below (CONTRIBUTING.md, "Layout"): a folder
may include its own layer and the layers its layer rests on, directly or
through others. Tests and test helpers may also include any test helper
(a `testing/` folder) and the stand-ins in tools/. A layer with a public part
(PUBLIC below) is included from other layers only through it. Both include
forms are read. A folder with C++ files that no layer names fails too, so a
new one is given its place."""

import argparse
import os
import re
import subprocess
import sys

# layer: (folders, the layers it rests on)
LAYERS = {
    "base": (["kivo-desktop/pkg/base"], []),
    "telemetry core": (
        ["kivo-desktop/pkg/" + c for c in
         ["channels", "domains", "kivologger", "kivotelemetry", "live", "livetiming", "pathhandler", "recording",
          "shm"]],
        ["base"],
    ),
    # services/servicehandler is the shell's (subsystem 2); its neighbours in
    # services/ are cloud sync's.
    "shell": (
        ["kivo-desktop/pkg/" + c for c in
         ["activitylog", "httpclient", "localserver", "login", "requests", "services/servicehandler", "settings",
          "simdata", "startatlogin", "update"]] + ["kivo-desktop/handlers"],
        ["telemetry core"],
    ),
    "adapters": (
        ["kivo-desktop/pkg/" + c for c in
         ["games", "games/iracing", "games/rf2", "ibtTelemetry", "irsdk", "livetimingclient", "rf2sdk"]],
        ["shell"],
    ),
    "overlays and cloud sync": (
        ["kivo-desktop/pkg/" + c for c in ["overlays", "reference", "services/setupsync", "services/telemetryupload"]],
        ["adapters"],
    ),
    "windows": (["platform/win32"], ["base"]),
    "graphics": (["platform/d3d"], ["windows", "base"]),
    "browser": (["platform/cef"], ["graphics"]),
    "web view": (["platform/webview"], ["shell"]),
    "overlay host": (["overlay-host"], ["browser"]),
    # Its own sources include nothing of ours; its tests read it through the reader.
    "plug-in": (["rf2-plugin"], ["adapters"]),
    "program": (["kivo-desktop/main"], ["overlays and cloud sync", "web view"]),
    "stand-ins": (["tools"], ["overlays and cloud sync", "windows"]),
    "benchmarks": (["bench"], ["program", "overlay host", "stand-ins"]),
    "build": (["cmake"], []),
}

# The headers (or folders) of a layer that other layers may include; the rest
# of the layer is its own. The overlay host sees the engine only through the
# runtime's interface, never an engine's internals.
PUBLIC = {
    "browser": ["platform/cef/cef.h", "platform/cef/cef_message_router.h"],
}
# What other layers' tests may include of a layer besides its public part.
PUBLIC_TO_TESTS = {
    "browser": ["platform/cef/fake/fake.h"],
}

# Roots an include is looked up under, after the including file's own folder.
INCLUDE_ROOTS = ["kivo-desktop", "platform", "tools", "."]

# "quoted" (group 1) or <angled> (group 2).
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)', re.M)


def folder_layers():
    """Each folder with its layer, longest folder first."""
    pairs = [(folder, layer) for layer, (folders, _) in LAYERS.items() for folder in folders]
    return sorted(pairs, key=lambda p: len(p[0]), reverse=True)


def allowed_layers(layer):
    seen, todo = set(), [layer]
    while todo:
        current = todo.pop()
        if current not in seen:
            seen.add(current)
            todo.extend(LAYERS[current][1])
    return seen


def layer_of(path, folders):
    for folder, layer in folders:
        if path == folder or path.startswith(folder + "/"):
            return layer
    return None


def is_test_code(path):
    name = os.path.basename(path)
    return "/testing/" in path or name.endswith(("_test.cpp", "_test.h")) or name.startswith("test_")


def resolve(root, path, included, quoted):
    """The repository file an include names; a quoted one is looked for beside
    the including file first."""
    for base in ([os.path.dirname(path)] if quoted else []) + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, included))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None  # a generated header or one outside the repository


def within(path, parts):
    return any(path == part or path.startswith(part + "/") for part in parts)


def reaches_inside(path, target, layer, target_layer):
    """Whether `path` includes a part of another layer that is the layer's own."""
    if target_layer == layer or target_layer not in PUBLIC:
        return False
    public = PUBLIC[target_layer] + (PUBLIC_TO_TESTS.get(target_layer, []) if is_test_code(path) else [])
    return not within(target, public)


def sources(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard", "--", "*.cpp", "*.h",
                             "*.hpp", "*.cc"], capture_output=True, text=True, check=True).stdout.split()
    return [p for p in listed if not p.startswith("build/") and "/node_modules/" not in p]


def check(root):
    folders = folder_layers()
    problems = []
    for path in sources(root):
        layer = layer_of(path, folders)
        if layer is None:
            problems.append(f"{path}: its folder has no layer in scripts/check-layers.py")
            continue
        allowed = allowed_layers(layer)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            included = match.group(1) or match.group(2)
            target = resolve(root, path, included, quoted=match.group(1) is not None)
            if target is None:
                continue
            target_layer = layer_of(target, folders)
            line = text.count("\n", 0, match.start()) + 1
            if target_layer in allowed:
                if reaches_inside(path, target, layer, target_layer):
                    problems.append(f'{path}:{line}: "{included}" is inside {target_layer}; its public part is '
                                    + ", ".join(PUBLIC[target_layer]))
                continue
            if is_test_code(path) and ("/testing/" in target or target.startswith("tools/")):
                continue
            problems.append(f'{path}:{line}: "{included}" is in {target_layer}, above {layer}')
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    problems = check(os.path.abspath(parser.parse_args().root))
    if problems:
        print("check-layers: includes against the layer order:")
        print("\n".join(problems))
        return 1
    print("check-layers: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
