"""Rollback by systemd, under a booted systemd in a container (as in
test_systemd): the package installed with dpkg, then self-updates to builds
that pass their self-test but fail as the service. The unit's start limit
hands each to orvik-agent-rollback.service, which puts the kept previous
executable back; a good update is committed by its first report.

The package carries the test build (a report every second, an update check
every two) in place of the shipped one, so that each step takes seconds; the
failing builds keep the shipped report period, so that they fail before
their first report would commit them. A drop-in shortens the unit's limits; with VESK_ROLLBACK_REAL_LIMITS=1 the
unit's own limits stand (minutes), and the times are printed for the record."""

import os
import time
import unittest

import harness
import test_systemd as base

CRASH = os.environ.get("VESK_AGENT_NEXT_CRASH", "")
HANG = os.environ.get("VESK_AGENT_NEXT_HANG", "")
REAL_LIMITS = os.environ.get("VESK_ROLLBACK_REAL_LIMITS") == "1"
PREV = base.EXE + ".prev"
ROLLBACK_UNIT = "orvik-agent-rollback"
# Short limits: three starts within 120 s, 1 s between restarts, and a
# watchdog of 8 s, above the longest cycle of the test build (1 s disks,
# 1.5 s connections, 3 s report), whose loop pings at half the interval
# while it waits.
LIMITS = ("[Unit]\nStartLimitIntervalSec=120s\nStartLimitBurst=3\n"
          "[Service]\nWatchdogSec=8s\nRestartSec=1s\nTimeoutAbortSec=5s\n")


class Rollback(base.PackageUnderSystemd):
    test_package_life = None  # the base class's own life runs in test_systemd

    @classmethod
    def setUpClass(cls):
        if not (CRASH and HANG):
            raise unittest.SkipTest("the failing builds are made by the plain build only")
        # The test builds in place of the systemd ones (this process only).
        base.AGENT, base.AGENT_NEXT = harness.AGENT, os.environ.get("VESK_AGENT_NEXT", "")
        base.PERIOD_S = harness.PERF_MS / 1000
        base.UPDATE_S = harness.UPDATE_MS / 1000
        super().setUpClass()
        cls.good = cls.release
        cls.crash = cls.signed_build(CRASH, "crash")
        cls.hang = cls.signed_build(HANG, "hang")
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

    def wait_for(self, what, limit, probe, interval=0.5):
        try:
            return super().wait_for(what, limit, probe, interval)
        except AssertionError as e:
            rollback = "\n".join(self.rollback_lines())
            raise AssertionError(f"{e}\njournal:\n{self.journal_tail(30)}\nrollback:\n{rollback}") from None

    def rollback_lines(self):
        # The script's own lines, not systemd's about the unit.
        out = self.sh("journalctl", "-t", ROLLBACK_UNIT, "-o", "cat", "--no-pager", check=False)
        return out.stdout.splitlines()

    def running_build(self):
        with open(self.box.path(base.EXE), "rb") as f:
            return f.read()

    def reports_after(self, moment):
        return [r for r in self.reports() if r.arrived > moment]

    def update_to(self, release):
        """Offers the next version once; returns the monotonic time of the
        "Update applied" line."""
        pid = self.main_pid()
        type(self).release = release
        type(self).offer = base.NEXT_VERSION
        applied = self.wait_for("the update applied", base.UPDATE_S + 20,
                                lambda: self.lines(pid, "Update applied. Restarting service..."))
        # The rolled-back agent is not offered it again within the test.
        type(self).offer = base.VERSION
        return applied[0][0]

    def expect_rollback(self, release, limit):
        rollbacks = len(self.rollback_lines())
        with open(self.box.path(base.EXE), "rb") as f:
            old = f.read()
        applied = self.update_to(release)
        self.wait_for("the rollback", limit, lambda: len(self.rollback_lines()) > rollbacks, interval=0.5)
        line = self.rollback_lines()[-1]
        self.assertTrue(line.startswith("Rolled back /opt/orvik-agent/orvik-agent"), line)
        got = self.wait_for("a report of the previous executable", base.PERIOD_S + 15,
                            lambda: self.reports_after(applied))
        self.assertEqual(self.running_build(), old)
        self.assertEqual(self.exe_bytes(self.main_pid()), old)
        self.assertFalse(os.path.lexists(self.box.path(PREV)))
        self.assertEqual(self.show("ActiveState")["ActiveState"], "active")
        return got[0].arrived - applied

    def test_rollback_life(self):
        self.sh("dpkg", "-i", base.STAGE + "/" + os.path.basename(self.deb))
        with open(self.box.path(base.ENV_FILE), "a") as f:
            f.write(f"VESK_REPORT_URL={self.server.url('/api/report')}\n")
        self.sh("systemctl", "daemon-reload")
        self.sh("systemctl", "restart", base.UNIT)
        self.wait_for("a first report", base.PERIOD_S + 10, lambda: self.reports())
        out = self.sh("systemd-analyze", "security", "--no-pager", ROLLBACK_UNIT + ".service")
        self.assertRegex(out.stdout, r"Overall exposure level for orvik-agent-rollback\.service: [0-2]\.")

        crash_limit = 180 if REAL_LIMITS else 60
        took = self.expect_rollback(self.crash, crash_limit)
        print(f"crash loop: from 'Update applied' to the previous executable's report: {took:.1f} s")
        hang_limit = 600 if REAL_LIMITS else 120
        took = self.expect_rollback(self.hang, hang_limit)
        print(f"hung loop: from 'Update applied' to the previous executable's report: {took:.1f} s")

        self.check_good_update_is_committed()
        if not REAL_LIMITS:
            self.check_failing_agent_without_a_kept_build_is_started_again()

    def check_good_update_is_committed(self):
        applied = self.update_to(self.good)
        new = self.wait_for_new_main("the updated agent", 0, 15)
        self.wait_for("the updated agent's first report", base.PERIOD_S + 10,
                      lambda: self.reports_after(applied))
        self.wait_for("the kept executable removed", 5, lambda: not os.path.lexists(self.box.path(PREV)))
        # A later crash is a plain restart of the same build.
        rollbacks = len(self.rollback_lines())
        self.sh("kill", "-9", str(self.main_pid()))
        again = self.wait_for_new_main("a restart after kill -9", new, 15)
        with open(self.next_build, "rb") as f:
            self.assertEqual(self.exe_bytes(again), f.read())
        self.assertEqual(len(self.rollback_lines()), rollbacks)

    def check_failing_agent_without_a_kept_build_is_started_again(self):
        rollbacks = len(self.rollback_lines())
        pid = self.main_pid()
        for _ in range(8):
            if len(self.rollback_lines()) > rollbacks:
                break
            self.sh("kill", "-9", str(pid), check=False)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                state = self.show("ActiveState", "MainPID")
                if (state["ActiveState"] == "active" and int(state["MainPID"]) not in (0, pid)) \
                        or len(self.rollback_lines()) > rollbacks:
                    break
                time.sleep(0.2)
            pid = self.main_pid()
        self.wait_for("the rollback unit's line", 10, lambda: len(self.rollback_lines()) > rollbacks)
        self.assertIn("no previous executable is kept", self.rollback_lines()[-1])
        self.wait_for_new_main("the agent started again", 0, 15)
        with open(self.next_build, "rb") as f:
            self.assertEqual(self.running_build(), f.read())


if __name__ == "__main__":
    unittest.main()
