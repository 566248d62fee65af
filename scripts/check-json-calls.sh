#!/usr/bin/env bash
# JSON is written and read only through pkg/base (DumpJson, ParseJson and the
# record tables), so numbers, escaping and parse errors are the same
# everywhere. Fails, listing the lines, when C++ outside pkg/base calls
# nlohmann's dump or parse itself. The overlay host does not link base; its
# one JSON helper file is the exception.
set -uo pipefail
cd "$(dirname "$0")/.."

allowed='^(kivo-desktop/pkg/base/|overlay-host/json_helpers\.cpp:)'
hits=$(git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.hpp' '*.cc' |
  grep -v '^build/' | xargs -r grep -nE '\.dump\(|::parse\(' /dev/null | grep -vE "$allowed")
if [ -n "$hits" ]; then
  echo "check-json-calls: JSON dumped or parsed outside pkg/base (use base::DumpJson / base::ParseJson):"
  echo "$hits"
  exit 1
fi
echo "check-json-calls: ok"
