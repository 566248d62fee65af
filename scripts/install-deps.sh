#!/usr/bin/env bash
# Idempotent set-up on Debian 12: installs the missing packages of
# scripts/apt-packages.txt, then the npm packages of each web project.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' scripts/apt-packages.txt)
# One query for all of them: one each takes seconds on a busy machine.
declare -A installed=()
while read -r name status; do
  [ "$status" = "installed" ] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
done
# npm on the image may come from outside Debian; a working npm is enough.
if command -v npm >/dev/null 2>&1; then
  keep=()
  for pkg in "${missing[@]}"; do
    case "$pkg" in nodejs|npm) ;; *) keep+=("$pkg") ;; esac
  done
  missing=("${keep[@]+"${keep[@]}"}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  # sudo resets the environment, so the front end is set behind it (tzdata
  # would otherwise stop to ask for a time zone).
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A web project is a folder with a package-lock.json; node_modules is reused
# while it matches the lock file.
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$lock" -nt "$stamp" ]; then
    echo "install-deps: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done < <(git ls-files '*package-lock.json' 2>/dev/null || find . -name package-lock.json -not -path '*/node_modules/*')
