#!/usr/bin/env bash
# Runs the Windows stand-in game under wine64 in a Wine prefix of its own:
#   run_in_wine.sh <wine64> <scratch> <plugin dll> <bin folder> <game args...>
# The game folder gets the DLL under Plugins\ and the two Windows programs;
# the prefix's wineserver is ended on every path. A prefix whose boot
# finished is kept for the next start from the same scratch folder: booting
# one takes most of a short game's time.
set -euo pipefail
wine64=$1 scratch=$2 dll=$3 bin=$4
shift 4
booted=$scratch/prefix/.kivo-booted
if [ ! -f "$booted" ]; then rm -rf "$scratch"; fi
rm -rf "$scratch/game"
mkdir -p "$scratch/game/Plugins"
cp "$dll" "$scratch/game/Plugins/kivoRf2Plugin.dll"
cp "$bin/standin-game.exe" "$bin/buffer-check.exe" "$scratch/game/"
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
wineserver=$(dirname "$wine64")/wineserver
end_wine() { timeout 60 "$wineserver" -k >/dev/null 2>&1 || true; }
trap end_wine EXIT
# The first start of a prefix is slow; give it ample time on a loaded machine.
if [ ! -f "$booted" ]; then
  timeout 240 "$wine64" wineboot -i >/dev/null 2>&1
  touch "$booted"
fi
cd "$scratch/game"
timeout 240 "$wine64" standin-game.exe "$@"
