#!/usr/bin/env bash
# Builds and tests every web project: a folder with a package-lock.json whose
# package.json has a "test" script. The projects run side by side (their
# browser tests wait on pages more than they compute); each one's output is
# shown whole when it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
# Each project's whole run is bounded: a test that hangs ends the run with a
# failure (and every process it started) instead of holding CI until its limit.
limit=${WEB_TESTS_LIMIT:-1200}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# run_project DIR LOG: the project's tests, their verdict and time into LOG;
# fails when they do.
run_project() {
  local dir=$1 start=$SECONDS rc
  echo "web-tests: $dir"
  (cd "$dir" && timeout --kill-after=30 "$limit" npm test --silent)
  rc=$?
  case $rc in
    0) ;;
    124|137) echo "web-tests: FAILED in $dir: not done within ${limit} s" ;;
    *) echo "web-tests: FAILED in $dir" ;;
  esac
  echo "web-tests: $dir took $((SECONDS - start)) s"
  return $rc
}

failed=0
pids=()
names=()
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  # 0: a test script, 3: none; anything else (no node, a broken package.json)
  # is a failure rather than a project without tests.
  (cd "$dir" && node -e 'process.exit(require("./package.json").scripts?.test ? 0 : 3)')
  case $? in
    0)
      log="$logs/${#pids[@]}.log"
      run_project "$dir" >"$log" 2>&1 &
      pids+=($!)
      names+=("$log")
      ;;
    3) ;;
    *) echo "web-tests: cannot read $dir/package.json"; failed=1 ;;
  esac
done < <(git ls-files '*package-lock.json' 2>/dev/null || find . -name package-lock.json -not -path '*/node_modules/*')
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
  cat "${names[$i]}"
done
exit $failed
