#!/usr/bin/env bash
# Sets up, builds the development configuration's programs and starts the desktop
# program. When the build's web services are the loopback stand-ins, this
# script starts its own tools/fake-services on free ports, hands them to the
# program through their services file (KIVO_SERVICES_FILE) and ends them with
# the program; Ctrl-C ends both. It never uses services it did not start.
# The stand-ins keep the sign-ins they give in build/<preset>/fake-services/
# sign-ins, so a sign-in the program kept is still good at the next run.
# KIVO_PRESET picks another build preset.
set -euo pipefail
cd "$(dirname "$0")"
preset=${KIVO_PRESET:-dev}
scripts/install-deps.sh
# Configured once; the build itself configures again when a CMake file changes.
if [ ! -f "build/$preset/build.ninja" ] || [ CMakePresets.json -nt "build/$preset/CMakeCache.txt" ]; then
  cmake --preset "$preset" >/dev/null
fi
# Only what a run starts: the program (with its window module, overlay host
# and helper), the stand-in services and simulators, and the plug-in the Le
# Mans Ultimate stand-in loads. Tests and benchmarks are ./test.sh's.
cmake --build --preset "$preset" --target kivo-desktop fake-services fake-iracing fake-lmu kivoRf2Plugin
build=build/$preset
program=$build/kivo-desktop/kivo-desktop
services=$build/tools/fake-services/fake-services
config=$build/generated/build_config.h
if [ ! -x "$program" ]; then
  echo "run.sh: the desktop program is not part of this build" >&2
  exit 1
fi

mkdir -p "$build/fake-services"
own=$(mktemp -d "${TMPDIR:-/tmp}/kivo-run.XXXXXX")
services_pid=
stop_services() {
  if [ -n "$services_pid" ]; then
    kill "$services_pid" 2>/dev/null || true
    wait "$services_pid" 2>/dev/null || true
  fi
  rm -rf "$own"
}
trap stop_services EXIT

# start_services ARGS...: the stand-ins, once they listen (they print the
# updates service's address last); what they print goes on to the terminal.
start_services() {
  mkfifo "$own/out"
  "$services" --ca-out "$own/ca.pem" --sign-ins "$build/fake-services/sign-ins" "$@" >"$own/out" &
  services_pid=$!
  exec 3<"$own/out"
  local line=
  while IFS= read -r -t 60 line <&3; do
    echo "$line"
    [[ "$line" == "fake-services: updates on "* ]] && break
  done
  if [[ "$line" != "fake-services: updates on "* ]]; then
    echo "run.sh: the stand-in services did not start" >&2
    exit 1
  fi
  cat <&3 &
  exec 3<&-
  echo "run.sh: the stand-in services' CA for this run is $own/ca.pem (removed when the program ends)"
}

auth_url=$(sed -n 's/.*kAuthUrl = "\(.*\)";/\1/p' "$config")
if [[ "$auth_url" == https://127.0.0.1:* ]]; then
  if grep -q 'kRunOverrides = true' "$config"; then
    start_services --ports 0,0,0,0,0 --services-file "$own/services.json"
    export KIVO_SERVICES_FILE=$own/services.json
  else
    # A build that cannot be told other addresses needs the stand-ins on its own.
    start_services
  fi
fi

# Not exec: the stand-in services are ended when the program is.
status=0
"$program" || status=$?
exit $status
