#!/usr/bin/env bash
# Builds and tests every web project: a folder with a package-lock.json whose
# package.json has a "test" script.
set -uo pipefail
cd "$(dirname "$0")/.."
# Each project's whole run is bounded: a test that hangs ends the run with a
# failure (and every process it started) instead of holding CI until its limit.
limit=${WEB_TESTS_LIMIT:-1200}
failed=0
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  # 0: a test script, 3: none; anything else (no node, a broken package.json)
  # is a failure rather than a project without tests.
  (cd "$dir" && node -e 'process.exit(require("./package.json").scripts?.test ? 0 : 3)')
  case $? in
    0)
      echo "web-tests: $dir"
      start=$SECONDS
      (cd "$dir" && timeout --kill-after=30 "$limit" npm test --silent)
      case $? in
        0) ;;
        124|137) echo "web-tests: FAILED in $dir: not done within ${limit} s"; failed=1 ;;
        *) echo "web-tests: FAILED in $dir"; failed=1 ;;
      esac
      echo "web-tests: $dir took $((SECONDS - start)) s"
      ;;
    3) ;;
    *) echo "web-tests: cannot read $dir/package.json"; failed=1 ;;
  esac
done < <(git ls-files '*package-lock.json' 2>/dev/null || find . -name package-lock.json -not -path '*/node_modules/*')
exit $failed
