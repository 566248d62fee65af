#!/usr/bin/env bash
# Members marked KIVO_GUARDED_BY are touched only with their mutex held, and
# functions marked KIVO_REQUIRES are called only with it: clang's
# -Wthread-safety checks both. The build's g++ ignores the marks, so this
# compiles the sources that use them with clang, with KIVO_CHECK_THREAD_SAFETY
# defined (base::Mutex and base::SharedMutex then carry the capability
# attributes, see pkg/base/mutex.h), and fails on any warning or error. The sources are each
# marked .cpp, the .cpp beside each marked header, or the users of a marked
# header that has none. A planted unguarded access must fail first, so a
# check that has gone blind fails too. Outside pkg/base a plain std:: mutex
# (shared, timed, recursive) or condition variable fails the check.
# For speed, the sources one unity batch of the build compiles together are
# checked as one translation unit, after a precompiled header of the common
# standard and library headers: the build shows their file-local names do
# not collide, and the headers are parsed once, not per source.
#   scripts/check-thread-safety.sh [build folder, for the generated headers]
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
# Every definition and include folder the build gives any target, so a test
# compiles here as it does in the build (clang has /usr/include already).
mapfile -t build_flags < <(python3 - "$build/compile_commands.json" <<'EOF'
import json, shlex, sys
seen = {}
for entry in json.load(open(sys.argv[1])):
    args = entry.get("arguments") or shlex.split(entry["command"])
    for i, arg in enumerate(args):
        if arg in ("-I", "-isystem") and i + 1 < len(args):
            arg = arg + args[i + 1]
        if arg.startswith("-D") and not arg.endswith("_EXPORTS"):
            seen.setdefault(arg[2:].split("=", 1)[0], arg)
        elif arg.startswith(("-I", "-isystem")) and arg != "-isystem/usr/include":
            seen.setdefault(arg, arg)
print("\n".join(seen.values()))
EOF
)
# libstdc++ 12's std::stable_sort calls its own deprecated
# get_temporary_buffer, which clang reports; the build's g++ still reports
# deprecated calls of ours.
flags=(-std=c++23 -DKIVO_CHECK_THREAD_SAFETY -Wthread-safety -Werror=thread-safety -Wno-deprecated-declarations
  "${build_flags[@]}")

planted=kivo-desktop/pkg/base/testdata/unguarded_access.cpp
seen=$("$clang" -fsyntax-only "${flags[@]}" "$planted" 2>&1)
if [[ "$seen" != *"writing variable 'count_' requires holding mutex 'mu_'"* ]]; then
  echo "check-thread-safety: the planted unguarded access in $planted passed the check"
  exit 1
fi

# Outside pkg/base, the desktop program's locks are base::Mutex,
# base::SharedMutex and base::CondVar, which the check can see.
plain=$(git grep -nE 'std::((shared_|recursive_)?(timed_)?mutex|condition_variable(_any)?)\b' -- 'kivo-desktop/*.cpp' 'kivo-desktop/*.h' \
  ':!kivo-desktop/pkg/base/*')
if [ -n "$plain" ]; then
  printf '%s\n' "$plain"
  echo "check-thread-safety: a std:: mutex or condition variable outside pkg/base: use base::Mutex, base::SharedMutex and base::CondVar (pkg/base/mutex.h)"
  exit 1
fi

marks='KIVO_GUARDED_BY|KIVO_REQUIRES'
tracked() { git ls-files -co --exclude-standard -- "$@" | grep -v '^build/'; }
mapfile -t marked < <(tracked '*.cpp' '*.h' | grep -vE "^$planted\$|pkg/base/(thread_annotations|mutex)\.h$" |
  xargs -r grep -lE "$marks")
sources=()
for file in "${marked[@]}"; do
  case "$file" in
    *.cpp) sources+=("$file") ;;
    *.h)
      if [ -f "${file%.h}.cpp" ]; then
        sources+=("${file%.h}.cpp")
        continue
      fi
      include=${file#kivo-desktop/}
      include=${include#platform/}
      include=${include#tools/}
      # Test helpers have only tests for users.
      mapfile -t users < <(tracked '*.cpp' | xargs -r grep -lF "#include \"$include\"")
      sources+=("${users[@]}")
      ;;
  esac
done
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The header is built with the same flags, so clang accepts it for every batch.
cat >"$work/common.h" <<'EOF'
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
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
EOF
if ! "$clang" "${flags[@]}" -x c++-header "$work/common.h" -o "$work/common.pch"; then
  echo "check-thread-safety: the precompiled header did not build"
  exit 1
fi

# One batch file per unity batch holding checked sources (only those, in the
# build's order), one per source the build compiles alone; largest first, so
# the parallel run does not end on a big one.
python3 - "$build" "$PWD" "$work" "${sources[@]}" <<'EOF'
import json, os, re, sys
build, root, work, *wanted = sys.argv[1:]
batches = []
# The build's own list: a walk of the build folder would also enter the
# test runs' Wine prefixes, whose drive links lead to the whole file system.
units = {e["file"] for e in json.load(open(f"{build}/compile_commands.json"))}
for unity in sorted(u for u in units if re.search(r"/Unity/unity_\d+_cxx\.cxx$", u)):
    included = [os.path.relpath(p, root) for p in re.findall(r'#include "([^"]+)"', open(unity).read())]
    batch = [p for p in included if p in wanted]
    if batch:
        batches.append(batch)
batched = {p for batch in batches for p in batch}
batches += [[p] for p in wanted if p not in batched]
batches.sort(key=len, reverse=True)
for i, batch in enumerate(batches):
    with open(f"{work}/batch_{i:03}.cpp", "w") as out:
        out.write(f"// {' '.join(batch)}\n")
        out.writelines(f'#include "{root}/{p}"\n' for p in batch)
EOF

out="$work/out"
printf '%s\0' "$work"/batch_*.cpp |
  xargs -0 -r -n 1 -P "$jobs" bash -c \
    '"$0" "$@" 2>&1 || echo "check-thread-safety: failed: $(head -1 "${!#}" | cut -c4-)"' \
    "$clang" -fsyntax-only -include-pch "$work/common.pch" "${flags[@]}" >"$out"
if [ -s "$out" ]; then
  cat "$out"
  echo "check-thread-safety: ${#sources[@]} sources, not clean"
  exit 1
fi
echo "check-thread-safety: ok (${#sources[@]} sources in $(ls "$work"/batch_*.cpp | wc -l) batches)"
