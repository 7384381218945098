"""Rollback by systemd, under a booted systemd in a container (as in
test_systemd): the package installed with dpkg, then self-updates to builds
that pass their self-test but fail as the service after their first reports.
Each is on trial (it never reaches its first hourly check, so it is never
kept) and is rolled back at its first unclean end by the package's helper,
which ExecStopPost= runs; the version it took out then waits, while the
server keeps offering it. A good update is kept once it has reported and had
its own check answered; a package installation clears what a self-update
left.

The package carries the test build (a report every second, an update check
every two) in place of the shipped one, so that each step takes seconds. A
drop-in shortens the unit's limits; with VESK_ROLLBACK_REAL_LIMITS=1 the
unit's own limits stand, and the times are printed for the record."""

import os
import shutil
import subprocess
import time
import unittest

import harness
import test_systemd as base

CRASH = os.environ.get("VESK_AGENT_NEXT_CRASH", "")
HANG = os.environ.get("VESK_AGENT_NEXT_HANG", "")
SILENT = os.environ.get("VESK_AGENT_NEXT_SILENT", "")
REAL_LIMITS = os.environ.get("VESK_ROLLBACK_REAL_LIMITS") == "1"
PREV = base.EXE + ".prev"
TRIAL = base.EXE + ".trial"
RECORD = base.EXE + ".rolled-back"
ROLLBACK_UNIT = "orvik-agent-rollback"
# What the helper writes, under either unit.
HELPER_LINES = ("Rolled back ", "Rollback of ", "Removed ", "Left ", base.UNIT + ".service failed repeatedly")
# Short limits: 1 s between restarts, a watchdog of 8 s (above the longest
# cycle of the test build: 1 s disks, 1.5 s connections, 3 s report; its
# loop pings at half the interval while it waits) and a start timeout of
# 6 s; four starts within 60 s trip the start limit.
LIMITS = ("[Unit]\nStartLimitIntervalSec=60s\nStartLimitBurst=4\n"
          "[Service]\nWatchdogSec=8s\nRestartSec=1s\nTimeoutAbortSec=5s\nTimeoutStartSec=6s\n")


class Rollback(base.PackageUnderSystemd):
    test_package_life = None  # the base class's own life runs in test_systemd

    @classmethod
    def setUpClass(cls):
        if not (CRASH and HANG and SILENT):
            raise unittest.SkipTest("the failing builds are made by the plain build only")
        # The test builds in place of the systemd ones (this process only).
        base.AGENT, base.AGENT_NEXT = harness.AGENT, os.environ.get("VESK_AGENT_NEXT", "")
        base.PERIOD_S = harness.PERF_MS / 1000
        base.UPDATE_S = harness.UPDATE_MS / 1000
        super().setUpClass()
        cls.good = cls.release
        cls.faults = {name: cls.signed_build(exe, name)
                      for name, exe in (("crash", CRASH), ("hang", HANG), ("silent", SILENT))}
        if not REAL_LIMITS:
            dropin = cls.box.path(f"/etc/systemd/system/{base.UNIT}.service.d")
            with open(os.path.join(dropin, "test-limits.conf"), "w") as f:
                f.write(LIMITS)

    @classmethod
    def signed_build(cls, exe, name):
        stripped = cls.stripped(exe, name)
        signed = os.path.join(cls.tmp, name + ".signed")
        out = base.run([os.path.join(harness.SOURCE_DIR, "tools", "sign-release"),
                        os.path.join(harness.KEY_DIR, "private.pem"), stripped, signed])
        if out.returncode != 0:
            raise AssertionError("sign-release failed: " + out.stderr)
        with open(signed, "rb") as f:
            return f.read()

    @classmethod
    def newer_package(cls, version):
        """The same package under a higher version, for an upgrade."""
        tree = os.path.join(cls.tmp, "newer")
        shutil.rmtree(tree, ignore_errors=True)
        out = base.run(["dpkg-deb", "-R", cls.deb, tree])
        if out.returncode != 0:
            raise AssertionError("dpkg-deb -R failed: " + out.stderr)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            lines = [f"Version: {version}" if l.startswith("Version:") else l for l in f.read().splitlines()]
        with open(control, "w") as f:
            f.write("\n".join(lines) + "\n")
        deb = os.path.join(cls.tmp, f"newer-{version}.deb")
        out = base.run(["dpkg-deb", "--root-owner-group", "-b", tree, deb])
        if out.returncode != 0:
            raise AssertionError("dpkg-deb -b failed: " + out.stderr)
        return deb

    def wait_for(self, what, limit, probe, interval=0.5, what_else=None):
        try:
            return super().wait_for(what, limit, probe, interval, what_else)
        except AssertionError as e:
            helper = "\n".join(self.helper_lines())
            raise AssertionError(f"{e}\njournal:\n{self.journal_tail(30)}\nhelper:\n{helper}") from None

    def helper_lines(self):
        """The helper's own lines, from the agent's unit (ExecStopPost=) and
        from the rollback unit, in order."""
        out = self.sh("journalctl", "-t", base.UNIT, "-t", ROLLBACK_UNIT, "-o", "cat", "--no-pager", check=False)
        return [l for l in out.stdout.splitlines() if l.startswith(HELPER_LINES)]

    def helper_entries(self):
        return [(t, m) for _, t, m in self.journal() if m.startswith(HELPER_LINES)]

    def running_build(self):
        with open(self.box.path(base.EXE), "rb") as f:
            return f.read()

    def reports_after(self, moment):
        return [r for r in self.reports() if r.arrived > moment]

    def downloads(self):
        return len([r for r in list(self.server.requests) if r.target == "/download"])

    def exists(self, inside):
        return os.path.lexists(self.box.path(inside))

    def update_to(self, release, version, ready=True):
        """Offers `version` from now on; returns the monotonic time of the
        "Update applied" line and, for a build that says it is ready, the new
        main pid."""
        pid = self.main_pid()
        # Each step starts with the start limit's counter flushed.
        self.sh("systemctl", "reset-failed", base.UNIT)
        type(self).release = release
        type(self).offer = version
        applied = self.wait_for(f"the update to {version} applied", base.UPDATE_S + 20,
                                lambda: self.lines(pid, "Update applied. Restarting service..."))
        new = self.wait_for_new_main(f"{version} started", pid, 20) if ready else None
        return applied[0][0], new

    def expect_rollback(self, version, what, limit):
        """Waits for the helper's rollback of `version` (the running build);
        returns the seconds from the build's end to the previous build's
        next report."""
        helper = len(self.helper_lines())
        self.wait_for(f"the rollback of {version}", limit, lambda: len(self.helper_lines()) > helper)
        line = self.helper_lines()[-1]
        self.assertEqual(line, f"Rolled back {base.EXE} to the executable it replaced: the new build {version} "
                               f"{what} before it was committed; {version} is tried again after 1 h")
        rolled_back = self.helper_entries()[-1][0]
        got = self.wait_for("a report of the previous build", base.PERIOD_S + 15,
                            lambda: self.reports_after(rolled_back))
        with open(self.next_build_original, "rb") as f:
            old = f.read()
        self.assertEqual(self.running_build(), old)
        self.assertEqual(self.exe_bytes(self.wait_for_new_main("the previous build", 0, 15)), old)
        for gone in (PREV, TRIAL):
            self.assertFalse(self.exists(gone), gone)
        with open(self.box.path(RECORD)) as f:
            record = f.read().splitlines()
        self.assertEqual((record[0], record[2]), (f"version {version}", "count 1"), record)
        return got[0].arrived - rolled_back

    def expect_skips(self, version):
        """The previous build, offered `version` again at its next checks,
        neither downloads nor installs it."""
        downloads = self.downloads()
        pid = self.main_pid()
        skips = self.wait_for("two skipped checks", 3 * base.UPDATE_S + 10,
                              lambda: (s := self.lines(pid, "Update skipped: ")) and len(s) >= 2 and s)
        self.assertTrue(skips[0][1].startswith(f"Update skipped: {version} was rolled back on this host at "),
                        skips[0][1])
        self.assertIn("; next try after ", skips[0][1])
        self.assertEqual(self.downloads(), downloads)
        self.assertEqual(self.lines(pid, "New version available"), [])
        self.assertEqual(self.main_pid(), pid)

    def test_rollback_life(self):
        self.sh("dpkg", "-i", base.STAGE + "/" + os.path.basename(self.deb))
        with open(self.box.path(base.ENV_FILE), "a") as f:
            f.write(f"VESK_REPORT_URL={self.server.url('/api/report')}\n")
        self.sh("systemctl", "daemon-reload")
        self.sh("systemctl", "restart", base.UNIT)
        self.wait_for("a first report", base.PERIOD_S + 10, lambda: self.reports())
        type(self).next_build_original = os.path.join(self.tmp, "agent")  # what the package carries
        out = self.sh("systemd-analyze", "security", "--no-pager", ROLLBACK_UNIT + ".service")
        self.assertRegex(out.stdout, r"Overall exposure level for orvik-agent-rollback\.service: [0-2]\.")

        self.check_crash_after_its_first_reports()
        self.check_hang_after_its_first_reports()
        self.check_build_that_never_says_ready()
        self.check_good_update_is_committed()
        if not REAL_LIMITS:
            self.check_failing_agent_without_a_kept_build_is_started_again()
        self.check_package_clears_what_an_update_left()

    def check_crash_after_its_first_reports(self):
        version = base.NEXT_VERSION + "-crash"
        downloads = self.downloads()
        _, pid = self.update_to(self.faults["crash"], version)
        # A clean stop of the build on trial keeps the previous one.
        helper = len(self.helper_lines())
        self.sh("systemctl", "stop", base.UNIT)
        self.assertTrue(self.exists(PREV), f"{self.journal_tail(30)}\n{self.helper_lines()}")
        self.assertTrue(self.exists(TRIAL))
        self.assertEqual(self.running_build(), self.faults["crash"][:len(self.running_build())])
        self.assertEqual(len(self.helper_lines()), helper)
        self.sh("systemctl", "start", base.UNIT)
        started = time.monotonic()
        pid = self.main_pid()
        took = self.expect_rollback(version, "exited with status 1", 60 if REAL_LIMITS else 30)
        self.assertTrue([r for r in self.reports_after(started) if r.arrived < started + 5],
                        "the build reported before it died")
        print(f"crash after its first reports: from its end to the previous build's next report: {took:.1f} s "
              f"(that build reports {base.PERIOD_S:.0f} s after its start)")
        self.assertEqual(self.downloads(), downloads + 1)
        self.expect_skips(version)

    def check_hang_after_its_first_reports(self):
        version = base.NEXT_VERSION + "-hang"
        self.update_to(self.faults["hang"], version)
        limit = (60 + 5 + 30) if REAL_LIMITS else (5 + 8 + 5 + 15)
        took = self.expect_rollback(version, "was killed by the watchdog", limit + 20)
        print(f"hang after its first reports: from the watchdog's kill to the previous build's next report: "
              f"{took:.1f} s")

    def check_build_that_never_says_ready(self):
        version = base.NEXT_VERSION + "-silent"
        self.update_to(self.faults["silent"], version, ready=False)
        limit = 30 if REAL_LIMITS else 6
        self.expect_rollback(version, "timed out (no READY=1 within the start timeout, or a stop that hung)",
                             limit + 25)
        self.expect_skips(version)

    def check_good_update_is_committed(self):
        _, new = self.update_to(self.good, base.NEXT_VERSION)
        committed = self.wait_for("the commit", 3 * base.UPDATE_S + 10,
                                  lambda: self.lines(new, "Update committed: "))
        self.assertEqual(committed[0][1], f"Update committed: {base.NEXT_VERSION} replaces {base.VERSION} for good")
        for gone in (PREV, TRIAL, RECORD):
            self.assertFalse(self.exists(gone), gone)
        # A later crash is a plain restart of the same build.
        helper = len(self.helper_lines())
        self.sh("kill", "-9", str(self.main_pid()))
        again = self.wait_for_new_main("a restart after kill -9", new, 15)
        with open(self.next_build, "rb") as f:
            self.assertEqual(self.exe_bytes(again), f.read())
        self.assertEqual(len(self.helper_lines()), helper)

    def check_failing_agent_without_a_kept_build_is_started_again(self):
        helper = len(self.helper_lines())
        self.sh("systemctl", "reset-failed", base.UNIT)
        pid = self.main_pid()
        for _ in range(8):
            if len(self.helper_lines()) > helper:
                break
            self.sh("kill", "-9", str(pid), check=False)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                state = self.show("ActiveState", "MainPID")
                if (state["ActiveState"] == "active" and int(state["MainPID"]) not in (0, pid)) \
                        or len(self.helper_lines()) > helper:
                    break
                time.sleep(0.2)
            pid = self.main_pid()
        self.wait_for("the rollback unit's line", 10, lambda: len(self.helper_lines()) > helper)
        self.assertIn("no previous executable is kept", self.helper_lines()[-1])
        self.wait_for_new_main("the agent started again", 0, 15)
        with open(self.next_build, "rb") as f:
            self.assertEqual(self.running_build(), f.read())

    def plant(self):
        for name, data in ((PREV, b"an older build"), (TRIAL, f"installed 9.9\nreplaced {base.VERSION}\n"),
                           (RECORD, "version 9.8\nat 1\ncount 1\n")):
            with open(self.box.path(name), "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())

    def check_package_clears_what_an_update_left(self):
        newer = self.newer_package("1.0.99")
        shutil.copy2(newer, self.box.path(base.STAGE))
        self.plant()
        self.sh("dpkg", "-i", base.STAGE + "/" + os.path.basename(newer))
        for gone in (PREV, TRIAL, RECORD):
            self.assertFalse(self.exists(gone), gone)
        self.assertEqual(self.show("ActiveState")["ActiveState"], "active")
        self.plant()
        self.sh("dpkg", "-r", base.UNIT)
        self.assertFalse(self.exists("/opt/orvik-agent"))


if __name__ == "__main__":
    unittest.main()
