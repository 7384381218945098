"""A build on trial after a self-update, outside a service manager: the test
build (a report every second, an update check every two) copied into a
temporary directory with what an installation leaves beside it, against
loopback servers. The helper that rolls back runs under systemd
(test_systemd_rollback); here: the commit, the wait after a rollback, the
self-test's demands, the kept copy, a stop during an installation, and the
watchdog's pings."""

import json
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import AGENT, KEY_DIR, SOURCE_DIR, UPDATE_MS, Agent, Response, Server

VERSION = os.environ.get("VESK_VERSION", "1.0.1")
NEXT = os.environ.get("VESK_AGENT_NEXT", "")
KEYLESS = os.environ.get("VESK_AGENT_NEXT_KEYLESS", "")
NEXT_VERSION = "1.0.2"
UPDATE_S = UPDATE_MS / 1000
CI = os.environ.get("CI") == "true"


def signed(path, work):
    out = os.path.join(work, os.path.basename(path) + ".signed")
    subprocess.run([os.path.join(SOURCE_DIR, "tools", "sign-release"), os.path.join(KEY_DIR, "private.pem"),
                    path, out], check=True, capture_output=True, timeout=60)
    with open(out, "rb") as f:
        return f.read()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def wait_until(probe, limit, interval=0.05):
    deadline = time.monotonic() + limit
    while True:
        value = probe()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Installed(unittest.TestCase):
    """One directory per agent: the executable and the files beside it."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vesk-trial-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.release = signed(NEXT, cls.work)

    def place(self, files=None):
        d = tempfile.mkdtemp(prefix="vesk-trial-", dir=self.work)
        exe = os.path.join(d, "orvik-agent")
        shutil.copy2(AGENT, exe)
        for suffix, data in (files or {}).items():
            write(exe + suffix, data)
        return exe

    def serve(self, report=None, version=None, download=None):
        """Functions of the request (or fixed answers) per target; the version
        document offers this build's own version unless told otherwise."""
        server = None

        def answer(choice, req, default):
            if choice is None:
                return default()
            return choice(req) if callable(choice) else choice

        def handler(req):
            if req.target == "/api/version":
                return answer(version, req, lambda: Response(200, body=json.dumps({"version": VERSION}).encode()))
            if req.target == "/download":
                return answer(download, req, lambda: Response(404))
            return answer(report, req, lambda: Response(200))

        server = Server(handler)
        self.addCleanup(server.close)
        return server

    def start(self, exe, server, args=None, cwd=None, **kw):
        agent = Agent(args if args is not None else [server.url("/api/report")], binary=exe,
                      cwd=cwd or os.path.dirname(exe), **kw)
        self.addCleanup(shutil.rmtree, agent.dir, True)
        self.addCleanup(agent.kill)
        return agent

    @staticmethod
    def offer(server, version=NEXT_VERSION):
        return Response(200, body=json.dumps({"version": version, "url_linux": server.url("/download")}).encode())


class Commit(Installed):
    def test_only_a_delivered_report_and_an_answered_check_of_one_run_commit(self):
        doc = Response(200, body=json.dumps({"version": VERSION}).encode())
        cases = [
            # name, report answer, version answer, committed
            ("report delivered, check answered", Response(200), doc, True),
            ("report dropped without an answer", Response(action="close"), doc, False),
            ("check answered 500", Response(200), Response(500, body=doc.body), False),
            ("check answered with no version document", Response(200), Response(200, body=b"[1]"), False),
            ("check failed", Response(200), Response(action="close"), False),
        ]
        kept = {".prev": b"older build", ".trial": f"installed {VERSION}\nreplaced 0.9\n",
                ".rolled-back": "version 2.0\nat 1\ncount 1\n"}
        runs = []
        for name, report, version, committed in cases:
            server = self.serve(report=report, version=version)
            exe = self.place(kept)
            runs.append((name, committed, server, exe, self.start(exe, server)))
        for name, committed, server, exe, agent in runs:
            with self.subTest(name):
                line = f"Update committed: {VERSION} replaces 0.9 for good"
                if committed:
                    self.assertTrue(agent.wait_for_log("^Update committed", 4 * UPDATE_S + 10), agent.stderr())
                    for suffix in kept:
                        self.assertFalse(os.path.lexists(exe + suffix), suffix)
                    self.assertEqual([l for l in agent.log_lines() if l.startswith("Update committed")], [line])
                    continue
                # Two checks and reports after the first of each.
                self.assertTrue(wait_until(lambda: len([r for r in server.requests if r.target == "/api/version"]) >= 3
                                           and len([r for r in server.requests if r.target == "/api/report"]) >= 3,
                                           4 * UPDATE_S + 10), agent.stderr())
                self.assertEqual(read(exe + ".prev"), b"older build")
                self.assertTrue(os.path.exists(exe + ".trial"))
                self.assertFalse([l for l in agent.log_lines() if l.startswith("Update committed")])
        for *_, agent in runs:
            self.assertEqual(agent.stop(), 0, agent.stderr())


class Quarantine(Installed):
    def test_a_rolled_back_version_waits_and_another_is_tried_at_once(self):
        now = int(time.time())
        year = 365 * 24 * 3600
        iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))
        cases = [
            # name, record, offered, skipped
            ("rolled back a minute ago", f"version {NEXT_VERSION}\nat {now - 60}\ncount 1\n", NEXT_VERSION, True),
            ("rolled back twice, 3 h ago: waits 4 h", f"version {NEXT_VERSION}\nat {now - 3 * 3600}\ncount 3\n",
             NEXT_VERSION, True),
            ("a clock set back a year", f"version {NEXT_VERSION}\nat {now + year}\ncount 1\n", NEXT_VERSION, True),
            ("its wait is over", f"version {NEXT_VERSION}\nat {now - 3601}\ncount 1\n", NEXT_VERSION, False),
            ("another version offered", f"version {NEXT_VERSION}\nat {now - 60}\ncount 1\n", "1.0.3", False),
            ("an empty record", "", NEXT_VERSION, False),
            ("a record cut short", f"version {NEXT_VERSION}\nat {now}", NEXT_VERSION, False),
            ("binary bytes", b"\x7fELF\x00\xff\n" * 100, NEXT_VERSION, False),
            ("megabytes", b"version " + b"9" * (2 << 20) + b"\n", NEXT_VERSION, False),
        ]
        runs = []
        for name, record, offered, skipped in cases:
            holder = []  # the offer names this server's download
            server = self.serve(version=lambda req, h=holder, o=offered: self.offer(h[0], o))
            holder.append(server)
            exe = self.place({".rolled-back": record})
            runs.append((name, record, offered, skipped, server, exe, self.start(exe, server)))
        for name, record, offered, skipped, server, exe, agent in runs:
            with self.subTest(name):
                self.assertTrue(wait_until(lambda: len([r for r in server.requests
                                                        if r.target == "/api/version"]) >= 2, 3 * UPDATE_S + 10))
                time.sleep(0.5)  # the second check's outcome
                downloads = [r for r in server.requests if r.target == "/download"]
                lines = [l for l in agent.log_lines() if l.startswith(("Update skipped", "New version"))]
                if not skipped:
                    self.assertTrue(downloads, agent.stderr())
                    self.assertTrue(lines and lines[0].startswith("New version available"), lines)
                    continue
                self.assertEqual(downloads, [])
                self.assertTrue(lines, agent.stderr())
                self.assertEqual(len(set(lines)), 1, lines)
                self.assertTrue(lines[0].startswith(f"Update skipped: {NEXT_VERSION} was rolled back on this host at "),
                                lines[0])
                at, _, next_try = lines[0].split(" at ", 1)[1].partition("; next try after ")
                if name.startswith("a clock"):
                    # Counted from now, and the record says so from now on.
                    rewritten = read(exe + ".rolled-back").decode()
                    at_now = int(rewritten.split("\nat ")[1].split("\n")[0])
                    self.assertLessEqual(abs(at_now - now), 60, rewritten)
                    self.assertLessEqual(abs(time.mktime(time.strptime(next_try, "%Y-%m-%dT%H:%M:%SZ")) -
                                             time.mktime(time.strptime(iso(now + 3600), "%Y-%m-%dT%H:%M:%SZ"))),
                                         60, lines[0])
                else:
                    self.assertEqual(at, iso(int(record.split("\nat ")[1].split("\n")[0])))
                    count = int(record.split("count ")[1])
                    self.assertEqual(next_try, iso(int(record.split("\nat ")[1].split("\n")[0]) +
                                                   3600 * 2 ** (count - 1)))
        for *_, agent in runs:
            self.assertEqual(agent.stop(), 0, agent.stderr())


class SelfTest(Installed):
    def test_a_build_without_an_update_key_is_refused(self):
        keyless = signed(KEYLESS, self.work)
        server = self.serve(version=lambda req: self.offer(server), download=Response(200, body=keyless))
        exe = self.place()
        agent = self.start(exe, server)
        line = agent.wait_for_log("^Update failed: ", 3 * UPDATE_S + 15)
        self.assertEqual(line, f"Update failed: self-test of {exe}.new: exit status 1: "
                               "no update signing key is built into this build", agent.stderr())
        self.assertEqual(read(exe), read(AGENT))
        self.assertFalse(os.path.lexists(exe + ".prev"))
        self.assertEqual(agent.stop(), 0)

    def test_a_slow_update_server_still_passes_the_self_test(self):
        # The new build's own version request, which follows the download,
        # is answered after 20 s.
        served = []

        def version(req):
            doc = self.offer(server)
            if served and served[-1] == "downloaded":
                served.append("slow answer")
                doc.delay = 20
            return doc

        def download(req):
            served.append("downloaded")
            return Response(200, body=self.release)

        server = self.serve(version=version, download=download)
        exe = self.place()
        agent = self.start(exe, server, extra_env={"PATH": "/nonexistent"})
        line = agent.wait_for_log("^Update (applied|failed)", 3 * UPDATE_S + 40)
        self.assertEqual(line, "Update applied. Restarting service...", agent.stderr())
        self.assertEqual(served[:2], ["downloaded", "slow answer"])
        self.assertEqual(agent.wait(10), 0)


class KeptBuild(Installed):
    def test_where_the_kernel_refuses_the_hard_link_a_copy_is_kept(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            if CI:
                self.fail("CI=true: this test needs root and setpriv")
            self.skipTest("needs root and setpriv (util-linux) to refuse a hard link")
        with open("/proc/sys/fs/protected_hardlinks") as f:
            if f.read().strip() != "1":
                self.skipTest("fs.protected_hardlinks is off on this machine")
        server = self.serve(version=lambda req: self.offer(server), download=Response(200, body=self.release))
        exe = self.place()
        original = read(exe)
        # Not the caller's file, and no capability to link it regardless.
        os.chown(exe, 65534, 65534)
        os.chmod(exe, 0o751)
        os.chmod(os.path.dirname(exe), 0o755)
        agent = self.start("setpriv", server,
                           args=["--bounding-set=-fowner,-dac_override", "--inh-caps=-all", "--", exe,
                                 server.url("/api/report")],
                           cwd=os.path.dirname(exe), extra_env={"PATH": "/nonexistent:" + os.environ.get("PATH", "")})
        line = agent.wait_for_log("^Update (applied|failed)", 3 * UPDATE_S + 20)
        self.assertEqual(line, "Update applied. Restarting service...", agent.stderr())
        kept = os.stat(exe + ".prev")
        self.assertEqual(read(exe + ".prev"), original)
        self.assertEqual(stat.S_IMODE(kept.st_mode), 0o751)
        self.assertEqual(kept.st_nlink, 1)
        self.assertFalse(os.path.lexists(exe + ".prev.tmp"))
        self.assertEqual(read(exe + ".trial").decode(), f"installed {NEXT_VERSION}\nreplaced {VERSION}\n")


class StopDuringInstallation(Installed):
    def test_an_installation_that_finishes_after_the_stop_restarts_nothing(self):
        # The new build's version request is held until a report is under way
        # and the agent has been told to stop.
        selftest_waiting, release_selftest = threading.Event(), threading.Event()
        report_waiting = threading.Event()
        served = []

        def version(req):
            if served:
                selftest_waiting.set()
                release_selftest.wait(15)
            return self.offer(server)

        def download(req):
            served.append(req)
            return Response(200, body=self.release)

        def report(req):
            # Held past the next update tick: a stopping agent must not check
            # again and install over what it has just installed.
            if selftest_waiting.is_set() and not report_waiting.is_set():
                report_waiting.set()
                time.sleep(UPDATE_S + 0.8)
            return Response(200)

        server = self.serve(report=report, version=version, download=download)
        exe = self.place()
        record = os.path.join(os.path.dirname(exe), "systemctl-called")
        stub = os.path.join(os.path.dirname(exe), "stub")
        os.mkdir(stub)
        write(os.path.join(stub, "systemctl"), f"#!/bin/sh\necho \"$*\" > {record}\n")
        os.chmod(os.path.join(stub, "systemctl"), 0o755)
        agent = self.start(exe, server, extra_env={"PATH": stub + ":" + os.environ.get("PATH", "")})
        try:
            self.assertTrue(selftest_waiting.wait(3 * UPDATE_S + 15), agent.stderr())
            self.assertTrue(report_waiting.wait(10), agent.stderr())
            agent.signal(15)
            time.sleep(0.1)
            release_selftest.set()
            line = agent.wait_for_log("^Update (left|applied|failed)", 15)
        finally:
            release_selftest.set()
        self.assertEqual(line, "Update left for the next start: the agent is stopping", agent.stderr())
        self.assertEqual(agent.wait(15), 0)
        self.assertIn("Stopping agent loop...", agent.log_lines())
        self.assertFalse(os.path.exists(record), "systemctl was started")
        self.assertTrue(read(exe) == read(NEXT), "the new build is not in place")
        self.assertTrue(read(exe + ".prev") == read(AGENT), "the kept build is not the one that ran")


class ServiceManager(unittest.TestCase):
    def test_the_loop_pings_while_it_waits_and_states_each_report(self):
        # A watchdog interval shorter than the report period: the waits
        # between reports must ping too. The server takes three reports, then
        # drops the connection of each.
        interval = 0.6
        d = tempfile.mkdtemp(prefix="vesk-notify-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(path)
        sock.settimeout(0.1)
        answered = []

        def handler(req):
            if req.target != "/api/report":
                return Response(404)
            answered.append(req)
            return Response(200) if len(answered) <= 3 else Response(action="close")

        server = Server(handler)
        self.addCleanup(server.close)
        agent = Agent([server.url("/api/report")],
                      extra_env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": str(int(interval * 1e6))})
        self.addCleanup(shutil.rmtree, agent.dir, True)
        self.addCleanup(agent.kill)
        got = []
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and len([m for _, m in got if m.startswith("STATUS=")]) < 5:
            try:
                got.append((time.monotonic(), sock.recv(4096).decode()))
            except socket.timeout:
                pass
        self.assertEqual(agent.stop(), 0, agent.stderr())
        self.assertEqual(got[0][1], "READY=1", got[:3])
        pings = [t for t, m in got if m == "WATCHDOG=1"]
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        self.assertTrue(gaps and max(gaps) < interval, gaps)
        self.assertGreater(len(pings), 8, gaps)

        states = [m[len("STATUS="):] for _, m in got if m.startswith("STATUS=")]
        delivered = (r"^report \d\d:\d\d:\d\d delivered, [\d.]+ (kB|MB|bytes), \d+\.\d\d s; "
                     r"[\d,]+ connections; " + re.escape(VERSION) + " kept$")
        for state in states[:3]:
            self.assertRegex(state, delivered)
        failed = (r"^report \d\d:\d\d:\d\d failed( \((\d+) in a row\))?: Post \"" +
                  re.escape(server.url("/api/report")) + r"\": ")
        self.assertGreaterEqual(len(states), 5, states)
        self.assertRegex(states[3], failed)
        self.assertRegex(states[4], failed.replace("( \\((\\d+) in a row\\))?", " \\(2 in a row\\)"))
        self.assertTrue(all(len(s.encode()) <= 200 for s in states), states)


if __name__ == "__main__":
    unittest.main()
