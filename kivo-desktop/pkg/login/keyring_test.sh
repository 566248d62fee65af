#!/usr/bin/env bash
# Runs the Secret Service test program against a private gnome-keyring-daemon
# on a D-Bus session of its own, in a throw-away home, with the login keyring
# unlocked from a password made for this run. Usage: keyring_test.sh PROGRAM [ARGS...]
set -euo pipefail

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "keyring test: $tool is missing (packages dbus, gnome-keyring)" >&2
    exit 1
  fi
done

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" KIVO_TEST_PRIVATE_KEYRING=1

# shellcheck disable=SC2016
dbus-run-session -- bash -c '
  set -euo pipefail
  head -c 32 /dev/urandom | base64 | tr -d "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"
' keyring-test "$@"
