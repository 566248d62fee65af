#!/usr/bin/env bash
# Sets up, builds the development configuration and starts the desktop
# program. When the build's web services are the loopback stand-ins and none
# are running, tools/fake-services is started first and ended with the
# program; Ctrl-C ends both. KIVO_PRESET picks another build preset.
set -euo pipefail
cd "$(dirname "$0")"
preset=${KIVO_PRESET:-dev}
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
build=build/$preset
program=$build/kivo-desktop/kivo-desktop
services=$build/tools/fake-services/fake-services
if [ ! -x "$program" ]; then
  echo "run.sh: the desktop program is not part of this build" >&2
  exit 1
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

services_pid=
stop_services() {
  if [ -n "$services_pid" ]; then
    kill "$services_pid" 2>/dev/null || true
    wait "$services_pid" 2>/dev/null || true
  fi
}
trap stop_services EXIT

auth_url=$(sed -n 's/.*kAuthUrl = "\(.*\)";/\1/p' "$build/generated/build_config.h")
if [[ "$auth_url" == https://127.0.0.1:* ]]; then
  port=${auth_url##*:}
  if listening "$port"; then
    echo "run.sh: using the stand-in services already running on port $port"
  else
    "$services" &
    services_pid=$!
    for _ in $(seq 100); do
      listening "$port" && break
      if ! kill -0 "$services_pid" 2>/dev/null; then
        echo "run.sh: the stand-in services did not start" >&2
        exit 1
      fi
      sleep 0.1
    done
  fi
fi

# Not exec: the stand-in services are ended when the program is.
status=0
"$program" || status=$?
exit $status
