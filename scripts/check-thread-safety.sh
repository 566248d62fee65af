#!/usr/bin/env bash
# Every lock in the tree is a base::Mutex, base::SharedMutex or
# base::RecursiveMutex, waited on with a base::CondVar (pkg/base/mutex.h):
# they carry clang's capability attributes in every build. Members marked
# KIVO_GUARDED_BY are touched only with their mutex held, and functions
# marked KIVO_REQUIRES are called only with it: clang's -Wthread-safety
# checks both. The build's g++ ignores the marks, so this compiles the C++
# units of the build (its compile_commands.json, each unit with its own
# definitions and include folders, a unity batch as the build has it) with
# clang, syntax only, and fails on any warning or error: every unit that
# reads a lock or a mark, in its sources or its headers (see below). A
# planted unguarded access must fail first, so a check that has gone blind
# fails too.
# Any other mutex or condition variable, in any tree (std::, POSIX, Windows,
# Qt or GLib), fails the check too, and so does `using namespace std`, under
# which a bare `mutex` would pass unseen; mutex.h alone wraps the std:: ones.
# The game plug-in holds no lock at all (the game calls it one callback at a
# time) and its Windows DLL cannot take pkg/base's, which need the C++
# runtime DLL it does not import, so there the ban is the whole rule.
# Sources the build does not compile (the benchmarks in a build without
# them, the Windows programs) are held to the ban alone.
#   scripts/check-thread-safety.sh [build folder]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
clang=clang++-19
jobs=${CHECK_JOBS:-$(nproc)}

if ! command -v "$clang" >/dev/null; then
  echo "check-thread-safety: $clang is missing (scripts/install-deps.sh installs it)"
  exit 1
fi

if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-thread-safety: no $build/compile_commands.json: configure the build first"
  exit 1
fi

plain=$(git grep -nE -e 'std::((shared_|recursive_)?(timed_)?mutex|condition_variable(_any)?)\b' \
  -e '\bpthread_(mutex|cond|rwlock|spin)(attr)?_[a-z]+' -e '\b(CRITICAL_SECTION|SRWLOCK|CONDITION_VARIABLE)\b' \
  -e '\b(Initialize|Enter)CriticalSection|AcquireSRWLock' -e '\bQ(Basic|Recursive)?Mutex(Locker)?\b' \
  -e '\bQ(ReadWriteLock|WaitCondition)\b' -e '\bG(Rec|RW)?(Mutex|Lock)\b|\bGCond\b|\bg_(rec_|rw_)?(mutex|lock|cond)_' \
  -e '\busing namespace std;' \
  -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hpp' '*.mm' ':!kivo-desktop/pkg/base/mutex.h')
if [ -n "$plain" ]; then
  printf '%s\n' "$plain"
  echo "check-thread-safety: a lock the check cannot see: use base::Mutex, base::SharedMutex," \
    "base::RecursiveMutex and base::CondVar (pkg/base/mutex.h)"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The C++ units to check, each with the flags that decide what it reads: its
# definitions, include folders, forced includes and standard. The build's
# precompiled header (the tests' gtest) is one of clang's own here, below.
# A unit is checked when it reads, itself or through its includes (the
# build's record of them), a file with a lock or a mark. pkg/base's headers
# count only for pkg/base's own units: their guarded members are private, so
# only their own code, which those units compile, touches them. A unit the
# build has not compiled yet is checked.
ninja -C "$build" -t deps >"$work/deps" 2>/dev/null
python3 - "$build" "$work" "$PWD" <<'EOF'
import json, os, re, shlex, sys
build, work, root = sys.argv[1:]
build = os.path.abspath(build)
reads, unit = {}, None
for line in open(f"{work}/deps"):
    if not line.startswith(" "):
        unit = line.split(": #deps")[0]
        reads[unit] = []
    elif line.strip():
        reads[unit].append(os.path.normpath(os.path.join(build, line.strip())))
locks = re.compile(r"\bKIVO_[A-Z_]+\(|\b(Mutex|SharedMutex|RecursiveMutex|CondVar)\b|\b(lock_guard|unique_lock|scoped_lock|shared_lock)\b")
base = f"{root}/kivo-desktop/pkg/base/"
marked = {}
def has_locks(path):
    if path not in marked:
        ours = path.startswith(root + "/") and not path.startswith(f"{root}/build")
        marked[path] = ours and os.path.isfile(path) and bool(locks.search(open(path, errors="replace").read()))
    return marked[path]
def checked(files):
    if any(f.startswith(base) and not f.endswith(".h") for f in files):
        return any(has_locks(f) for f in files)
    return any(has_locks(f) for f in files if not (f.startswith(base) and f.endswith(".h")))
units = []
for entry in json.load(open(f"{build}/compile_commands.json")):
    source = os.path.join(entry["directory"], entry["file"])
    args = entry.get("arguments") or shlex.split(entry["command"])
    if not source.endswith((".cpp", ".cxx", ".cc")) or "-x" in args:
        continue
    kept, header, output = [], "plain", None
    it = iter(args[1:])
    for arg in it:
        if arg in ("-I", "-isystem", "-iquote", "-include", "-D", "-o"):
            arg += next(it)
        if arg.startswith("-include") and arg.endswith("cmake_pch.hxx"):
            header = "tests"
        elif arg.startswith(("-include", "-D", "-I", "-isystem", "-iquote", "-std=")):
            kept.append(arg)
        elif arg.startswith("-o"):
            output = arg[2:]
    files = reads.get(output)
    if files is not None and not checked(files):
        continue
    units.append((len(files or []), source, kept, header, entry["directory"]))
# Largest first, so the parallel run does not end on a big one.
units.sort(reverse=True)
with open(f"{work}/units", "w") as out:
    for _, source, kept, header, directory in units:
        out.write(shlex.join([f"{work}/{header}.pch", directory, source, *kept]) + "\n")
EOF

# libstdc++ 12's std::stable_sort calls its own deprecated
# get_temporary_buffer, which clang reports; the build's g++ still reports
# deprecated calls of ours.
flags=(-Wthread-safety -Werror=thread-safety -Wno-deprecated-declarations)

planted=kivo-desktop/pkg/base/testdata/unguarded_access.cpp
seen=$("$clang" -fsyntax-only -std=c++23 "${flags[@]}" -Ikivo-desktop "$planted" 2>&1)
if [[ "$seen" != *"writing variable 'count_' requires holding mutex 'mu_'"* ]]; then
  echo "check-thread-safety: the planted unguarded access in $planted passed the check"
  exit 1
fi

# The common headers, precompiled once for the units of the program and
# once, with gtest, for the tests. Built without the units' definitions,
# which clang accepts for a unit that adds its own; gtest's own is the one
# every test gives.
cat >"$work/plain.h" <<'EOF'
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
EOF
printf '#include "%s"\n#include <gmock/gmock.h>\n#include <gtest/gtest.h>\n' "$work/plain.h" >"$work/tests.h"
for header in plain tests; do
  if ! "$clang" -std=c++23 -DGTEST_HAS_PTHREAD=1 "${flags[@]}" -x c++-header "$work/$header.h" -o "$work/$header.pch"; then
    echo "check-thread-safety: the precompiled header $header.h did not build"
    exit 1
  fi
done

# One clang per unit, in the unit's own folder as the build runs it: the
# unit's line (its header, folder, source and flags) comes after clang and
# the common flags.
check_unit() {
  local clang=$1 line=${!#}
  local -a flags=("${@:2:$#-2}") unit
  eval "unit=($line)"
  (cd "${unit[1]}" && "$clang" -fsyntax-only -include-pch "${unit[0]}" "${flags[@]}" "${unit[@]:3}" "${unit[2]}") 2>&1 ||
    echo "check-thread-safety: failed: ${unit[2]}"
}
export -f check_unit
out="$work/out"
tr '\n' '\0' <"$work/units" |
  xargs -0 -r -n 1 -P "$jobs" bash -c 'check_unit "$@"' _ "$clang" "${flags[@]}" >"$out"
count=$(wc -l <"$work/units")
if [ -s "$out" ]; then
  cat "$out"
  echo "check-thread-safety: $count units, not clean"
  exit 1
fi
echo "check-thread-safety: ok ($count units)"
