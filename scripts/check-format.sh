#!/usr/bin/env bash
# Fails when a tracked C++ file is not formatted with the repository's
# .clang-format; names every such file.
set -uo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '/node_modules/')
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'check-format: not formatted (clang-format -i): %s\n' "${bad[@]}"
  exit 1
fi
echo "check-format: ok (${#files[@]} files)"
