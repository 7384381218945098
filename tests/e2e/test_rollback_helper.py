"""The package's rollback helper on its own, as ExecStopPost= runs it after a
stop: in a mount namespace whose /opt is a directory of the test's, with a
stand-in `systemctl` that lists the unit's jobs. Each row is one way the
service ended and one state of the files beside the executable; the
booted-systemd test runs the same helper under the real unit."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import SOURCE_DIR

HELPER = os.path.join(SOURCE_DIR, "packaging", "rollback")
CI = os.environ.get("CI") == "true"
EXE = "/opt/orvik-agent/orvik-agent"
ROLLED_BACK = f"Rolled back {EXE} to the executable it replaced: the new build 1.0.2 "
NOTE = "installed 1.0.2\nreplaced 1.0.1\n"


class Helper(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            if CI:
                raise AssertionError("CI=true: the helper's test needs root and unshare")
            raise unittest.SkipTest("needs root and unshare (util-linux) for a private /opt")

    def run_helper(self, files, env, jobs="", exe_link=None):
        """Lays out `files` (name -> bytes, or ("dir",), ("link", target),
        ("hardlink", name)) under a private /opt, runs `rollback stop` with
        `env`; returns its output and the files afterwards."""
        top = tempfile.mkdtemp(prefix="vesk-helper-")
        self.addCleanup(shutil.rmtree, top, True)
        opt, stub = os.path.join(top, "opt"), os.path.join(top, "stub")
        for d in (os.path.join(opt, "orvik-agent"), os.path.join(opt, "real"), stub):
            os.makedirs(d)
        with open(os.path.join(stub, "systemctl"), "w") as f:
            f.write(f"#!/bin/sh\n[ \"$1\" = list-jobs ] && printf '%s' '{jobs}'\nexit 0\n")
        os.chmod(os.path.join(stub, "systemctl"), 0o755)
        base = os.path.join(opt, "real" if exe_link else "orvik-agent")
        if exe_link:
            os.symlink("/opt/real/orvik-agent", os.path.join(opt, "orvik-agent", "orvik-agent"))
        for name, data in files.items():
            path = os.path.join(base, name)
            if isinstance(data, tuple) and data[0] == "dir":
                os.mkdir(path)
            elif isinstance(data, tuple) and data[0] == "link":
                os.symlink(data[1], path)
            elif isinstance(data, tuple) and data[0] == "hardlink":
                os.link(os.path.join(base, data[1]), path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
        full_env = {"PATH": stub + ":/usr/sbin:/usr/bin:/sbin:/bin", **env}
        out = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              'mount --bind "$1" /opt && exec "$2" stop', "_", opt, HELPER],
                             capture_output=True, text=True, timeout=60, env=full_env)
        self.assertEqual(out.returncode, 0, out.stderr)
        after = {}
        for name in sorted(os.listdir(base)):
            path = os.path.join(base, name)
            if os.path.islink(path):
                after[name] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                after[name] = ("dir",)
            else:
                with open(path, "rb") as f:
                    after[name] = f.read()
        return out.stdout.splitlines(), after

    def test_an_unclean_end_of_a_build_on_trial_puts_the_previous_one_back(self):
        crash = {"SERVICE_RESULT": "exit-code", "EXIT_CODE": "exited", "EXIT_STATUS": "1"}
        cases = [
            # name, env, jobs, line's end
            ("a crash", crash, "", "exited with status 1 before it was committed; 1.0.2 is tried again after 1 h"),
            ("a kill", {"SERVICE_RESULT": "signal", "EXIT_CODE": "killed", "EXIT_STATUS": "KILL"}, "",
             "was killed by signal KILL before it was committed; 1.0.2 is tried again after 1 h"),
            ("the watchdog", {"SERVICE_RESULT": "watchdog", "EXIT_CODE": "killed", "EXIT_STATUS": "ABRT"}, "",
             "was killed by the watchdog before it was committed; 1.0.2 is tried again after 1 h"),
            ("an exit with status 0 unasked", {"SERVICE_RESULT": "success", "EXIT_CODE": "exited",
                                                "EXIT_STATUS": "0"}, "",
             "exited with status 0 unasked before it was committed; 1.0.2 is tried again after 1 h"),
        ]
        for name, env, jobs, end in cases:
            with self.subTest(name):
                before = int(time.time())
                lines, after = self.run_helper({"orvik-agent": b"new", "orvik-agent.prev": b"old",
                                                "orvik-agent.trial": NOTE.encode()}, env, jobs)
                self.assertEqual(lines, [ROLLED_BACK + end])
                record = after.pop("orvik-agent.rolled-back").decode().splitlines()
                self.assertEqual(after, {"orvik-agent": b"old"})
                self.assertEqual((record[0], record[2]), ("version 1.0.2", "count 1"))
                self.assertLessEqual(abs(int(record[1].split()[1]) - before), 5)

    def test_a_clean_end_changes_nothing(self):
        files = {"orvik-agent": b"new", "orvik-agent.prev": b"old", "orvik-agent.trial": NOTE.encode()}
        for name, env, jobs in [
            ("systemctl stop", {"SERVICE_RESULT": "success", "EXIT_CODE": "exited", "EXIT_STATUS": "0"},
             "12 orvik-agent.service stop running\n"),
            ("a stop that ends a build without a handler", {"SERVICE_RESULT": "success", "EXIT_CODE": "killed",
                                                            "EXIT_STATUS": "TERM"},
             "12 orvik-agent.service stop running\n"),
            ("the old agent's exit after an update", {"SERVICE_RESULT": "success", "EXIT_CODE": "exited",
                                                      "EXIT_STATUS": "0"},
             "12 orvik-agent.service restart running\n"),
            ("no word from the service manager", {}, ""),
        ]:
            with self.subTest(name):
                lines, after = self.run_helper(files, env, jobs)
                self.assertEqual((lines, after), ([], files))

    def test_the_record_counts_the_rollbacks_of_one_version_and_replaces_a_broken_one(self):
        crash = {"SERVICE_RESULT": "exit-code", "EXIT_CODE": "exited", "EXIT_STATUS": "1"}
        cases = [
            ("the second rollback of 1.0.2", b"version 1.0.2\nat 5\ncount 1\n", "2", "2 h"),
            ("the fifth", b"version 1.0.2\nat 5\ncount 4\n", "5", "16 h"),
            ("the seventh: at most a day", b"version 1.0.2\nat 5\ncount 6\n", "7", "24 h"),
            ("another version's record", b"version 1.0.3\nat 5\ncount 4\n", "1", "1 h"),
            ("an empty record", b"", "1", "1 h"),
            ("a record cut short", b"version 1.0.2\nat 5\ncou", "1", "1 h"),
            ("binary bytes", b"\x7fELF\x00\xff\nversion \x00\ncount 9\x00\n" * 50, "1", "1 h"),
            ("megabytes", b"version 1.0.2\n" + b"x" * (3 << 20) + b"\ncount 4\n", "1", "1 h"),
            ("a count of leading zeros", b"version 1.0.2\nat 5\ncount 0009\n", "1", "1 h"),
        ]
        for name, record, count, wait in cases:
            with self.subTest(name):
                lines, after = self.run_helper({"orvik-agent": b"new", "orvik-agent.prev": b"old",
                                                "orvik-agent.trial": NOTE.encode(),
                                                "orvik-agent.rolled-back": record}, crash)
                self.assertEqual(len(lines), 1)
                self.assertTrue(lines[0].endswith(f"; 1.0.2 is tried again after {wait}"), lines)
                got = after["orvik-agent.rolled-back"].decode().splitlines()
                self.assertEqual((got[0], got[2]), ("version 1.0.2", "count " + count))
                self.assertEqual(after["orvik-agent"], b"old")

    def test_a_kept_file_that_is_no_build_to_roll_back_to(self):
        crash = {"SERVICE_RESULT": "exit-code", "EXIT_CODE": "exited", "EXIT_STATUS": "1"}
        cases = [
            # name, .prev, its state afterwards, the line's start
            ("a directory", ("dir",), ("dir",), f"Left {EXE}.prev alone, not a regular file"),
            ("a symbolic link", ("link", "/etc/passwd"), None, f"Removed {EXE}.prev, a symbolic link"),
            ("the executable itself", ("hardlink", "orvik-agent"), None,
             f"Removed {EXE}.prev, the same build as {EXE}"),
            ("a copy of the executable", b"new", None, f"Removed {EXE}.prev, the same build as {EXE}"),
        ]
        for name, prev, left, start in cases:
            with self.subTest(name):
                lines, after = self.run_helper({"orvik-agent": b"new", "orvik-agent.prev": prev}, crash)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(start), lines)
                self.assertEqual(after.get("orvik-agent"), b"new")
                self.assertEqual(after.get("orvik-agent.prev"), left)

    def test_through_a_symbolic_link_the_replaced_file_is_restored(self):
        crash = {"SERVICE_RESULT": "exit-code", "EXIT_CODE": "exited", "EXIT_STATUS": "1"}
        lines, after = self.run_helper({"orvik-agent": b"new", "orvik-agent.prev": b"old",
                                        "orvik-agent.trial": NOTE.encode()}, crash, exe_link=True)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("Rolled back /opt/real/orvik-agent to the executable it replaced"), lines)
        self.assertEqual(after["orvik-agent"], b"old")
        self.assertNotIn("orvik-agent.prev", after)


if __name__ == "__main__":
    unittest.main()
