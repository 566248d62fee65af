#!/usr/bin/env python3
"""Checks the built plug-in DLL from outside: its exports and imports (read
with llvm-readobj), and the vtable slot of every virtual function of the
plug-in's class as clang lays it out for the MSVC ABI, against the game
kit's slot numbers written down below."""
import argparse
import os
import re
import subprocess
import sys

# The kit's InternalsPluginV07 vtable, slot by slot (MSVC x64: one slot for
# the virtual destructor, then every virtual in declaration order down the
# chain InternalsPlugin, V02 ... V07).
KIT_SLOTS = [
    "~", "Startup", "Shutdown", "Load", "Unload", "StartSession", "EndSession", "EnterRealtime",
    "ExitRealtime", "WantsScoringUpdates", "UpdateScoring", "WantsTelemetryUpdates", "UpdateTelemetry",
    "WantsGraphicsUpdates", "UpdateGraphics(const rf2::GraphicsInfoV01 &)", "RequestCommentary",
    "HasHardwareInputs", "UpdateHardware", "EnableHardware", "DisableHardware", "CheckHWControl",
    "ForceFeedback", "Error",
    # V02
    "SetPhysicsOptions",
    # V03
    "WantsToViewVehicle", "UpdateGraphics(const rf2::GraphicsInfoV02 &)", "WantsToDisplayMessage",
    # V04
    "SetEnvironment",
    # V05
    "InitScreen", "UninitScreen", "DeactivateScreen", "ReactivateScreen", "RenderScreenBeforeOverlays",
    "RenderScreenAfterOverlays", "PreReset", "PostReset", "InitCustomControl",
    # V06
    "WantsWeatherAccess", "AccessWeather", "ThreadStarted", "ThreadStopping",
    # V07
    "GetCustomVariable", "AccessCustomVariable", "GetCustomVariableSetting", "WantsMultiSessionRulesAccess",
    "AccessMultiSessionRules", "WantsTrackRulesAccess", "AccessTrackRules", "WantsPitMenuAccess", "AccessPitMenu",
]

# What the plug-in overrides; every other slot keeps the kit's default.
OVERRIDDEN = {
    "~", "Startup", "Shutdown", "StartSession", "EndSession", "ExitRealtime", "WantsScoringUpdates",
    "UpdateScoring", "WantsTelemetryUpdates", "UpdateTelemetry", "GetCustomVariable", "AccessCustomVariable",
    "GetCustomVariableSetting",
}

EXPORTS = {"CreatePluginObject", "DestroyPluginObject", "GetPluginName", "GetPluginType", "GetPluginVersion"}
IMPORT_DLLS = {"kernel32.dll", "advapi32.dll"}


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=60).stdout


def slot_matches(kit, entry):
    """entry is clang's text after the slot number, e.g. 'void rf2::X::Startup(rf2::Long)'."""
    if kit == "~":
        return "~" in entry and "[scalar deleting]" in entry
    if "(" in kit:
        return entry.endswith("::" + kit) or ("::" + kit) in entry
    return re.search(r"::" + re.escape(kit) + r"\(", entry) is not None


def check_vtable(args, failures):
    out = subprocess.run(
        [args.clang, *args.flags.split(";"), "-I", args.source, "-c", "-o", os.devnull, "-Xclang", "-fdump-vtable-layouts",
         f"{args.source}/rf2_plugin.cpp"], check=True, capture_output=True, text=True, timeout=60).stdout
    match = re.search(r"VFTable for 'rf2::InternalsPlugin' in .*'rf2plugin::RF2Plugin' \((\d+) entries\)\.\n"
                      r"((?:\s+\d+ \| .*\n)+)", out)
    if not match:
        failures.append("no vtable layout for rf2plugin::RF2Plugin in clang's dump")
        return
    entries = re.findall(r"^\s+(\d+) \| (.*)$", match.group(2), re.M)
    if len(entries) != len(KIT_SLOTS):
        failures.append(f"vtable has {len(entries)} slots, the kit {len(KIT_SLOTS)}")
    for (slot, entry), kit in zip(entries, KIT_SLOTS):
        if not slot_matches(kit, entry):
            failures.append(f"slot {slot}: {entry!r}, the kit has {kit}")
            continue
        mine = "rf2plugin::RF2Plugin::" in entry
        base = kit.split("(")[0]
        if mine != (base in OVERRIDDEN):
            failures.append(f"slot {slot} ({kit}): overridden={mine}, expected {base in OVERRIDDEN}")


def check_tables(args, failures):
    exports = set(re.findall(r"Name: (\S+)", run([args.readobj, "--coff-exports", args.dll])))
    if exports != EXPORTS:
        failures.append(f"exports {sorted(exports)}, want {sorted(EXPORTS)}")
    imports = {n.lower() for n in re.findall(r"Name: (\S+\.dll)", run([args.readobj, "--coff-imports", args.dll]), re.I)}
    if not imports or not imports <= IMPORT_DLLS:
        failures.append(f"imports {sorted(imports)}, only {sorted(IMPORT_DLLS)} allowed")
    # Only a development build may take names from the environment.
    reads_environment = "Symbol: GetEnvironmentVariableW" in run([args.readobj, "--coff-imports", args.dll])
    if reads_environment != (args.run_overrides == "ON"):
        failures.append(f"reads the environment: {reads_environment}, run overrides {args.run_overrides}")
    header = run([args.readobj, "--file-headers", args.dll])
    if "IMAGE_FILE_MACHINE_AMD64" not in header:
        failures.append("not an x64 image")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--dll", "--readobj", "--clang", "--source", "--flags"):
        parser.add_argument(name, required=True)
    parser.add_argument("--run-overrides", choices=("ON", "OFF"), default="OFF")
    args = parser.parse_args()
    failures = []
    check_tables(args, failures)
    check_vtable(args, failures)
    for f in failures:
        print("FAIL:", f)
    print("OK" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
