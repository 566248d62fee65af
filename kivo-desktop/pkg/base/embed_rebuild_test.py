#!/usr/bin/env python3
"""kivo_embed_tree in a small project of its own, built with Ninja: a build
with nothing changed runs no step, and a changed file, a new file in a new
folder and a removed file each embed the tree again.

usage: embed_rebuild_test.py SOURCE_DIR SCRATCH_DIR"""

import os
import shutil
import subprocess
import sys
import time
import unittest

SOURCE = SCRATCH = None
LIMIT = 120  # seconds for any one cmake or ninja run

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(embed_rebuild LANGUAGES CXX ASM)
add_library(kivo_base INTERFACE)
include(%s/cmake/EmbedTree.cmake)
add_library(carrier STATIC EXCLUDE_FROM_ALL)
kivo_embed_tree(TARGET carrier DIR ${CMAKE_SOURCE_DIR}/tree NAME tree)
"""


def run(*args):
    return subprocess.run(args, cwd=SCRATCH, capture_output=True, text=True, timeout=LIMIT, check=True).stdout


class EmbedRebuild(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(os.path.join(SCRATCH, "tree", "sub"))
        with open(os.path.join(SCRATCH, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT % SOURCE)
        self.write("tree/a.txt", "one")
        self.write("tree/sub/b.txt", "two")
        run("cmake", "-G", "Ninja", "-S", ".", "-B", "build")

    def write(self, rel, text):
        # On a later tick of the file system's coarse clock than the build
        # before it, as a user's change is: within one tick the two times tie.
        time.sleep(0.05)
        with open(os.path.join(SCRATCH, rel), "w") as f:
            f.write(text)

    def embeds(self):
        """Whether the next build embeds the tree; then builds it."""
        planned = run("ninja", "-C", "build", "-n", "embed_tree")
        run("ninja", "-C", "build", "embed_tree")
        return "Embedding" in planned

    def table(self):
        with open(os.path.join(SCRATCH, "build", "embed_tree.cpp")) as f:
            return f.read()

    def test_only_a_change_in_the_tree_embeds_it_again(self):
        self.assertTrue(self.embeds())
        self.assertFalse(self.embeds(), "a build with nothing changed")
        self.write("tree/a.txt", "changed")
        self.assertTrue(self.embeds(), "a changed file")
        self.assertFalse(self.embeds())
        os.makedirs(os.path.join(SCRATCH, "tree", "sub", "new"))
        self.embeds()  # an empty folder is not embedded: a file put in it later counts
        self.write("tree/sub/new/c.txt", "three")
        self.assertTrue(self.embeds(), "a file in a folder that was empty")
        self.assertIn('"sub/new/c.txt"', self.table())
        os.remove(os.path.join(SCRATCH, "tree", "sub", "b.txt"))
        self.assertTrue(self.embeds(), "a removed file")
        self.assertNotIn('"sub/b.txt"', self.table())
        self.assertFalse(self.embeds())


if __name__ == "__main__":
    SOURCE, SCRATCH = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
