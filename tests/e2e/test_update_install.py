"""The update installation end to end: the test build (update check every
2 s) copied into a temporary directory, a loopback server offering the next
version (the same test build, built as 1.0.2, which passes the self-test) and
a download, and a stand-in `systemctl` that records how it was started."""

import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from harness import AGENT, KEY_DIR, SOURCE_DIR, UPDATE_MS, Agent, Response, Server, expected_user_agent

NEXT = os.environ.get("VESK_AGENT_NEXT", "")
# The next version, whose self-test never finishes.
HANGING = os.environ.get("VESK_AGENT_NEXT_HANGING_SELF_TEST", "")
NEXT_VERSION = "1.0.2"

TOOLS = os.path.join(SOURCE_DIR, "tools")
WAIT = 20 + 3 * UPDATE_MS / 1000
INSTALL_LINES = ("Download failed", "Create file failed", "Save file failed", "Update failed",
                 "Update applied")
SIGPIPE_BIT = 1 << (signal.SIGPIPE - 1)

STANDIN = """#!/bin/sh
fds=$(for f in /proc/$$/fd/*; do echo "fd ${{f##*/}}: $(readlink "$f")"; done)
sigs=$(grep -E '^(SigBlk|SigIgn):' /proc/$$/status)
{{
  echo "args: $*"
  echo "cwd: $(pwd)"
  echo "mark: $VESK_E2E_MARK"
  echo "$fds"
  echo "$sigs"
}} > {record}.tmp
mv {record}.tmp {record}
"""


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=60)


def patched_machine(build):
    """The build claiming another machine in its ELF header."""
    order = "<" if build[5] == 1 else ">"
    (machine,) = struct.unpack_from(order + "H", build, 18)
    other = 183 if machine != 183 else 62  # EM_AARCH64, EM_X86_64
    return build[:18] + struct.pack(order + "H", other) + build[20:]


class UpdateInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vesk-install-keys-")
        # Runs even when setUpClass fails part-way, unlike tearDownClass.
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        with open(AGENT, "rb") as f:
            cls.original = f.read()
        with open(NEXT, "rb") as f:
            cls.build = f.read()
        key = os.path.join(KEY_DIR, "private.pem")
        other_dir = os.path.join(cls.work, "other-key")
        run(os.path.join(TOOLS, "make-signing-key"), other_dir)

        def signed(data, key_path):
            src = os.path.join(cls.work, "in")
            out = os.path.join(cls.work, "out")
            with open(src, "wb") as f:
                f.write(data)
            run(os.path.join(TOOLS, "sign-release"), key_path, src, out)
            with open(out, "rb") as f:
                return f.read()

        cls.signed = signed(cls.build, key)
        wrong = bytearray(cls.signed)
        wrong[len(cls.build) + 7] ^= 0x01
        cls.wrong_signature = bytes(wrong)
        cls.other_key = signed(cls.build, os.path.join(other_dir, "private.pem"))
        cls.foreign = signed(patched_machine(cls.build), key)
        # Authentic, but not the version offered.
        cls.other_version = signed(cls.original, key)
        with open(HANGING, "rb") as f:
            cls.hanging = signed(f.read(), key)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vesk-install-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        self.stub = os.path.join(self.dir, "stub")
        os.mkdir(self.bin)
        os.mkdir(self.stub)
        self.exe = os.path.join(self.bin, "orvik-agent")
        self.new = self.exe + ".new"
        shutil.copy2(AGENT, self.exe)
        self.record = os.path.join(self.dir, "systemctl-record")
        with open(os.path.join(self.stub, "systemctl"), "w") as f:
            f.write(STANDIN.format(record=self.record))
        os.chmod(os.path.join(self.stub, "systemctl"), 0o755)

    def start(self, download, doc=None, binary=None, path=None, version=None, mounts=()):
        """`download`: a Response, a list of them for successive attempts, or a
        function of the request;
        `version`: answers version requests instead when it returns one."""
        answers = list(download) if isinstance(download, list) else None
        server = None

        def handler(req):
            if req.target == "/api/version" and version is not None and (answer := version(req)):
                return answer
            if req.target == "/api/version":
                body = doc if doc is not None else {"version": NEXT_VERSION,
                                                    "url_linux": server.url("/download")}
                return Response(200, body=json.dumps(body).encode())
            if req.target == "/download":
                if callable(download):
                    return download(req)
                if answers is None:
                    return download
                return answers.pop(0) if len(answers) > 1 else answers[0]
            return Response(200)

        server = Server(handler)
        self.addCleanup(server.close)
        extra = {"PATH": path if path is not None else self.stub + ":" + os.environ.get("PATH", ""),
                 "VESK_E2E_MARK": "inherited"}
        agent = Agent([server.url("/api/report")], binary=binary or self.exe, cwd=self.dir,
                      extra_env=extra, mounts=mounts)
        self.addCleanup(shutil.rmtree, agent.dir, True)
        self.addCleanup(agent.kill)
        return server, agent

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def wait_for_lines(self, agent, prefix, count):
        deadline = time.monotonic() + WAIT + count * UPDATE_MS / 1000
        while time.monotonic() < deadline:
            lines = [l for l in agent.log_lines() if l.startswith(prefix)]
            if len(lines) >= count or agent.proc.poll() is not None:
                return lines
            time.sleep(0.05)
        return [l for l in agent.log_lines() if l.startswith(prefix)]

    def assert_exe_unchanged(self):
        self.assertEqual(self.read(self.exe), self.original)

    def test_a_signed_build_is_installed_and_the_service_restarted(self):
        victim = os.path.join(self.dir, "victim")
        cases = [
            # name, started through a symlink, planted at "<exe>.new", systemctl on PATH
            ("plain", False, None, True),
            ("started through a symlink", True, "symlink", True),
            ("no systemctl on PATH", False, "hardlink", False),
        ]
        for name, via_link, plant, with_systemctl in cases:
            with self.subTest(name):
                shutil.copy2(AGENT, self.exe)
                for p in (self.record, self.new, victim, self.exe + ".prev"):
                    if os.path.lexists(p):
                        os.unlink(p)
                with open(victim, "wb") as f:
                    f.write(b"precious")
                if plant == "symlink":
                    os.symlink(victim, self.new)
                elif plant == "hardlink":
                    os.link(victim, self.new)
                binary = None
                if via_link:
                    binary = os.path.join(self.dir, "agent-link")
                    if os.path.lexists(binary):
                        os.unlink(binary)
                    os.symlink(self.exe, binary)
                empty = os.path.join(self.dir, "empty")
                os.makedirs(empty, exist_ok=True)
                path = self.stub + ":" + os.environ.get("PATH", "") if with_systemctl else empty
                old_umask = os.umask(0o077)  # 0755 must not depend on the umask
                try:
                    server, agent = self.start(Response(200, body=self.signed), binary=binary,
                                               path=path)
                finally:
                    os.umask(old_umask)
                self.assertEqual(agent.wait(WAIT), 0, agent.stderr())
                self.assertIn("Update applied. Restarting service...", agent.log_lines())
                self.assertEqual(self.read(self.exe), self.build)
                self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o755)
                self.assertFalse(os.path.lexists(self.new))
                # Kept for the service manager's rollback.
                self.assertEqual(self.read(self.exe + ".prev"), self.original)
                self.assertEqual(self.read(victim), b"precious")
                downloads = [r for r in server.requests if r.target == "/download"]
                self.assertEqual([r.header("User-Agent") for r in downloads], [expected_user_agent(AGENT)])
                # The new build's own version request names the new version.
                after = server.requests[server.requests.index(downloads[0]) + 1:]
                self.assertEqual([r.header("User-Agent") for r in after if r.target == "/api/version"][:1],
                                 [expected_user_agent(NEXT, NEXT_VERSION)])
                if via_link:
                    self.assertEqual(os.readlink(binary), self.exe)
                if not with_systemctl:
                    self.assertFalse(os.path.exists(self.record))
                    continue
                deadline = time.monotonic() + 10
                while not os.path.exists(self.record) and time.monotonic() < deadline:
                    time.sleep(0.05)
                with open(self.record) as f:
                    record = f.read().splitlines()
                self.assertIn("args: restart orvik-agent", record)
                self.assertIn("cwd: " + self.dir, record)
                self.assertIn("mark: inherited", record)
                for fd in (0, 1, 2):
                    self.assertIn(f"fd {fd}: /dev/null", record)
                self.assertFalse([l for l in record if "socket:" in l], record)
                sig = dict(l.split(":\t") for l in record if l.startswith("Sig"))
                self.assertEqual(int(sig["SigBlk"], 16), 0, record)
                self.assertEqual(int(sig["SigIgn"], 16) & SIGPIPE_BIT, 0, record)

    def test_a_download_that_is_not_an_authentic_build_is_removed(self):
        # One agent, one offer per hourly attempt: nothing carries over.
        cases = [
            (self.wrong_signature, "the release signature does not match the built-in update signing key"),
            (self.other_key, "the release signature does not match the built-in update signing key"),
            (self.build, "the download carries no release signature"),
            (self.foreign, "the release is built for "),
        ]
        server, agent = self.start([Response(200, body=body) for body, _ in cases])
        for i, (_, reason) in enumerate(cases, 1):
            lines = self.wait_for_lines(agent, "Update failed: ", i)
            self.assertEqual(len(lines), i, agent.stderr())
            self.assertTrue(lines[-1].startswith("Update failed: " + reason), lines[-1])
            self.assertFalse(os.path.lexists(self.new))
            self.assert_exe_unchanged()
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.stop(), 0)

    def test_a_build_that_fails_its_self_test_is_removed(self):
        # A server that offers one version and serves another: without the
        # self-test the agent would restart into the old version every hour.
        server, agent = self.start(Response(200, body=self.other_version))
        lines = self.wait_for_lines(agent, "Update failed: ", 1)
        self.assertEqual(lines[:1], [f'Update failed: self-test of {self.new}: reports version '
                                     f'"{os.environ.get("VESK_VERSION", "1.0.1")}", '
                                     f'offered "{NEXT_VERSION}"'], agent.stderr())
        self.assertFalse(os.path.lexists(self.new))
        self.assert_exe_unchanged()
        self.assertFalse(os.path.exists(self.record))
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.stop(), 0)

    def test_the_self_test_needs_its_own_version_request_to_succeed(self):
        # The old agent's checks are answered; the new build's own request,
        # which follows each download, gets 500.
        downloads = []

        def version(req):
            if downloads and downloads[-1] == "pending":
                downloads[-1] = "asked"
                return Response(500)
            return None

        def download(req):
            downloads.append("pending")
            return Response(200, body=self.signed)

        server, agent = self.start(download, version=version)
        lines = self.wait_for_lines(agent, "Update failed: ", 2)
        self.assertEqual(lines[:2], [f"Update failed: self-test of {self.new}: exit status 1: "
                                     "version check: status 500"] * 2, agent.stderr())
        self.assertEqual(downloads[:2], ["asked", "asked"])
        self.assertFalse(os.path.lexists(self.new))
        self.assertFalse(os.path.lexists(self.exe + ".prev"))
        self.assert_exe_unchanged()
        self.assertEqual(agent.stop(), 0)

    def test_a_self_test_that_hangs_dies_with_a_killed_agent(self):
        server, agent = self.start(Response(200, body=self.hanging))

        def self_test_pid():
            for entry in os.listdir("/proc"):
                try:
                    with open(f"/proc/{entry}/cmdline", "rb") as f:
                        name = f.read().split(b"\0")[0]
                    with open(f"/proc/{entry}/stat") as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError):
                    continue
                if name == b"orvik-agent-self-test" and ppid == agent.pid:
                    return int(entry)
            return None

        deadline = time.monotonic() + WAIT
        child = None
        while child is None and time.monotonic() < deadline:
            child = self_test_pid()
            time.sleep(0.05)
        self.assertIsNotNone(child, agent.stderr())
        agent.kill()
        deadline = time.monotonic() + 5
        while os.path.exists(f"/proc/{child}") and time.monotonic() < deadline:
            time.sleep(0.05)
        alive = os.path.exists(f"/proc/{child}")
        if alive:
            os.kill(child, signal.SIGKILL)
        self.assertFalse(alive, "the self-test outlived the agent that started it")
        self.assert_exe_unchanged()

    def test_without_a_trust_store_an_http_update_installs(self):
        # A host without any CA store: the harness's private mount namespace
        # puts an empty directory over each place one could be (and the
        # harness never passes SSL_CERT_* on). The agent and the new build's
        # self-test need none for an http server.
        empty = os.path.join(self.dir, "empty-store")
        os.mkdir(empty)
        stores = [(empty, d) for d in ("/etc/ssl", "/etc/pki", "/usr/lib/ssl") if os.path.isdir(d)]
        server, agent = self.start(Response(200, body=self.signed), mounts=stores)
        self.assertEqual(agent.wait(WAIT), 0, agent.stderr())
        self.assertIn("Update applied. Restarting service...", agent.log_lines())
        self.assertEqual(self.read(self.exe), self.build)
        # The old agent's check and the new build's own request.
        self.assertGreaterEqual(len([r for r in server.requests if r.target == "/api/version"]), 2)
        # The stand-in systemctl writes into the test's directory: awaited.
        deadline = time.monotonic() + 10
        while not os.path.exists(self.record) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(self.record))

    def test_a_download_that_is_not_200_writes_and_logs_nothing(self):
        server, agent = self.start(Response(404, body=self.signed))
        # Checks run one after another: the second begins after the first's download.
        checks = self.wait_for_lines(agent, "Checking for updates at ", 2)
        self.assertEqual(len(checks), 2, agent.stderr())
        self.assertTrue([r for r in server.requests if r.target == "/download"])
        installation = [l for l in agent.log_lines() if l.startswith(INSTALL_LINES)]
        self.assertEqual(installation, [])
        self.assertEqual(os.listdir(self.bin), ["orvik-agent"])
        self.assertEqual(agent.stop(), 0)

    def test_an_empty_download_location_fails_the_download(self):
        server, agent = self.start(None, doc={"version": NEXT_VERSION})
        lines = self.wait_for_lines(agent, "Download failed: ", 1)
        self.assertEqual(len(lines), 1, agent.stderr())
        self.assertTrue(lines[0].startswith('Download failed: '), lines[0])
        self.assertEqual(os.listdir(self.bin), ["orvik-agent"])
        self.assertEqual(agent.stop(), 0)

    def test_a_body_that_breaks_off_leaves_the_partial_file(self):
        head = f"HTTP/1.1 200 OK\r\nContent-Length: {len(self.signed)}\r\n\r\n".encode()
        first, second = self.signed[:300000], self.signed[:100000]
        server, agent = self.start([Response(raw=head + first, close_after=True),
                                    Response(raw=head + second, close_after=True)])
        lines = self.wait_for_lines(agent, "Save file failed: ", 1)
        self.assertEqual(len(lines), 1, agent.stderr())
        self.assertEqual(self.read(self.new), first)
        lines = self.wait_for_lines(agent, "Save file failed: ", 2)
        self.assertEqual(len(lines), 2, agent.stderr())
        self.assertEqual(self.read(self.new), second)  # rewritten, not appended
        # The body's own failure, without the request's `Get "URL": ` form.
        self.assertEqual(lines, [f"Save file failed: transfer closed with {len(self.signed) - len(part)} "
                                 "bytes remaining to read" for part in (first, second)])
        self.assert_exe_unchanged()
        self.assertEqual(agent.stop(), 0)

    def test_a_directory_the_agent_cannot_write_to_fails_the_creation(self):
        if os.geteuid() == 0:
            # Root ignores mode bits; an immutable directory refuses even root.
            if shutil.which("chattr") is None:
                self.skipTest("running as root and chattr is not available")
            result = subprocess.run(["chattr", "+i", self.bin], capture_output=True, timeout=30)
            if result.returncode != 0:
                self.skipTest("running as root and this file system refuses chattr +i: "
                              + result.stderr.decode(errors="replace").strip())
            self.addCleanup(subprocess.run, ["chattr", "-i", self.bin], capture_output=True,
                            timeout=30)
        else:
            os.chmod(self.bin, 0o555)
            self.addCleanup(os.chmod, self.bin, 0o755)
        server, agent = self.start(Response(200, body=self.signed))
        lines = self.wait_for_lines(agent, "Create file failed: ", 1)
        self.assertEqual(len(lines), 1, agent.stderr())
        self.assertTrue(lines[0].startswith(f"Create file failed: open {self.new}: "), lines[0])
        self.assertEqual(os.listdir(self.bin), ["orvik-agent"])
        self.assert_exe_unchanged()
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
