#!/usr/bin/env bash
# Sets up, builds the development configuration and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
program=build/dev/kivo-desktop/kivo-desktop
if [ ! -x "$program" ]; then
  echo "run.sh: the desktop program is not part of this build yet" >&2
  exit 1
fi
exec "$program" "$@"
