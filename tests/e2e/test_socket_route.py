"""The two routes to the sockets and their owners. Over a load this test
makes in network and pid namespaces of its own, the BPF iterators and the
/proc walk give the same connection list, owners included. And where the
iterators cannot load (capabilities dropped, bpf refused by a seccomp
filter, the walk chosen by the operator) the agent says why on its start
line and reports through the walk, owners included; where they fail in a
later cycle, that cycle walks, and one line says so."""

import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import Agent, Response, Server, wait_for_reports

CI = os.environ.get("CI") == "true"
SNAPSHOT = os.path.join(harness.BUILD_DIR, "vesk-snapshot") if harness.BUILD_DIR else ""
ITERATORS = "Connections: bpf iterators"

# 60 processes, each with 4 connections to the first one's listener (whose
# descriptor they all inherit, so that the lowest pid must win it) and one
# IPv6 connection: about 600 reported sockets.
LOAD = r"""
import os, socket, sys, time
procs = int(sys.argv[1])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1024)
port = listener.getsockname()[1]
listener6 = socket.socket(socket.AF_INET6)
listener6.bind(("::1", 0))
listener6.listen(1024)
port6 = listener6.getsockname()[1]
kids = []
for _ in range(procs):
    pid = os.fork()
    if pid == 0:
        held = [socket.create_connection(("127.0.0.1", port)) for _ in range(4)]
        held.append(socket.create_connection(("::1", port6)))
        sys.stdin.read()
        os._exit(0)
    kids.append(pid)
accepted = [listener.accept()[0] for _ in range(4 * procs)]
accepted += [listener6.accept()[0] for _ in range(procs)]
print(os.getpid(), port, flush=True)
sys.stdin.read()
for pid in kids:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
"""

# Runs inside the new namespaces: loopback up, the load, then one snapshot by
# each route, written to the directory given.
DRIVER = r"""
import json, os, subprocess, sys
out, snapshot, load = sys.argv[1:4]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
proc = subprocess.Popen([sys.executable, "-c", load, "60"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
try:
    pid, port = proc.stdout.readline().split()
    for name, extra in (("iterators", {}), ("walk", {"VESK_SOCKET_OWNERS": "proc"})):
        run = subprocess.run([snapshot, "--interval-ms", "0", "--show-route"], capture_output=True, timeout=60,
                             env=dict(os.environ, **extra))
        with open(os.path.join(out, name + ".json"), "wb") as f:
            f.write(run.stdout)
        with open(os.path.join(out, name + ".route"), "wb") as f:
            f.write(run.stderr)
    with open(os.path.join(out, "load"), "w") as f:
        f.write(pid + " " + port)
finally:
    proc.stdin.close()
    proc.wait(timeout=30)
"""

# Installs a seccomp filter that makes bpf fail with EPERM, as the service
# manager's SystemCallFilter would, then runs the rest of the command line.
NO_BPF = r"""
import ctypes, os, platform, struct, sys
nr = {"x86_64": 321, "aarch64": 280}[platform.machine()]
def insn(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)
prog = (insn(0x20, 0, 0, 0)                      # ld [nr]
        + insn(0x15, 0, 1, nr)                   # jeq bpf
        + insn(0x06, 0, 0, 0x00050000 | 1)       # ret ERRNO(EPERM)
        + insn(0x06, 0, 0, 0x7FFF0000))          # ret ALLOW
buf = ctypes.create_string_buffer(prog)
class Fprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
fprog = Fprog(len(prog) // 8, ctypes.addressof(buf))
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 22, 2
if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
    sys.exit("seccomp: " + os.strerror(ctypes.get_errno()))
os.execv(sys.argv[1], sys.argv[1:])
"""

# A root process without any capability: it can read only what an ordinary
# process of its own could, and nothing that asks for CAP_BPF.
NO_CAPS = ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def root_or_skip(test, also=()):
    missing = [] if os.geteuid() == 0 else ["root"]
    missing += [tool for tool in also if not shutil.which(tool)]
    if missing:
        if CI:
            test.fail("needs " + ", ".join(missing))
        test.skipTest("needs " + ", ".join(missing))


def sanitized_build():
    return bool(os.environ.get("VESK_SANITIZE"))


class BothRoutes(unittest.TestCase):
    def test_iterators_and_walk_give_the_same_connections_and_owners(self):
        root_or_skip(self, also=("unshare", "ip"))
        if sanitized_build():
            # The agent keeps to the walk in these builds (its start line says
            # "sanitizer build"): the leak checker's ptrace would be refused
            # once the iterators' capabilities are given up.
            self.skipTest("sanitizer build: the agent keeps to the /proc walk")
        out = tempfile.mkdtemp(prefix="vesk-routes-")
        self.addCleanup(shutil.rmtree, out, True)
        run = subprocess.run(["unshare", "--net", "--pid", "--fork", "--mount-proc",
                              sys.executable, "-c", DRIVER, out, SNAPSHOT, LOAD],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        routes = {name: read(os.path.join(out, name + ".route")).strip() for name in ("iterators", "walk")}
        self.assertEqual(routes["walk"], "Connections: /proc walk (VESK_SOCKET_OWNERS=proc)")
        if routes["iterators"] != ITERATORS:
            if CI:
                self.fail(routes["iterators"])
            self.skipTest("this kernel gives no iterators: " + routes["iterators"])
        docs = {name: json.loads(read(os.path.join(out, name + ".json"))) for name in ("iterators", "walk")}
        loader, port = map(int, read(os.path.join(out, "load")).split())

        conns = docs["iterators"]["connections"]
        self.assertEqual(conns, docs["walk"]["connections"])
        self.assertGreaterEqual(len(conns), 600)
        self.assertEqual([c for c in conns if c["pid"] == 0], [])
        # The listener is held by the loader and all 60 children: the first
        # in pid order, the loader, owns it.
        listening = [c for c in conns if c["status"] == "LISTEN" and c["local_port"] == port]
        self.assertEqual([c["pid"] for c in listening], [loader])
        self.assertEqual(sum(c["local_ip"] == "::1" for c in conns), 2 * 60 + 1)

        # The same processes, but for each snapshot itself.
        procs = {name: {p["pid"]: p["name"] for p in doc["processes"] if p["name"] != "vesk-snapshot"}
                 for name, doc in docs.items()}
        self.assertEqual(procs["iterators"], procs["walk"])
        self.assertIn(loader, procs["iterators"])


def capability_sets(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        fields = dict(line.split(":\t", 1) for line in f if ":\t" in line)
    return {k: int(fields[k], 16) for k in ("CapEff", "CapPrm", "CapBnd", "CapAmb")}


class CapabilitiesAfterLoading(unittest.TestCase):
    def test_the_agent_keeps_only_what_reading_needs(self):
        root_or_skip(self)
        server = Server(lambda req: Response(204))
        self.addCleanup(server.close)
        agent = Agent([server.url()])
        self.addCleanup(agent.kill)
        self.assertTrue(wait_for_reports(server, 1, 15), agent.stderr())
        caps = capability_sets(agent.pid)
        route = agent.loop_lines()[1]
        self.assertEqual(agent.stop(), 0)
        if route.startswith("Connections: /proc walk"):
            if CI and not sanitized_build():
                self.fail(route)
            self.skipTest(route)
        # CAP_DAC_READ_SEARCH (2), and CAP_BPF (39) where a kernel wants it
        # for each read; nothing in the bounding set either, since the test
        # runs it with CAP_SETPCAP.
        want = 1 << 2 | (1 << 39 if route.endswith("(CAP_BPF kept)") else 0)
        self.assertEqual(caps, {"CapEff": want, "CapPrm": want, "CapBnd": want, "CapAmb": 0}, route)


def start_listener(test):
    """A listener without capabilities, so that even a walk without
    CAP_SYS_PTRACE sees its owner; ended by its test."""
    listener = subprocess.Popen([*NO_CAPS, sys.executable, "-c",
                                 "import socket, sys\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\n"
                                 "s.listen()\nprint(s.getsockname()[1], flush=True)\nsys.stdin.read()"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    test.addCleanup(listener.wait, 10)
    test.addCleanup(listener.stdout.close)
    test.addCleanup(listener.stdin.close)
    return listener, int(listener.stdout.readline())


def assert_listener_owned(test, doc, pid, port, msg):
    mine = [c for c in doc["connections"] or [] if c["local_port"] == port and c["status"] == "LISTEN"]
    test.assertEqual([c["pid"] for c in mine], [pid], msg)
    test.assertIn(pid, [p["pid"] for p in doc["processes"]], msg)


class WalkWhenIteratorsCannotLoad(unittest.TestCase):
    """Each case: the start line names the reason, and the report is
    complete: the test's listener with its owner, and the process list."""

    def run_case(self, reason, wrap=(), extra_env=None):
        listener, port = start_listener(self)
        server = Server(lambda req: Response(204))
        self.addCleanup(server.close)
        cmd = [*wrap, harness.AGENT, server.url()]
        agent = Agent(cmd[1:], binary=cmd[0], extra_env=extra_env)
        self.addCleanup(agent.kill)
        got = wait_for_reports(server, 1, 15)
        self.assertEqual(agent.stop(), 0, agent.stderr())
        self.assertTrue(got, agent.stderr())
        lines = agent.loop_lines()
        self.assertTrue(lines[0].startswith("🚀 Agent Running on "), lines)
        # Sanitizer builds keep to the walk before they look any further.
        if sanitized_build() and wrap:
            reason = "sanitizer build"
        self.assertEqual(lines[1], f"Connections: /proc walk ({reason})", lines)
        assert_listener_owned(self, json.loads(got[0].body), listener.pid, port, agent.stderr())

    def test_capabilities_dropped(self):
        root_or_skip(self, also=("setpriv",))
        self.run_case("no CAP_BPF and CAP_PERFMON", wrap=NO_CAPS)

    def test_bpf_refused_by_seccomp(self):
        root_or_skip(self, also=("setpriv",))
        if platform.machine() not in ("x86_64", "aarch64"):
            self.skipTest("no bpf number known for " + platform.machine())
        self.run_case("bpf refused by seccomp", wrap=[sys.executable, "-c", NO_BPF])

    def test_walk_chosen_by_the_operator(self):
        root_or_skip(self, also=("setpriv",))
        self.run_case("VESK_SOCKET_OWNERS=proc", extra_env={"VESK_SOCKET_OWNERS": "proc"})


class IteratorsFailingInALaterCycle(unittest.TestCase):
    def test_each_cycle_falls_back_to_the_walk_and_says_so_once(self):
        """A build whose bpf calls are refused from its third second on: the
        iterators loaded at start fail in every later cycle. Each of those
        cycles reports through the walk, owners included; one line says so."""
        root_or_skip(self, also=("setpriv",))
        binary = os.environ.get("VESK_AGENT_BPF_FAILS", "")
        if not binary:
            self.skipTest("sanitizer build: the agent keeps to the /proc walk")
        listener, port = start_listener(self)
        server = Server(lambda req: Response(204))
        self.addCleanup(server.close)
        agent = Agent([server.url()], binary=binary)
        self.addCleanup(agent.kill)
        # 1 s period: about three cycles by the iterators, then the walk's.
        got = wait_for_reports(server, 7, 20)
        self.assertIsNone(agent.proc.poll(), agent.stderr())
        self.assertEqual(agent.stop(), 0, agent.stderr())
        self.assertGreaterEqual(len(got), 7, agent.stderr())
        lines = agent.loop_lines()
        if lines[1] != ITERATORS:
            if CI:
                self.fail(lines[1])
            self.skipTest(lines[1])
        failed = [l for l in lines if l.startswith("Connections: bpf iterators failed (")]
        self.assertEqual(len(failed), 1, lines)
        self.assertTrue(failed[0].endswith("), /proc walk for this cycle"), failed)
        for r in got:
            assert_listener_owned(self, json.loads(r.body), listener.pid, port, agent.stderr())


if __name__ == "__main__":
    unittest.main()
