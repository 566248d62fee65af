#!/usr/bin/env bash
# Sets up, builds with the CI preset (ASan + UBSan) and runs every test suite.
# Each step says how long it took; the last line says whether everything
# passed, and which suites did not.
set -uo pipefail
cd "$(dirname "$0")"
preset=asan

finish() {
  if [ $# -eq 0 ]; then
    echo "test.sh: all suites passed"
    exit 0
  fi
  echo "test.sh: FAILED: $*"
  exit 1
}

# step NAME COMMAND...: runs the command and prints its duration.
step() {
  local name=$1 start=$SECONDS rc
  shift
  "$@"
  rc=$?
  echo "test.sh: $name took $((SECONDS - start)) s"
  return $rc
}

# A clean CI machine starts with an empty compiler cache: filling it would only
# cost disk, which such a machine may have little of.
if [ "${CI:-}" = true ]; then export CCACHE_DISABLE=1; fi

# A full disk otherwise shows as hundreds of compiler errors halfway through.
disk() {
  local free_gb need_gb=5
  free_gb=$(df --output=avail -B1G . | tail -n 1 | tr -d ' ')
  if [ "$free_gb" -lt "$need_gb" ]; then
    echo "test.sh: only $free_gb GB free here; the build and its tests take about $need_gb GB"
    return 1
  fi
}

step disk disk || finish disk
step set-up scripts/install-deps.sh || finish set-up
configure() { cmake --preset "$preset" >/dev/null; }
step configure configure || finish configure
step build cmake --build --preset "$preset" || finish build

failed=()
step json-calls scripts/check-json-calls.sh || failed+=(json-calls)
step layers scripts/check-layers.py --build "build/$preset" || failed+=(layers)
step format scripts/check-format.sh || failed+=(format)
step thread-safety scripts/check-thread-safety.sh "build/$preset" || failed+=(thread-safety)
step web scripts/web-tests.sh || failed+=(web)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Heavy suites say how many cores they keep busy (PROCESSORS); the slots are the
# cores, at most eight: beyond that, memory rather than cores bounds the run.
slots=$(nproc)
if [ "$slots" -gt 8 ]; then slots=8; fi
# Whole-system runs start many programs at once: one at a time for each two
# slots, and two on a two-core machine, where they mostly wait.
system_slots=$((slots / 2 > 2 ? slots / 2 : 2))
resources="$PWD/build/$preset/resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"system": [{"id": "0", "slots": %d}]}]}\n' \
  "$system_slots" >"$resources"
step ctest ctest --preset "$preset" -j "$slots" --resource-spec-file "$resources" || failed+=(ctest)
finish "${failed[@]}"
