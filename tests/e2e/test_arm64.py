"""The arm64 release, cross-built, under emulation (qemu-aarch64-static): a
whole report reaches a loopback receiver and names its CPU, and the self-test
passes; the x86-64 agent offered that build refuses it and goes on.

tools/run-tests.sh makes the arm64 build in the background and runs this
file once it is there (VESK_AGENT_ARM64); without it the file skips, except
with CI=true."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import (AGENT, KEY_DIR, SOURCE_DIR, UPDATE_MS, Agent, Response, Server, built_for,
                     expected_user_agent, is_version_request, reports, wait_for_reports)

ARM64 = os.environ.get("VESK_AGENT_ARM64", "")
QEMU = shutil.which("qemu-aarch64-static") or ""
VERSION = os.environ.get("VESK_VERSION", "1.0.1")
SNAPSHOT = os.path.join(harness.BUILD_DIR, "vesk-snapshot")
# Emulation makes every step several times slower than native.
WAIT = 60


def setUpModule():
    missing = []
    if not ARM64 or not os.path.isfile(ARM64):
        missing.append("the arm64 build (VESK_AGENT_ARM64; tools/run-tests.sh makes it)")
    if not QEMU:
        missing.append("qemu-aarch64-static (tools/install-deps.sh arm64)")
    if missing:
        if os.environ.get("CI") == "true":
            raise RuntimeError("missing: " + ", ".join(missing))
        raise unittest.SkipTest("missing: " + ", ".join(missing))


def snapshot():
    """The document of one native collection on this host."""
    out = subprocess.run([SNAPSHOT, "--interval-ms", "0"], capture_output=True, timeout=60, check=True)
    return json.loads(out.stdout)


class Emulated(unittest.TestCase):
    def test_a_whole_report_arrives_and_names_the_cpu(self):
        server = Server(lambda r: Response(404) if is_version_request(r) else Response(204))
        self.addCleanup(server.close)
        agent = Agent([ARM64, server.url()], binary=QEMU)
        self.addCleanup(agent.kill)
        sent = wait_for_reports(server, 2, WAIT)
        deadline = time.monotonic() + WAIT
        while not [r for r in server.requests if is_version_request(r)] and time.monotonic() < deadline:
            time.sleep(0.1)
        native = snapshot()
        self.assertEqual(agent.stop(), 0, agent.stderr())
        self.assertGreaterEqual(len(sent), 2, agent.stderr())
        self.assertEqual(built_for(ARM64), "aarch64")
        # qemu-user loads no BPF: the connections below come from the walk.
        route = [l for l in agent.loop_lines() if l.startswith("Connections: ")]
        self.assertEqual(len(route), 1, agent.stderr())
        self.assertTrue(route[0].startswith("Connections: /proc walk ("), route)

        want = expected_user_agent(ARM64)
        self.assertTrue(want.endswith(" (aarch64)"), want)
        versions = [r for r in server.requests if is_version_request(r)]
        self.assertTrue(versions, agent.stderr())
        self.assertEqual({r.header("User-Agent") for r in sent + versions}, {want})

        doc = json.loads(sent[-1].body)
        self.assertEqual(doc["hostname"], socket.gethostname())
        self.assertRegex(doc["mem_usage"], r"^\d{1,3}\.\d%$")
        self.assertLess(abs(float(doc["mem_usage"][:-1]) - float(native["mem_usage"][:-1])), 10, doc["mem_usage"])
        self.assertRegex(doc["cpu_usage"], r"^\d{1,3}\.\d%$")
        names = {p["pid"]: p["name"] for p in doc["processes"]}
        with open("/proc/self/comm") as f:
            self.assertEqual(names.get(os.getpid()), f.read().strip())
        self.assertIn(agent.pid, names)
        listening = [c for c in doc["connections"] or []
                     if c["status"] == "LISTEN" and c["local_port"] == server.port]
        self.assertEqual([(c["local_ip"], c["pid"]) for c in listening], [("127.0.0.1", os.getpid())], doc)
        disks = lambda d: sorted((u["mount"], u["device"], u["total"]) for u in d["disk_usage"] or [])
        self.assertEqual(disks(doc), disks(native))

    def test_the_self_test_of_the_version_url(self):
        document = json.dumps({"version": VERSION, "url_linux": ""}).encode()
        cases = [
            # answer, exit status, the one line printed (None: any reason)
            (Response(200, body=document), 0, VERSION),
            (Response(404), 1, None),
            (Response(200, body=b"<html>"), 1, None),
        ]
        for answer, status, line in cases:
            with self.subTest(status=answer.status, body=answer.body):
                server = Server(lambda r, a=answer: a)
                self.addCleanup(server.close)
                out = subprocess.run([QEMU, "-0", "orvik-agent-self-test", ARM64, server.url("/api/version")],
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
                lines = out.stdout.decode().splitlines()
                self.assertEqual(out.returncode, status, out)
                self.assertEqual(len(lines), 1, lines)
                if line is not None:
                    self.assertEqual(lines[0], line)
                self.assertEqual([(r.method, r.target) for r in server.requests], [("GET", "/api/version")])
                self.assertEqual(server.requests[0].header("User-Agent"), expected_user_agent(ARM64))


class Refusal(unittest.TestCase):
    def test_the_x86_64_agent_refuses_the_arm64_build_and_goes_on(self):
        work = tempfile.mkdtemp(prefix="vesk-arm64-")
        self.addCleanup(shutil.rmtree, work, True)
        exe = os.path.join(work, "bin", "orvik-agent")
        os.mkdir(os.path.dirname(exe))
        shutil.copy2(AGENT, exe)
        signed = os.path.join(work, "orvik-agent-arm64.signed")
        subprocess.run([os.path.join(SOURCE_DIR, "tools", "sign-release"), os.path.join(KEY_DIR, "private.pem"),
                        ARM64, signed], check=True, capture_output=True, timeout=60)
        with open(signed, "rb") as f:
            offered = f.read()
        server = None
        offers = []

        def handler(req):
            # One offer: a later download cannot be caught half-written.
            if req.target == "/api/version" and not offers:
                offers.append(req)
                doc = {"version": "1.0.2", "url_linux": server.url("/download")}
                return Response(200, body=json.dumps(doc).encode())
            if req.target == "/download":
                return Response(200, body=offered)
            return Response(204)

        server = Server(handler)
        self.addCleanup(server.close)
        # No systemctl to be found, should the build ever be taken.
        empty = os.path.join(work, "empty")
        os.mkdir(empty)
        agent = Agent([server.url()], binary=exe, cwd=work, extra_env={"PATH": empty})
        self.addCleanup(agent.kill)
        line = agent.wait_for_log(r"^Update failed: ", 20 + 3 * UPDATE_MS / 1000)
        self.assertEqual(line, "Update failed: the release is built for aarch64, this agent runs on x86-64",
                         agent.stderr())
        self.assertTrue([r for r in server.requests if r.target == "/download"])
        before = len(reports(server))
        self.assertGreaterEqual(len(wait_for_reports(server, before + 2, 15)), before + 2, agent.stderr())
        self.assertIsNone(agent.proc.poll())
        with open(exe, "rb") as f, open(AGENT, "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(os.listdir(os.path.dirname(exe)), ["orvik-agent"])
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
