#!/usr/bin/env bash
# Sets up, builds with the CI preset (ASan + UBSan) and runs every test suite.
# The last line says whether everything passed, and which suites did not.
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

scripts/install-deps.sh || finish set-up
cmake --preset "$preset" >/dev/null || finish configure
cmake --build --preset "$preset" || finish build

failed=()
scripts/check-json-calls.sh || failed+=(json-calls)
scripts/web-tests.sh || failed+=(web)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset "$preset" || failed+=(ctest)
finish "${failed[@]}"
