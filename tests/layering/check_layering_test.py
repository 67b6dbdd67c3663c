#!/usr/bin/python3
"""Checks the layering check on a small made-up tree."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402


class LayeringTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.folder.name, "src")
        self.build = os.path.join(self.folder.name, "src", "build")
        self.common = os.path.join(self.root, "framework", "src", "common")
        self.engine = os.path.join(self.root, "qoz", "src")
        self.modules = {}

    def tearDown(self):
        self.folder.cleanup()

    def module(self, name, folder, deps=(), roots=None, kind="STATIC_LIBRARY"):
        os.makedirs(folder, exist_ok=True)
        self.modules[name] = (folder, list(deps), roots, kind)

    def write(self, path, *includes):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write("".join(f'#include "{i}"\n' for i in includes))

    def check(self):
        lines = []
        for name, (folder, deps, roots, kind) in self.modules.items():
            binary = os.path.join(self.build, os.path.relpath(folder, self.root))
            roots = roots or [self.common, self.engine]
            lines.append("\t".join([name, kind, folder, binary, "", ";".join(deps), ";".join(roots)]))
        manifest = os.path.join(self.folder.name, "targets.tsv")
        with open(manifest, "w") as out:
            out.write("\n".join(lines) + "\n")
        layering = check_layering.Layering(check_layering.read_manifest(manifest), self.root, self.build)
        return layering.check_tree()

    def framework_pair(self, a_deps=(), b_deps=()):
        self.module("fw_a", os.path.join(self.common, "a"), a_deps)
        self.module("fw_b", os.path.join(self.common, "b"), b_deps)

    def test_declared_include_down_the_order_passes(self):
        self.framework_pair()
        self.module("qoz_q", os.path.join(self.engine, "q"), ["fw_a"])
        self.write(os.path.join(self.common, "a", "a.h"))
        self.write(os.path.join(self.engine, "q", "q.cpp"), "q/q.h", "a/a.h")
        self.write(os.path.join(self.engine, "q", "q.h"))
        self.assertEqual(self.check(), [])

    def test_transitive_dependency_allows_the_include(self):
        self.framework_pair(a_deps=["fw_b"])
        self.module("qoz_q", os.path.join(self.engine, "q"), ["fw_a"])
        self.write(os.path.join(self.common, "b", "b.h"))
        self.write(os.path.join(self.engine, "q", "q.cpp"), "b/b.h")
        self.assertEqual(self.check(), [])

    def test_undeclared_include_fails(self):
        self.framework_pair()
        self.write(os.path.join(self.common, "b", "b.h"))
        self.write(os.path.join(self.common, "a", "a.cpp"), "b/b.h")
        problems = self.check()
        self.assertEqual(len(problems), 1)
        self.assertIn("fw_a does not depend on", problems[0])

    def test_declared_dependency_up_the_order_fails(self):
        self.module("fw_a", os.path.join(self.common, "a"), ["qoz_q"])
        self.module("qoz_q", os.path.join(self.engine, "q"))
        self.write(os.path.join(self.engine, "q", "q.h"))
        self.write(os.path.join(self.common, "a", "a.cpp"), "q/q.h")
        problems = self.check()
        self.assertTrue(any("fw_a depends on qoz_q: goes up the order" in p for p in problems), problems)
        self.assertTrue(any('"q/q.h" (qoz_q) goes up the order' in p for p in problems), problems)

    def test_cycle_fails(self):
        self.framework_pair(a_deps=["fw_b"], b_deps=["fw_a"])
        problems = self.check()
        self.assertTrue(any(p.startswith("dependency cycle:") for p in problems), problems)

    def test_sibling_folders_of_one_rank_may_not_meet(self):
        self.module("edid", os.path.join(self.root, "edid"), ["np"], roots=[self.root])
        self.module("np", os.path.join(self.root, "network_protocol", "p"), roots=[self.root])
        problems = self.check()
        self.assertTrue(any("joins two folders of the same rank" in p for p in problems), problems)

    def test_a_name_two_roots_can_mean_is_ambiguous(self):
        self.module("fw_crash", os.path.join(self.common, "crash"))
        self.module("platform_crash", os.path.join(self.root, "platform", "crash"),
                    roots=[self.common, os.path.join(self.root, "platform")])
        self.write(os.path.join(self.common, "crash", "crash_reporter.h"))
        self.write(os.path.join(self.root, "platform", "crash", "crash_reporter.h"))
        self.write(os.path.join(self.engine, "x.cpp"))
        self.module("qoz_x", self.engine, ["fw_crash"])
        self.write(os.path.join(self.engine, "x.cpp"), "crash/crash_reporter.h")
        problems = self.check()
        self.assertTrue(any("is ambiguous" in p for p in problems), problems)

    def test_tests_may_use_what_their_test_targets_link(self):
        self.framework_pair()
        self.write(os.path.join(self.common, "b", "b.h"))
        self.write(os.path.join(self.common, "a", "tests", "a_test.cpp"), "b/b.h")
        self.assertEqual(len(self.check()), 1)
        # The module's test object library links fw_b (TEST_LIBS); it owns
        # nothing itself.
        self.module("a_tests", os.path.join(self.common, "a", "tests"), ["fw_a", "fw_b"], kind="OBJECT_LIBRARY")
        self.assertEqual(self.check(), [])

if __name__ == "__main__":
    unittest.main()
