#!/usr/bin/env python3
"""The build's version: the release preset carries a version of its own, and
the configuration refuses a Release build left at "dev" and a version that is
neither "dev" nor four numbers (BuildConfig.cmake run as a script)."""

import json
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_CONFIG = os.path.join(ROOT, "cmake", "BuildConfig.cmake")
RELEASE_DEV = "A Release build needs its own KIVO_VERSION"
NOT_A_VERSION = "KIVO_VERSION is \"dev\" or four numbers joined by points"


def preset_variables(name):
    """A configure preset's cache variables, with those it inherits."""
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = {p["name"]: p for p in json.load(f)["configurePresets"]}
    variables = {}
    for parent in presets[name].get("inherits", []):
        variables.update(preset_variables(parent))
    variables.update(presets[name].get("cacheVariables", {}))
    return variables


def configure_errors(**variables):
    """What BuildConfig.cmake says, run with these cache variables, up to its first error."""
    with tempfile.TemporaryDirectory() as scratch:
        args = ["cmake", *("-D%s=%s" % v for v in variables.items()), "-P", BUILD_CONFIG]
        done = subprocess.run(args, cwd=scratch, capture_output=True, text=True, timeout=60)
    return " ".join(done.stderr.split())


class BuildVersionTest(unittest.TestCase):
    def test_the_release_preset_carries_its_own_version(self):
        variables = preset_variables("release")
        self.assertEqual(variables["CMAKE_BUILD_TYPE"], "Release")
        self.assertRegex(variables.get("KIVO_VERSION", "dev"), r"^\d+\.\d+\.\d+\.\d+$")
        said = configure_errors(CMAKE_BUILD_TYPE="Release", KIVO_VERSION=variables["KIVO_VERSION"])
        self.assertNotIn(RELEASE_DEV, said)
        self.assertNotIn(NOT_A_VERSION, said)

    def test_the_configuration_refuses_what_is_not_a_release_version(self):
        cases = [
            ({"CMAKE_BUILD_TYPE": "Release"}, RELEASE_DEV),
            ({"CMAKE_BUILD_TYPE": "Release", "KIVO_VERSION": "dev"}, RELEASE_DEV),
            ({"CMAKE_BUILD_TYPE": "Release", "KIVO_VERSION": "1.2.3"}, NOT_A_VERSION),
            ({"CMAKE_BUILD_TYPE": "Debug", "KIVO_VERSION": "1.2.3.x"}, NOT_A_VERSION),
            ({"CMAKE_BUILD_TYPE": "Debug"}, None),
            ({"CMAKE_BUILD_TYPE": "Release", "KIVO_VERSION": "1.2.3.4"}, None),
        ]
        for variables, refused in cases:
            with self.subTest(**variables):
                said = configure_errors(**variables)
                if refused:
                    self.assertIn(refused, said)
                else:
                    self.assertNotIn(RELEASE_DEV, said)
                    self.assertNotIn(NOT_A_VERSION, said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
