"""A whole report from a host whose figures the test knows: a proc, sys and
dev tree of its own, with mount points on a small tmpfs, socket tables whose
owners are live children of the test, and CPU counters handed out one
reading at a time. And the catch-all: a memory file that does not parse costs
that cycle's report and nothing more."""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import Agent, Response, Server, is_version_request, reports, wait_for_reports

FILESYSTEMS = "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\n\txfs\n"

# 1000000 kB in all; free 500000, buffers 50000, cached 30000 plus 3000
# reclaimable slab: 417000 kB used.
MEMINFO = ("MemTotal:       1000000 kB\nMemFree:         500000 kB\nMemAvailable:    900000 kB\n"
           "Buffers:          50000 kB\nCached:           30000 kB\nSReclaimable:      3000 kB\n"
           "Unknown:        not a number\n")
MEM_TEXT = "41.7%"
# 800000 kB in all, 700000 free: 12.5 % used.
MEMINFO_OTHER = "MemTotal: 800000 kB\nMemFree: 700000 kB\n"
MEMINFO_BAD = "MemTotal: 1000000 kB\nMemFree: 5OO kB\n"

# Busy (user + system) goes from 2 s to 2.75 s and the total from 10 s to
# 19 s; the 0.25 s of iowait in the second reading is not busy: 8.33 %.
STAT_BEFORE = "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n"
STAT_AFTER = "cpu  150 0 125 1600 25 0 0 0 0 0\ncpu0 150 0 125 1600 25 0 0 0 0 0\n"
CPU_TEXT = "8.3%"

LISTENER = """
import json, os, socket, sys
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(4)
print(json.dumps({"port": l.getsockname()[1], "inode": os.fstat(l.fileno()).st_ino}), flush=True)
c, peer = l.accept()
print(json.dumps({"inode": os.fstat(c.fileno()).st_ino}), flush=True)
sys.stdin.read()
"""
CLIENT = """
import json, os, socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print(json.dumps({"port": c.getsockname()[1], "inode": os.fstat(c.fileno()).st_ino}), flush=True)
sys.stdin.read()
"""
IDLE = "import sys; sys.stdin.read()"


def mountinfo_path(path):
    return (path.replace("\\", "\\134").replace(" ", "\\040").replace("\t", "\\011")
            .replace("\n", "\\012"))


def tcp_address(ip, port):
    a, b, c, d = (int(x) for x in ip.split("."))
    return f"{d:02X}{c:02X}{b:02X}{a:02X}:{port:04X}"


def tcp_line(n, local, remote, state, inode):
    return (f"{n:4}: {local} {remote} {state} 00000000:00000000 00:00000000 00000000     0        0 "
            f"{inode} 1 0000000000000000 100 0 0 10 0\n")


TCP_HEADER = ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
              "inode\n")


def expected_ip():
    """The source address `ip route get` gives towards 8.8.8.8, or the
    loopback address when the host has no route there."""
    out = subprocess.run(["ip", "-4", "route", "get", "8.8.8.8"], capture_output=True, text=True, timeout=10)
    if out.returncode != 0:
        return "127.0.0.1"
    words = out.stdout.split()
    return words[words.index("src") + 1]


class FifoReadings:
    """Hands out the lines of a FIFO one reading at a time: each open of the
    file by the agent gets the next text of `readings` (the last one again
    once they are used up), and the wall time of each open is kept."""

    def __init__(self, path, readings):
        self.path = path
        self.readings = list(readings)
        self.opened = []  # wall time at which each reading was taken
        self._stop = threading.Event()
        self._cond = threading.Condition()
        os.mkfifo(path)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader yet
                self._stop.wait(0.005)
                continue
            # The reader holds this FIFO; the next reading goes to a new one.
            fresh = self.path + ".next"
            os.mkfifo(fresh)
            os.rename(fresh, self.path)
            with self._cond:
                text = self.readings[min(len(self.opened), len(self.readings) - 1)]
                self.opened.append(time.time())
                self._cond.notify_all()
            try:
                os.write(fd, text.encode())
            except OSError:
                pass
            os.close(fd)

    def wait_for(self, count, timeout):
        with self._cond:
            self._cond.wait_for(lambda: len(self.opened) >= count, timeout)
            return len(self.opened) >= count

    def close(self):
        self._stop.set()
        self._thread.join(5)


class ReportContent(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vesk-content-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.proc = os.path.join(self.root, "proc")
        os.makedirs(os.path.join(self.proc, "net"))
        self.write("proc/filesystems", FILESYSTEMS)

    def write(self, relative, text, mode="w"):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(text)
        return path

    def child(self, script, *args):
        p = subprocess.Popen([sys.executable, "-c", script, *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)

        def end():
            if p.poll() is None:
                p.kill()
            p.wait(10)
            p.stdin.close()
            p.stdout.close()
        self.addCleanup(end)
        return p

    def read_json(self, p):
        ready, _, _ = select.select([p.stdout], [], [], 15)
        self.assertTrue(ready, "the child did not answer")
        return json.loads(p.stdout.readline())

    def pid_dir(self, pid, comm, status=None, cmdline=None):
        d = os.path.join(self.proc, str(pid))
        os.makedirs(d)
        os.symlink(f"/proc/{pid}/fd", os.path.join(d, "fd"))
        self.write(f"proc/{pid}/comm", comm)
        if status is not None:
            self.write(f"proc/{pid}/status", status)
        if cmdline is not None:
            self.write(f"proc/{pid}/cmdline", cmdline)

    def small_tmpfs(self, path):
        os.makedirs(path)
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", path],
                              capture_output=True, text=True, timeout=30)
        if made.returncode != 0:
            if os.environ.get("CI") == "true":
                self.fail("cannot mount a tmpfs: " + made.stderr.strip())
            self.skipTest("cannot mount a small tmpfs here (needs root): " + made.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", path], capture_output=True, timeout=30)

    def server(self):
        s = Server(lambda r: Response(404) if is_version_request(r) else Response(204))
        self.addCleanup(s.close)
        return s

    def agent(self, server):
        env = {"HOST_PROC": self.proc, "HOST_SYS": os.path.join(self.root, "sys"),
               "HOST_DEV": os.path.join(self.root, "dev")}
        a = Agent([server.url()], extra_env=env)
        self.addCleanup(a.kill)
        return a

    def readings(self, name, texts):
        r = FifoReadings(os.path.join(self.proc, name), texts)
        self.addCleanup(r.close)
        return r

    def test_every_value_of_a_report_from_a_known_host(self):
        # Disks: mount points on a tmpfs of 1 MiB holding 256 KiB, so the
        # figures hold still while the agent and the test look.
        disks = os.path.join(self.root, "disks")
        self.small_tmpfs(disks)
        os.makedirs(os.path.join(disks, "a"))
        os.makedirs(os.path.join(disks, "my disk"))
        self.write("disks/a/data", "x" * 262144)
        mapper = os.path.join(self.root, "dev", "mapper")
        os.makedirs(mapper)
        self.write("dev/dm-7", "")
        os.symlink("../dm-7", os.path.join(mapper, "vg-data"))
        os.makedirs(os.path.join(self.root, "sys", "dev", "block"))
        os.symlink("../../devices/pci0000:00/0000:00:10.0/block/sda/sda1",
                   os.path.join(self.root, "sys", "dev", "block", "8:1"))
        a_point = mountinfo_path(os.path.join(disks, "a"))
        spaced = mountinfo_path(os.path.join(disks, "my disk"))
        self.write("proc/1/mountinfo", "".join([
            f"21 1 0:30 / {mountinfo_path(disks)} rw - tmpfs tmpfs rw,size=1024k\n",
            f"22 21 253:7 / {a_point} rw,noatime shared:1 - ext4 /dev/mapper/vg-data rw\n",
            f"23 21 8:1 / {spaced} rw master:2 - xfs /dev/root rw\n",
            f"24 21 7:3 / {a_point} rw - ext4 /dev/loop3 rw\n",
            f"25 21 8:17 / {mountinfo_path(os.path.join(disks, 'snapshots'))} rw - ext4 /dev/vdb1 rw\n",
            f"26 21 8:33 / {mountinfo_path(os.path.join(self.root, 'missing'))} rw - ext4 /dev/vdc1 rw\n",
            f"27 21 0:5 / {a_point} rw - ext4 none rw\n",
        ]))

        # Connections: a listener, a client connected to it, and a third
        # process holding no socket.
        listener = self.child(LISTENER)
        listening = self.read_json(listener)
        client = self.child(CLIENT, str(listening["port"]))
        connected = self.read_json(client)
        accepted = self.read_json(listener)
        idle = self.child(IDLE)
        self.pid_dir(listener.pid, "vesk-listener\n")
        self.pid_dir(client.pid, "vesk-client\n")
        # A 15-byte comm: the name comes from the command line.
        self.pid_dir(idle.pid, "abcdefghijklmno\n", status="Name:\tabcdefghijklmno\nUid:\t0\t0\t0\t0\n",
                     cmdline="/opt/app/abcdefghijklmnopq\0--flag\0")
        self.write("proc/1/comm", "fixture-init\n")  # no fd directory: skipped by the owner scan
        lp, cp = listening["port"], connected["port"]
        lo = lambda port: tcp_address("127.0.0.1", port)
        self.write("proc/net/tcp", TCP_HEADER + "".join([
            tcp_line(0, lo(lp), "00000000:0000", "0A", listening["inode"]),
            tcp_line(1, lo(cp), lo(lp), "01", connected["inode"]),
            tcp_line(2, lo(lp), lo(cp), "01", accepted["inode"]),
            tcp_line(3, lo(40000), lo(lp), "06", 0),
            tcp_line(4, "00000000:0016", "00000000:0000", "0A", 4242424242),
            tcp_line(5, lo(lp), "00000000:0000", "0A", 4242424243),  # port sharing: reported once
        ]))
        self.write("proc/net/tcp6", TCP_HEADER + "".join([
            tcp_line(0, "00000000000000000000000001000000:1F90", "00000000000000000000000000000000:0000",
                     "0A", 4242424244),
            # The client's connection seen as IPv4-mapped: the same texts, reported once.
            tcp_line(1, "0000000000000000FFFF0000" + lo(cp), "0000000000000000FFFF0000" + lo(lp),
                     "01", 4242424245),
        ]))
        self.write("proc/net/udp", TCP_HEADER + tcp_line(0, lo(53), "00000000:0000", "07", 4242424246))

        self.write("proc/meminfo", MEMINFO)
        stat = self.readings("stat", [STAT_BEFORE, STAT_AFTER])
        server = self.server()
        agent = self.agent(server)
        reqs = wait_for_reports(server, 1, 15 + 2 * harness.PERF_MS / 1000)
        self.assertGreaterEqual(len(reqs), 1)
        first = reqs[0]
        # The loop's sampler as it starts, then the first cycle's own reading:
        # nothing reads the file before the loop.
        self.assertGreaterEqual(len(stat.opened), 2)
        cycle_began = stat.opened[1]
        fs = os.statvfs(disks)
        self.assertEqual(agent.stop(), 0)

        doc = json.loads(first.body, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual([k for k, _ in doc], ["hostname", "ip", "timestamp", "cpu_usage", "mem_usage",
                                               "disk_usage", "connections", "processes"])
        got = dict(doc)
        timestamp = got["timestamp"]
        self.assertIsInstance(timestamp, int)  # written without a fraction
        self.assertGreaterEqual(timestamp, int(cycle_began))
        self.assertLessEqual(timestamp, first.arrived_wall)

        total, used = fs.f_blocks * fs.f_bsize, (fs.f_blocks - fs.f_bfree) * fs.f_bsize
        self.assertEqual((total, used), (1048576, 262144))
        disk = {"total": total, "used": used, "percent": 25}
        connection = lambda lip, lport, rip, rport, status, pid: {
            "local_ip": lip, "local_port": lport, "remote_ip": rip, "remote_port": rport,
            "status": status, "pid": pid}
        expected = {
            "hostname": os.uname().nodename,
            "ip": expected_ip(),
            "timestamp": timestamp,
            "cpu_usage": CPU_TEXT,
            "mem_usage": MEM_TEXT,
            "disk_usage": [
                {"mount": os.path.join(disks, "a"), "device": os.path.realpath(os.path.join(self.root, "dev", "dm-7")),
                 **disk},
                {"mount": os.path.join(disks, "my disk"), "device": "/dev/sda1", **disk},
            ],
            "connections": [
                connection("127.0.0.1", lp, "0.0.0.0", 0, "LISTEN", listener.pid),
                connection("127.0.0.1", cp, "127.0.0.1", lp, "ESTABLISHED", client.pid),
                connection("127.0.0.1", lp, "127.0.0.1", cp, "ESTABLISHED", listener.pid),
                connection("0.0.0.0", 22, "0.0.0.0", 0, "LISTEN", 0),
                connection("::1", 8080, "::", 0, "LISTEN", 0),
            ],
        }
        # Everything but the process list, byte for byte: key order, types
        # ("percent":25, not 25.0) and the compact form.
        head = json.dumps(expected, separators=(",", ":"), ensure_ascii=False)[:-1]
        self.assertEqual(first.body.decode()[:len(head) + 1], head + ",", first.body)
        processes = json.loads(first.body)["processes"]
        self.assertEqual(sorted(processes, key=lambda p: p["pid"]), sorted([
            {"pid": 1, "name": "fixture-init"},
            {"pid": listener.pid, "name": "vesk-listener"},
            {"pid": client.pid, "name": "vesk-client"},
            {"pid": idle.pid, "name": "abcdefghijklmnopq"},
        ], key=lambda p: p["pid"]))
        self.assertTrue(all(list(p) == ["pid", "name"] for p in processes))
        self.assertEqual([l for l in agent.loop_lines() if "Recovered" in l or "Error" in l
                          or "timed out" in l], [])

    def test_a_memory_file_that_does_not_parse_costs_that_cycle_only(self):
        self.write("proc/stat", STAT_BEFORE)
        self.write("proc/1/mountinfo", "")
        self.write("proc/net/tcp", TCP_HEADER)
        self.write("proc/net/udp", TCP_HEADER)
        memory = self.readings("meminfo", [MEMINFO, MEMINFO_BAD, MEMINFO_OTHER])
        server = self.server()
        agent = self.agent(server)
        # The fourth read belongs to the fourth cycle, so the third has ended.
        self.assertTrue(memory.wait_for(4, 15 + 5 * harness.PERF_MS / 1000))
        reqs = wait_for_reports(server, 2, 10)
        self.assertEqual(agent.stop(), 0)
        mem = [json.loads(r.body)["mem_usage"] for r in reqs]
        # Cycle 1 and cycle 3 reported; cycle 2 did not.
        self.assertEqual(mem[:2], [MEM_TEXT, "12.5%"])
        lines = agent.loop_lines()
        recovered = [l for l in lines if l.startswith("⚠️ Recovered from panic in agent loop: ")]
        self.assertEqual(len(recovered), 1, lines)
        self.assertEqual([l for l in lines if "Recovered" in l], recovered)
        self.assertEqual(lines[-1], "Stopping agent loop...")

    def test_the_dry_run_tool_prints_the_same_figures_and_exits_cleanly(self):
        self.write("proc/stat", STAT_BEFORE)
        self.write("proc/meminfo", MEMINFO)
        self.write("proc/1/mountinfo", "")
        self.write("proc/net/tcp", TCP_HEADER)
        self.write("proc/net/udp", TCP_HEADER)
        tool = os.path.join(harness.BUILD_DIR, "vesk-snapshot")
        env = dict(os.environ, HOST_PROC=self.proc)
        # Exits through the same quick path as the agent, leak check included
        # in sanitizer builds.
        out = subprocess.run([tool, "--interval-ms", "0"], env=env, capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stderr, b"")
        self.assertTrue(out.stdout.endswith(b"}\n"), out.stdout)
        doc = json.loads(out.stdout)
        self.assertEqual((doc["cpu_usage"], doc["mem_usage"], doc["disk_usage"], doc["connections"]),
                         ("0.0%", MEM_TEXT, None, None))
        self.assertEqual(doc["hostname"], os.uname().nodename)


if __name__ == "__main__":
    unittest.main()
