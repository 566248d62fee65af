#!/usr/bin/env python3
"""Fails, listing the lines, when a C++ file includes a header of a layer above
its own, or one it may not see. The order is the table below (CONTRIBUTING.md,
"Layout"): a folder may include its own layer and the layers its layer rests
on, directly or through others. Tests and test helpers may also include any
test helper (a `testing/` folder), the stand-ins in tools/ and what TESTS_ALSO
gives their layer; code that ships includes no test helper. A layer with a
public part (PUBLIC below) is included from other layers only through it, and
a header whose opening comment calls it private (or internal) to its component
only from its own folder.

Includes are found as the compiler finds them, with the include roots each
source is built with (the build's compile_commands.json): a quoted one beside
the including file first, then the roots; an angled one under the roots; what
the build puts before a source (`-include`, a precompiled header) counts as
the source's own; a file reached through a link is judged where it lies. A
directive is read as the compiler reads it: its lines joined, comments no part
of it. An include that names a folder of ours but no file there, a computed
one (`#include NAME`) and an include cycle fail too, and so does a C++ file,
read or reached, in a folder no layer names, so a new one is given its place."""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys

# layer: (folders or files, the layers it rests on)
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
    # What the plug-in shares with the programs that load or read it: the game
    # kit's class chain, the published buffers' layout, and the small Windows
    # run time its Windows test programs are built with. Free of ours.
    "plug-in kit": (
        ["rf2-plugin/" + h for h in ["internals.h", "shared_buffer.h", "platform.h", "win32.h", "nothrow_new.h"]],
        [],
    ),
    "adapters": (
        ["kivo-desktop/pkg/" + c for c in
         ["games", "games/iracing", "games/rf2", "ibtTelemetry", "irsdk", "livetimingclient", "rf2sdk"]],
        ["shell", "plug-in kit"],
    ),
    "overlays and cloud sync": (
        ["kivo-desktop/pkg/" + c for c in ["overlays", "reference", "services/setupsync", "services/telemetryupload"]],
        ["adapters"],
    ),
    "windows": (["platform/win32"], ["base"]),
    "graphics": (["platform/d3d"], ["windows", "base"]),
    # The embedded browser runtime, in the parts of platform/cef/CMakeLists.txt:
    # the interface the host is written against; the runtime, which loads an
    # engine module through its side of the seam (PUBLIC); the browser base
    # every engine runs; and the engines on it, none of which sees another.
    "browser interface": (["platform/cef/cef.h", "platform/cef/cef_message_router.h"], ["windows"]),
    "browser runtime": (["platform/cef/runtime"], ["browser interface", "graphics"]),
    "engine base": (["platform/cef/engine"], ["browser runtime"]),
    "fake engine": (["platform/cef/fake"], ["engine base"]),
    "Qt engine": (["platform/cef/qt"], ["engine base"]),
    "WebKit engine": (["platform/cef/webkit"], ["engine base"]),
    "web view": (["platform/webview"], ["shell"]),
    "overlay host": (["overlay-host"], ["browser interface", "graphics"]),
    "plug-in": (["rf2-plugin"], ["plug-in kit"]),
    "program": (["kivo-desktop/main"], ["overlays and cloud sync", "web view"]),
    "stand-ins": (["tools"], ["overlays and cloud sync", "windows", "plug-in kit"]),
    "benchmarks": (["bench"], ["program", "overlay host", "plug-in", "stand-ins"]),
    "build": (["cmake"], []),
}

# The part of a layer that the layers above it may include; the rest is the
# layer's own.
PUBLIC = {
    "browser runtime": ["platform/cef/runtime/internal.h", "platform/cef/runtime/module.h"],
}

# What a layer's tests may include besides what the layer rests on: the host's
# run on the fake engine, the plug-in's read it through the reader.
TESTS_ALSO = {
    "overlay host": ["fake engine"],
    "plug-in": ["adapters"],
}

# The layers that never ship, and so may use test helpers as tests do.
UNSHIPPED = ["stand-ins", "benchmarks"]

# A directive, its lines joined and comments gone: the name (group 1) and what
# follows (group 2). `%:` is the digraph of `#`.
DIRECTIVE = re.compile(r"^[ \t]*(?:#|%:)[ \t]*(include|include_next|import)\b([^\n]*)", re.M)
# What a directive cannot be read through: comments, raw strings (which may
# hold lines like directives), and the literals and numbers that may hold
# comment openers or quotes.
LEXEME = re.compile(r"""
    (?P<line>//[^\n]*)
  | (?P<block>/\*.*?\*/)
  | (?P<raw>\b(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\(.*?\)(?P=delim)")
  | "(?:[^"\\\n]|\\.)*"
  | '(?:[^'\\\n]|\\.)*'
  | \d(?:[eEpP][+-]|'\w|[\w.])*
  | [A-Za-z_]\w*
""", re.S | re.X)
# Where a source's forced include stands, in place of a line.
FORCED = "the build's -include"
PRIVATE_MARK = re.compile(r"\b(private|internal) to\b", re.I)


def blank(match):
    """A comment or raw string as a space, its lines kept; the rest as it is."""
    if match.lastgroup not in ("line", "block", "raw"):
        return match.group(0)
    return " " + "\n" * match.group(0).count("\n")


def spliced(text):
    """The text with each line that ends in a backslash joined to the next,
    as the compiler reads it first; a joined line is followed by as many
    empty ones as it took in, so that the lines after it keep their numbers."""
    out, owed = [], 0
    for line in text.split("\n"):
        if line.rstrip(" \t\r").endswith("\\"):
            out.append(line.rstrip(" \t\r")[:-1])
            owed += 1
        else:
            out.append(line + "\n" * (owed + 1))
            owed = 0
    return "".join(out)


def directives(text):
    """(line, form, name) of each include directive; form is '"', '<' or None
    for a computed one, whose name is its text."""
    code = LEXEME.sub(blank, spliced(text))
    found = []
    for match in DIRECTIVE.finditer(code):
        line = code.count("\n", 0, match.start()) + 1
        rest = match.group(2).strip()
        quoted, angled = re.match(r'"([^"]+)"', rest), re.match(r"<([^>]+)>", rest)
        if quoted:
            found.append((line, '"', quoted.group(1)))
        elif angled:
            found.append((line, "<", angled.group(1)))
        else:
            found.append((line, None, rest))
    return found


def opening_comment(text):
    lines = []
    for line in text.splitlines():
        if not line.startswith("//"):
            break
        lines.append(line[2:])
    return " ".join(lines)


def folder_layers():
    """Each folder (or file) with its layer, longest first."""
    pairs = [(folder, layer) for layer, (folders, _) in LAYERS.items() for folder in folders]
    return sorted(pairs, key=lambda p: len(p[0]), reverse=True)


def rests_on(layers):
    seen, todo = set(), list(layers)
    while todo:
        current = todo.pop()
        if current not in seen:
            seen.add(current)
            todo.extend(LAYERS[current][1])
    return seen


def layer_of(path, folders):
    for folder, layer in folders:
        if within(path, [folder]):
            return layer
    return None


def within(path, parts):
    return any(path == part or path.startswith(part + "/") for part in parts)


def is_test_code(path):
    name = os.path.basename(path)
    return "/testing/" in path or name.endswith(("_test.cpp", "_test.h")) or name.startswith("test_")


class Build:
    """The include roots each compiled source is built with, from the build's
    compile_commands.json (a unity batch's sources take the batch's roots)."""

    def __init__(self, root, commands_file):
        self.root = root
        self.roots_of = {}  # source (repository path) -> (quote roots, angle roots), absolute
        self.forced_of = {}  # source -> the files its command puts before its first line
        with open(commands_file, encoding="utf-8") as f:
            commands = json.load(f)
        commands_roots = []
        for entry in commands:
            args = entry.get("arguments") or shlex.split(entry["command"])
            directory = entry.get("directory", root)
            kinds = self.include_roots(args, directory)
            commands_roots.append(kinds)
            roots = self.search_order(*kinds)
            source = os.path.realpath(os.path.join(directory, entry["file"]))
            for member in self.unity_members(source) or [source]:
                member = self.relative(os.path.realpath(member))
                self.roots_of.setdefault(member, roots)
                self.forced_of.setdefault(member, self.forced_includes(args))
        # Sources no command compiles (the Windows programs, files of other
        # platforms) are read with every root of the build, in its order.
        self.every_root = self.search_order(*self.union(commands_roots))
        self.our_roots = {form: [r for r in roots if self.ours(r)] for form, roots in zip('"<', self.every_root)}
        self.named = {}

    @staticmethod
    def include_roots(args, directory):
        quote, angle, system = [], [], []
        for i, arg in enumerate(args):
            for flag, into in (("-iquote", quote), ("-I", angle), ("-isystem", system), ("-idirafter", system)):
                if arg == flag and i + 1 < len(args):
                    into.append(os.path.realpath(os.path.join(directory, args[i + 1])))
                elif arg.startswith(flag) and len(arg) > len(flag):
                    into.append(os.path.realpath(os.path.join(directory, arg[len(flag):])))
        return tuple(quote), tuple(angle), tuple(system)

    @staticmethod
    def forced_includes(args):
        """What `-include` names (a precompiled header's, for one)."""
        args = [arg for arg in args if arg != "-Xclang"]
        return tuple(args[i + 1] for i, arg in enumerate(args[:-1]) if arg == "-include")

    @staticmethod
    def unity_members(source):
        if "/Unity/unity_" not in source:
            return None
        with open(source, encoding="utf-8", errors="replace") as f:
            return re.findall(r'^#include "(/[^"]+)"', f.read(), re.M)

    @staticmethod
    def search_order(quote, angle, system):
        """The folders a quoted and an angled include are looked for in, in
        order (a quoted one after the including file's folder)."""
        return quote + angle + system, angle + system

    @staticmethod
    def union(kinds_of_each):
        merged = ([], [], [])
        for kinds in kinds_of_each:
            for into, roots in zip(merged, kinds):
                into += [r for r in roots if r not in into]
        return tuple(map(tuple, merged))

    def relative(self, path):
        return os.path.relpath(path, self.root)

    def ours(self, path):
        """Whether a file found is of the repository rather than the build's
        or the system's."""
        rel = self.relative(path)
        return not rel.startswith(("..", "build/")) and "/node_modules/" not in rel

    def names_our_tree(self, form, name, directory):
        """Whether an include its own roots do not resolve names a file of
        ours under another root, or a folder of ours."""
        key = (form, name, directory if form == '"' else None)
        if key not in self.named:
            bases = ([directory] if form == '"' else []) + self.our_roots[form]
            self.named[key] = any(os.path.isfile(os.path.join(b, name)) for b in bases) or \
                "/" in name and any(os.path.isdir(os.path.join(b, name.split("/")[0])) for b in bases)
        return self.named[key]


class Check:
    def __init__(self, root, build):
        self.root, self.build = root, build
        self.folders = folder_layers()
        self.parsed = {}  # path -> (directives, opening comment)
        self.found = {}  # (directory, form, name, roots) -> absolute path or None
        self.problems = set()
        self.edges = {}  # path -> {included path: (line, name)}

    def parse(self, path):
        if path not in self.parsed:
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            self.parsed[path] = (directives(text), opening_comment(text))
        return self.parsed[path]

    def resolve(self, path, form, name, roots):
        quote, angle = roots
        directory = os.path.dirname(os.path.join(self.root, path))
        key = (directory, form, name, roots)
        if key not in self.found:
            bases = ([directory] + list(quote)) if form == '"' else list(angle)
            if os.path.isabs(name):
                bases = [""]
            self.found[key] = next((os.path.realpath(os.path.join(b, name)) for b in bases
                                    if os.path.isfile(os.path.join(b, name))), None)
        return self.found[key]

    def forced(self, source, roots):
        """The build's `-include`s of a source, as its own includes before its
        first line; one the build makes (a precompiled header's) stands for
        what it includes."""
        found = []
        for name in self.build.forced_of.get(source, ()):
            made = self.resolve(source, '"', name, roots)
            if made and not self.build.ours(made):
                found += [(FORCED, form, n) for _, form, n in self.parse(self.build.relative(made))[0]]
            else:
                found.append((FORCED, '"', name))
        return found

    def walk(self, source, roots, guessed=False):
        """Reads `source` and every header of ours it reaches, each include
        found with the source's roots (`guessed`: every root of the build, for
        a source no command compiles)."""
        seen, todo = set(), [source]
        while todo:
            path = todo.pop()
            if path in seen:
                continue
            seen.add(path)
            if layer_of(path, self.folders) is None:
                self.problems.add(f"{path}: its folder has no layer in scripts/check-layers.py")
            for line, form, name in (self.forced(path, roots) if path == source else []) + self.parse(path)[0]:
                if form is None:
                    self.problems.add(f"{path}:{line}: computed include {name}: name the header itself")
                    continue
                found = self.resolve(path, form, name, roots)
                if found is None:
                    if self.build.names_our_tree(form, name, os.path.dirname(os.path.join(self.root, path))):
                        self.problems.add(f'{path}:{line}: "{name}" names our tree, but no root its build gives '
                                          "holds it")
                    continue
                if not self.build.ours(found):
                    continue
                target = self.build.relative(found)
                if guessed and path == source:
                    self.judge_guess(path, line, form, name, target)
                if target not in self.edges.setdefault(path, {}):
                    self.edges[path][target] = (line, name)
                    self.judge(path, line, name, target)
                todo.append(target)

    def judge_guess(self, path, line, form, name, target):
        """Refuses an include of a source no command compiles that the
        build's roots resolve to more than one file: which one it means
        depends on the roots its own build would give."""
        beside = os.path.join(self.root, os.path.dirname(path), name)
        if form == '"' and os.path.isfile(beside):
            return
        others = {self.build.relative(os.path.realpath(os.path.join(r, name)))
                  for r in self.build.our_roots[form] if os.path.isfile(os.path.join(r, name))} - {target}
        if others:
            self.problems.add(f'{path}:{line}: "{name}" may be {target} or ' + ", ".join(sorted(others))
                              + ": name it from a root that tells them apart")

    def judge(self, path, line, name, target):
        layer, target_layer = layer_of(path, self.folders), layer_of(target, self.folders)
        if layer is None or target_layer is None:
            return  # told as the folder's, where it is read
        test = is_test_code(path)
        if is_test_code(target) and not test and layer not in UNSHIPPED:
            self.problems.add(f'{path}:{line}: "{name}" is a test helper, in code that ships')
        if layer != target_layer:
            allowed = rests_on(LAYERS[layer][1] + (TESTS_ALSO.get(layer, []) if test else []))
            if target_layer not in allowed:
                if not (test and ("/testing/" in target or target.startswith("tools/"))):
                    self.problems.add(f'{path}:{line}: "{name}" is in {target_layer}, above {layer}')
                return
            if target_layer in PUBLIC and not within(target, PUBLIC[target_layer]):
                self.problems.add(f'{path}:{line}: "{name}" is inside {target_layer}; its public part is '
                                  + ", ".join(PUBLIC[target_layer]))
        home = os.path.dirname(target)
        if PRIVATE_MARK.search(self.parse(target)[1]) and not within(path, [home]):
            self.problems.add(f'{path}:{line}: "{name}" is private to {home}')

    def cycles(self):
        """Each set of files that include one another, as one path round it."""
        index, low, stack, on_stack, found = {}, {}, [], set(), []

        def connect(node):
            index[node] = low[node] = len(index)
            stack.append(node)
            on_stack.add(node)
            for nxt in sorted(self.edges.get(node, {})):
                if nxt not in index:
                    connect(nxt)
                    low[node] = min(low[node], low[nxt])
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if low[node] == index[node]:
                group = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.add(member)
                    if member == node:
                        break
                if len(group) > 1 or node in self.edges.get(node, {}):
                    found.append(self.round(min(group), group))

        for node in sorted(self.edges):
            if node not in index:
                connect(node)
        return found

    def round(self, start, group):
        """The shortest path from `start` back to itself within `group`."""
        paths, todo = {start: [start]}, [start]
        while todo:
            node = todo.pop(0)
            for nxt in sorted(self.edges.get(node, {})):
                if nxt == start:
                    path = paths[node] + [start]
                    steps = [f"{a}:{self.edges[a][b][0]}" for a, b in zip(path, path[1:])]
                    return "include cycle: " + " -> ".join(steps) + f" -> {start}"
                if nxt in group and nxt not in paths:
                    paths[nxt] = paths[node] + [nxt]
                    todo.append(nxt)
        return f"include cycle through {start}"


CXX_FILES = ["*.cpp", "*.cc", "*.cxx", "*.c", "*.h", "*.hh", "*.hpp", "*.hxx", "*.inc", "*.inl", "*.ipp"]


def sources(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard", "--", *CXX_FILES],
                            capture_output=True, text=True, check=True).stdout.split()
    return [p for p in listed if not p.startswith("build/") and "/node_modules/" not in p]


def check(root, commands_file):
    build = Build(root, commands_file)
    run = Check(root, build)
    for path in sorted(build.roots_of):
        if build.ours(os.path.join(root, path)) and os.path.isfile(os.path.join(root, path)):
            run.walk(path, build.roots_of[path])
    for path in sources(root):
        if path not in run.parsed:
            run.walk(path, build.every_root, guessed=True)
    return sorted(run.problems) + run.cycles()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--build", default="build/asan",
                        help="the configured build whose include roots are read (default: %(default)s)")
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    commands_file = os.path.join(root, args.build, "compile_commands.json")
    if not os.path.isfile(commands_file):
        print(f"check-layers: no {commands_file}; configure that build first (cmake --preset asan)")
        return 2
    problems = check(root, commands_file)
    if problems:
        print("check-layers: includes against the layer order:")
        print("\n".join(problems))
        return 1
    print("check-layers: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
