#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark program, then the
# overlay widgets' and the main window's benchmarks in headless Chromium, and
# the whole set's figures in namespaces and on a screen of its own: ours beside
# the browser peer and the native floor, with the data server's and the
# converter's benchmarks, which it runs itself for its table of figures; the
# roads (ours, ours on WebKit, the peer, the floor) in turn, two rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
status=0
for program in build/release/benchmarks/*; do
  [ -x "$program" ] || continue
  case "$(basename "$program")" in data_server_bench | iracing_conversion_bench) continue ;; esac
  echo "== $(basename "$program")"
  "$program" "$@" || status=1
done
echo "== overlay-widgets"
(cd kivo-desktop/overlays/web && npm run build --silent) && node bench/overlay-widgets/widgets_bench.mjs || status=1
echo "== frontend"
(cd kivo-desktop/frontend && npm run build --silent && npm run build:fake --silent) && node bench/frontend/frontend_bench.mjs || status=1
echo "== system"
python3 bench/system/system_bench.py build/release --rounds 2 || status=1
exit $status
