#!/usr/bin/env bash
# Cross-compiles the plug-in as a Windows DLL and checks its export table and
# the values the exports return. A compile-and-export check only: g++'s C++
# ABI is not the game's, so this DLL is not one to ship.
set -euo pipefail
src=$1
out=$2
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT
cxx=x86_64-w64-mingw32-g++
"$cxx" -std=c++20 -O2 -Wall -Wextra -shared -static -o "$out/kivoRf2Plugin.dll" \
  "$src/exports.cpp" "$src/rf2_plugin.cpp" "$src/shared_buffer.cpp" "$src/platform_win32.cpp" -ladvapi32
exports=$(x86_64-w64-mingw32-objdump -p "$out/kivoRf2Plugin.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
for name in CreatePluginObject DestroyPluginObject GetPluginName GetPluginType GetPluginVersion; do
  grep -qw "$name" <<<"$exports" || { echo "missing export $name"; echo "$exports"; exit 1; }
done
# The values: each getter is one immediate load and a return.
value() { x86_64-w64-mingw32-objdump -d --disassemble="$1" "$out/kivoRf2Plugin.dll" | grep -oE 'mov +\$0x[0-9a-f]+,%eax' | head -1; }
[[ $(value GetPluginType) == *'$0x3,%eax' ]] || { echo "GetPluginType is not 3"; exit 1; }
[[ $(value GetPluginVersion) == *'$0x7,%eax' ]] || { echo "GetPluginVersion is not 7"; exit 1; }
grep -qaF 'Kivo rF2 Shared Memory Plugin - v1.0' "$out/kivoRf2Plugin.dll" || { echo "plug-in name missing"; exit 1; }
echo "exports OK"
