"""Faults the agent must outlive: kernel reads that never return, text from
the server that tries to forge log lines, a process killed in the middle of a
download, and a disk that fills up during an update."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import AGENT, KEY_DIR, SOURCE_DIR, UPDATE_MS, Agent, Response, Server, status_field


def report_documents(server):
    return [json.loads(r.body) for r in list(server.requests) if r.method == "POST"]


class StalledProc(unittest.TestCase):
    def test_reads_that_never_return_cost_bounded_time_and_threads(self):
        root = tempfile.mkdtemp(prefix="vesk-stall-")
        self.addCleanup(shutil.rmtree, root, True)
        for name in ("stat", "meminfo", "filesystems"):
            shutil.copyfile(f"/proc/{name}", os.path.join(root, name))
        os.makedirs(os.path.join(root, "1"))
        os.makedirs(os.path.join(root, "net"))
        # Opening a FIFO with no writer blocks, like a read of a hung filesystem.
        os.mkfifo(os.path.join(root, "1", "mountinfo"))
        os.mkfifo(os.path.join(root, "net", "tcp"))

        server = Server(lambda r: Response(200))
        self.addCleanup(server.close)
        agent = Agent([server.url()], extra_env={"HOST_PROC": root})
        self.addCleanup(agent.kill)
        # The main thread, the signal watcher and the update task, and the
        # thread ThreadSanitizer adds in such builds.
        baseline = 3 + (os.environ.get("VESK_SANITIZE") == "thread")

        # Four cycles wait out both limits; after that the bound of
        # live workers is reached and cycles take the time-limit outcome at once.
        deadline = time.monotonic() + 90
        while len(report_documents(server)) < 8 and time.monotonic() < deadline:
            time.sleep(0.1)
        docs = report_documents(server)
        self.assertGreaterEqual(len(docs), 8)
        threads = int(status_field(agent.pid, "Threads"))
        time.sleep(1.5)
        later = int(status_field(agent.pid, "Threads"))
        self.assertEqual(agent.stop(), 0)

        for doc in docs:
            self.assertEqual(doc["disk_usage"], [])
            self.assertEqual(doc["connections"], [])
            self.assertIsNone(doc["processes"])
            self.assertNotEqual(doc["mem_usage"], "0.0%")
        # Four stuck workers per collector, nothing more.
        self.assertLessEqual(threads, baseline + 8)
        self.assertEqual(later, threads)
        timed_out = [l for l in agent.loop_lines() if l == "Network collection timed out"]
        self.assertGreaterEqual(len(timed_out), len(docs))
        self.assertEqual([l for l in agent.loop_lines() if "Recovered" in l or "Error" in l], [])


class ForgedLogLines(unittest.TestCase):
    def test_text_from_the_server_stays_inside_its_own_line(self):
        forged = "1.0.0\n2026/01/01 00:00:00 Update applied. Restarting service...\r\x1b[2K"

        def handler(req):
            if req.target == "/api/version":
                return Response(200, body=json.dumps({"version": forged, "url_linux": ""}).encode())
            return Response(200)

        server = Server(handler)
        self.addCleanup(server.close)
        agent = Agent([server.url()])
        self.addCleanup(agent.kill)
        self.assertIsNotNone(agent.wait_for_log("Download failed", 20 + 3 * UPDATE_MS / 1000))
        self.assertEqual(agent.stop(), 0)
        lines = agent.log_lines()  # every line carries the time prefix
        offered = [l for l in lines if l.startswith("New version available")]
        self.assertTrue(offered)
        self.assertEqual(offered[0], "New version available: 1.0.0\\x0a2026/01/01 00:00:00 Update applied. "
                                     "Restarting service...\\x0d\\x1b[2K (Current: 1.0.1). Updating...")
        self.assertFalse([l for l in lines if l.startswith("Update applied")])


class InterruptedUpdate(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vesk-fault-update-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        with open(AGENT, "rb") as f:
            self.build = f.read()
        signed = os.path.join(self.dir, "signed")
        subprocess.run([os.path.join(SOURCE_DIR, "tools", "sign-release"),
                        os.path.join(KEY_DIR, "private.pem"), AGENT, signed],
                       check=True, capture_output=True, timeout=60)
        with open(signed, "rb") as f:
            self.signed = f.read()

    def serve(self, download):
        server = None

        def handler(req):
            if req.target == "/api/version":
                return Response(200, body=json.dumps({"version": "9.9.9",
                                                      "url_linux": server.url("/download")}).encode())
            if req.target == "/download":
                return download
            return Response(200)

        server = Server(handler)
        self.addCleanup(server.close)
        return server

    def start(self, exe_dir, server):
        exe = os.path.join(exe_dir, "orvik-agent")
        shutil.copy2(AGENT, exe)
        empty = os.path.join(self.dir, "no-systemctl")
        os.makedirs(empty, exist_ok=True)
        agent = Agent([server.url()], binary=exe, extra_env={"PATH": empty})
        self.addCleanup(agent.kill)
        return exe, agent

    def test_a_kill_mid_download_never_touches_the_executable(self):
        # Half the body, then silence: the agent is killed while it waits.
        head = (f"HTTP/1.1 200 OK\r\nContent-Length: {len(self.signed)}\r\n\r\n").encode()
        server = self.serve(Response(raw=head + self.signed[: len(self.signed) // 2]))
        exe_dir = os.path.join(self.dir, "bin")
        os.mkdir(exe_dir)
        exe, agent = self.start(exe_dir, server)
        new = exe + ".new"
        deadline = time.monotonic() + 20 + 3 * UPDATE_MS / 1000
        while time.monotonic() < deadline:
            if os.path.exists(new) and os.path.getsize(new) >= len(self.signed) // 2:
                break
            time.sleep(0.05)
        self.assertTrue(os.path.exists(new))
        os.kill(agent.pid, signal.SIGKILL)
        agent.wait(10)
        with open(exe, "rb") as f:
            self.assertEqual(f.read(), self.build)
        self.assertLess(os.path.getsize(new), len(self.signed))

    def test_a_full_disk_leaves_the_executable_as_it_was(self):
        mount = os.path.join(self.dir, "small")
        os.mkdir(mount)
        # Room for the executable and a little more, not for a second copy.
        size_kb = len(self.build) // 1024 + 256
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_kb}k", "tmpfs", mount],
                              capture_output=True, timeout=30)
        if made.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (needs root): " + made.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mount], capture_output=True, timeout=30)
        server = self.serve(Response(200, body=self.signed))
        exe, agent = self.start(mount, server)
        line = agent.wait_for_log("Save file failed|Update failed|Update applied", 20 + 3 * UPDATE_MS / 1000)
        self.assertIsNotNone(line)
        self.assertTrue(line.startswith(f"Save file failed: write {exe}.new: No space left on device"), line)
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.stop(), 0)
        with open(exe, "rb") as f:
            self.assertEqual(f.read(), self.build)


if __name__ == "__main__":
    unittest.main()
