#!/usr/bin/env bash
# Fails when a tracked C++ file is not formatted with the repository's
# .clang-format; names every such file. clang-format takes the files in
# batches: starting it once per file took minutes on a two-core machine.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '/node_modules/')
# Each violation is reported as "<file>:<line>:<column>: error: ...".
report=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 64 clang-format --dry-run -Werror 2>&1)
status=$?
mapfile -t bad < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' <<<"$report" | sort -u)
if [ $status -ne 0 ] && [ ${#bad[@]} -eq 0 ]; then
  printf 'check-format: clang-format failed:\n%s\n' "$report"
  exit 1
fi
if [ ${#bad[@]} -gt 0 ]; then
  printf 'check-format: not formatted (clang-format -i): %s\n' "${bad[@]}"
  exit 1
fi
echo "check-format: ok (${#files[@]} files)"
