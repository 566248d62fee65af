#!/usr/bin/env bash
# Sets up, builds with the CI preset (ASan + UBSan) and runs every test suite.
set -uo pipefail
cd "$(dirname "$0")"
preset=asan

scripts/install-deps.sh || exit 1
cmake --preset "$preset" >/dev/null || exit 1
cmake --build --preset "$preset" || exit 1

failed=0
scripts/web-tests.sh || failed=1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset "$preset" || failed=1
exit $failed
