#!/usr/bin/env bash
# Builds and tests every web project: a folder with a package-lock.json whose
# package.json has a "test" script.
set -uo pipefail
cd "$(dirname "$0")/.."
failed=0
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  if (cd "$dir" && node -e 'process.exit(require("./package.json").scripts?.test ? 0 : 1)'); then
    echo "web-tests: $dir"
    (cd "$dir" && npm test --silent) || failed=1
  fi
done < <(git ls-files '*package-lock.json')
exit $failed
