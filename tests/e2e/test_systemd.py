"""The package under a running systemd: this machine's own Debian booted in a
container (systemd-nspawn over an overlay of / with a tmpfs upper layer, so
nothing on the machine changes), the real package installed with dpkg, and
the service run, stopped, crashed, self-updated and removed through the real
systemctl under the unit's hardening.

The container shares the machine's network, so the report receiver and the
update server are the harness's servers on 127.0.0.1. The package is the one
cpack makes from this build, with its executable swapped for a build of the
same version that trusts the test key and checks for updates every few
seconds."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Response, Server

CI = os.environ.get("CI") == "true"
VERSION = os.environ.get("VESK_VERSION", "1.0.1")
NEXT_VERSION = os.environ.get("VESK_SYSTEMD_NEXT_VERSION", "")
AGENT = os.environ.get("VESK_AGENT_SYSTEMD", "")
AGENT_NEXT = os.environ.get("VESK_AGENT_SYSTEMD_NEXT", "")
UPDATE_S = int(os.environ.get("VESK_SYSTEMD_UPDATE_MS", "3000")) / 1000
PERIOD_S = 15  # the report period the package ships with
BOOT_LIMIT_S = 60
UNIT = "orvik-agent"
EXE = "/opt/orvik-agent/orvik-agent"
ENV_FILE = "/etc/default/orvik-agent"
STAGE = "/srv/vesk-e2e"  # /tmp inside is a fresh tmpfs: files go here
# Inside the container, commands see a plain environment, not the test's.
INSIDE_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
              "DEBIAN_FRONTEND": "noninteractive", "SYSTEMD_PAGER": ""}
LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def sanitized_build():
    return bool(os.environ.get("VESK_SANITIZE"))


def have_overlay():
    with open("/proc/filesystems") as f:
        return any(line.split()[-1] == "overlay" for line in f if line.strip())


def missing_requirements():
    """What this machine lacks for booting the container, as words for a skip."""
    missing = []
    if os.geteuid() != 0:
        missing.append("root")
    if not have_overlay() and shutil.which("modprobe"):
        run(["modprobe", "overlay"])
    if not have_overlay():
        missing.append("overlayfs in the kernel")
    for tool, package in [("systemd-nspawn", "systemd-container"), ("nsenter", "util-linux"),
                          ("cpack", "cmake"), ("dpkg-deb", "dpkg"), ("strip", "binutils")]:
        if not shutil.which(tool):
            missing.append(f"{tool} ({package})")
    if not os.path.exists("/lib/systemd/systemd"):
        missing.append("systemd installed on this machine")
    if not (AGENT and AGENT_NEXT and NEXT_VERSION and harness.BUILD_DIR and harness.KEY_DIR):
        missing.append("the build's test settings (run through ctest)")
    return missing


class BootError(AssertionError):
    pass


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def namespace_pids(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return line.split()[1:]
    except OSError:
        pass
    return []


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


class Container:
    """The machine's root under an overlay whose changes live in a tmpfs,
    booted with systemd-nspawn. `close` always takes it all down again."""

    def __init__(self, name):
        self.name = name
        self.top = tempfile.mkdtemp(prefix="vesk-nspawn-")
        self.root = os.path.join(self.top, "root")
        self.console = os.path.join(self.top, "console")  # in the tmpfs, gone with it
        self.proc = None
        self.init = None
        self._mounts = []

    def prepare(self):
        for cmd in (["mount", "-t", "tmpfs", "tmpfs", self.top],
                    ["mount", "-t", "overlay", "overlay", "-o",
                     f"lowerdir=/,upperdir={self.top}/up,workdir={self.top}/work", self.root]):
            if cmd[-1] == self.root:
                for d in ("up", "work", "root"):
                    os.mkdir(os.path.join(self.top, d))
            out = run(cmd, timeout=30)
            if out.returncode != 0:
                raise BootError(f"{' '.join(cmd[:4])} failed: {out.stderr.strip()}")
            self._mounts.insert(0, cmd[-1])
        # The machine's own enabled services and timers stay off: sharing the
        # machine's network, they would take its ports or reach out from it.
        etc = "/etc/systemd/system"
        masked = {"systemd-timesyncd.service"}
        for d in os.listdir(etc):
            if d.endswith(".wants") and os.path.isdir(os.path.join(etc, d)):
                masked.update(os.listdir(os.path.join(etc, d)))
        for unit in masked:
            link = os.path.join(self.root, etc.lstrip("/"), unit)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink("/dev/null", link)
        os.makedirs(self.path(STAGE))

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def boot(self, limit=BOOT_LIMIT_S, init_args=()):
        """Boots and waits until systemd calls the system running; a boot that
        takes longer than `limit` seconds is a BootError."""
        self.prepare()
        with open(self.console, "wb") as console:
            self.proc = subprocess.Popen(
                ["systemd-nspawn", "--quiet", "--keep-unit", "--register=no", "-D", self.root,
                 "-M", self.name, "--console=read-only",
                 # As on a host: the unit, not the container, decides whether
                 # the agent may load its BPF iterators.
                 "--capability=CAP_BPF,CAP_PERFMON", "--system-call-filter=bpf",
                 "-b", "--", "systemd.firstboot=off",
                 *init_args],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                start_new_session=True)
        deadline = time.monotonic() + limit
        state = "no init yet"
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BootError(f"systemd-nspawn ended with status {self.proc.returncode} while "
                                f"booting:\n{self.console_tail()}")
            if self.init is None:
                for pid in descendants(self.proc.pid):
                    ns = namespace_pids(pid)
                    if len(ns) == 2 and ns[1] == "1":
                        self.init = pid
            if self.init is not None:
                out = self.run("systemctl", "is-system-running", timeout=10, check=False)
                state = out.stdout.strip() or out.stderr.strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.25)
        raise BootError(f"the container did not finish booting within {limit} s (last state: "
                        f"{state}):\n{self.console_tail()}")

    def console_tail(self, lines=20):
        try:
            with open(self.console, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return ""
        text = re.sub(r"\x1b\[[0-9;]*m", "", text)
        return "\n".join(text.splitlines()[-lines:])

    def run(self, *cmd, timeout=60, check=True):
        out = run(["nsenter", "-t", str(self.init), "-a", *cmd], timeout=timeout, env=INSIDE_ENV)
        if check and out.returncode != 0:
            raise AssertionError(f"{' '.join(cmd)} in the container: status {out.returncode}\n"
                                 f"{out.stdout}{out.stderr}")
        return out

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            if self.init is not None:
                try:
                    self.run("systemctl", "poweroff", "--no-block", timeout=15, check=False)
                except subprocess.TimeoutExpired:
                    pass
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                # Killing the namespace's init ends every process in it.
                for pid in (self.init, self.proc.pid):
                    if pid is None:
                        continue
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    try:
                        self.proc.wait(10)
                        break
                    except subprocess.TimeoutExpired:
                        pass
        for path in self._mounts:
            if run(["umount", path], timeout=30).returncode != 0:
                run(["umount", "-l", path], timeout=30)
        self._mounts = []
        shutil.rmtree(self.top, ignore_errors=True)


class ContainerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if sanitized_build():
            raise unittest.SkipTest("the service is checked on the plain build only")
        missing = missing_requirements()
        if missing:
            message = "booting the container needs " + ", ".join(missing)
            if CI:
                raise AssertionError(message + " (CI=true: this test must run)")
            raise unittest.SkipTest(message)
        # A stop from outside (ctest, Ctrl-C) still takes the container down.
        cls._old_handlers = {s: signal.signal(s, cls._interrupted) for s in
                             (signal.SIGINT, signal.SIGTERM)}
        cls.addClassCleanup(lambda: [signal.signal(s, h) for s, h in cls._old_handlers.items()])

    @staticmethod
    def _interrupted(sig, frame):
        raise SystemExit(f"interrupted by signal {sig}")

    @classmethod
    def container(cls, suffix):
        box = Container(f"vesk-e2e-{os.getpid()}-{suffix}")
        cls.addClassCleanup(box.close)
        return box


class Boot(ContainerTest):
    def test_a_boot_that_does_not_finish_fails_clearly_and_is_taken_down(self):
        # The emergency target never reaches "running".
        box = Container(f"vesk-e2e-{os.getpid()}-stuck")
        self.addCleanup(box.close)
        started = time.monotonic()
        with self.assertRaises(BootError) as caught:
            box.boot(limit=8, init_args=["systemd.unit=emergency.target"])
        self.assertLess(time.monotonic() - started, 8 + 5)
        self.assertIn("did not finish booting within 8 s", str(caught.exception))
        box.close()
        self.assertIsNotNone(box.proc.poll(), "systemd-nspawn still runs")
        self.assertFalse(os.path.exists(f"/proc/{box.init}"), "the container's init still runs")
        self.assertFalse(mounted(box.root) or mounted(box.top), "a mount is left")
        self.assertFalse(os.path.exists(box.top))


class PackageUnderSystemd(ContainerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="vesk-systemd-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.deb = cls.package()
        cls.next_build = cls.stripped(AGENT_NEXT, "next")
        signed = os.path.join(cls.tmp, "next.signed")
        out = run([os.path.join(harness.SOURCE_DIR, "tools", "sign-release"),
                   os.path.join(harness.KEY_DIR, "private.pem"), cls.next_build, signed])
        if out.returncode != 0:
            raise AssertionError("sign-release failed: " + out.stderr)
        with open(signed, "rb") as f:
            cls.release = f.read()

        # The receiver that is down: a bound port that never listens, so that
        # nothing else takes it while the test runs.
        cls.down = socket.socket()
        cls.down.bind(("127.0.0.1", 0))
        cls.addClassCleanup(cls.down.close)
        cls.offer = VERSION
        cls.server = Server(cls.handler)
        cls.addClassCleanup(cls.server.close)

        cls.box = cls.container("life")
        cls.box.boot()
        shutil.copy2(cls.deb, cls.box.path(STAGE))
        # Until the test points it at its receiver, the service reports to the
        # one that is down, never to the built-in host.
        dropin = cls.box.path(f"/etc/systemd/system/{UNIT}.service.d")
        os.makedirs(dropin)
        with open(os.path.join(dropin, "test-receiver.conf"), "w") as f:
            f.write("[Service]\nEnvironment=VESK_REPORT_URL=http://127.0.0.1:%d/api/report\n"
                    % cls.down.getsockname()[1])

    @classmethod
    def handler(cls, req):
        if req.target == "/api/version":
            doc = {"version": cls.offer, "url_linux": cls.server.url("/download")}
            return Response(200, body=json.dumps(doc).encode())
        if req.target == "/download":
            return Response(200, body=cls.release)
        return Response(200)

    @classmethod
    def stripped(cls, exe, name):
        # As cpack strips the packaged executable.
        out_path = os.path.join(cls.tmp, name)
        shutil.copy2(exe, out_path)
        out = run(["strip", out_path])
        if out.returncode != 0:
            raise AssertionError("strip failed: " + out.stderr)
        return out_path

    @classmethod
    def package(cls):
        """The package cpack makes from this build, its executable swapped for
        the test build of the same version."""
        out = run(["cpack", "-G", "DEB", "--config", os.path.join(harness.BUILD_DIR, "CPackConfig.cmake"),
                   "-B", os.path.join(cls.tmp, "cpack")])
        debs = [f for f in os.listdir(os.path.join(cls.tmp, "cpack")) if f.endswith(".deb")]
        if out.returncode != 0 or len(debs) != 1:
            raise AssertionError("cpack failed:\n" + out.stdout + out.stderr)
        tree = os.path.join(cls.tmp, "tree")
        out = run(["dpkg-deb", "-R", os.path.join(cls.tmp, "cpack", debs[0]), tree])
        if out.returncode != 0:
            raise AssertionError("dpkg-deb -R failed: " + out.stderr)
        shutil.copy2(cls.stripped(AGENT, "agent"), os.path.join(tree, EXE.lstrip("/")))
        sums = os.path.join(tree, "DEBIAN", "md5sums")
        if os.path.exists(sums):
            files = sorted(os.path.relpath(os.path.join(d, f), tree)
                           for d, _, fs in os.walk(tree) for f in fs
                           if os.path.relpath(d, tree).split(os.sep)[0] != "DEBIAN")
            listing = run(["md5sum", *files], cwd=tree)
            with open(sums, "w") as f:
                f.write(listing.stdout)
        deb = os.path.join(cls.tmp, debs[0])
        out = run(["dpkg-deb", "--root-owner-group", "-b", tree, deb])
        if out.returncode != 0:
            raise AssertionError("dpkg-deb -b failed: " + out.stderr)
        return deb

    # Inside the container.

    def sh(self, *cmd, check=True):
        return self.box.run(*cmd, check=check)

    def show(self, *props, unit=UNIT):
        out = self.sh("systemctl", "show", "-p", ",".join(props), unit)
        return dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)

    def journal(self):
        """The unit's journal: (pid, monotonic seconds, message without the
        agent's time prefix) for the agent's lines and systemd's about it."""
        out = self.sh("journalctl", "-u", UNIT, "-o", "json", "--no-pager")
        entries = []
        for line in out.stdout.splitlines():
            e = json.loads(line)
            msg = e.get("MESSAGE", "")
            if isinstance(msg, list):
                msg = bytes(msg).decode("utf-8", "replace")
            entries.append((int(e.get("_PID", 0)), int(e["__MONOTONIC_TIMESTAMP"]) / 1e6,
                            LOG_PREFIX.sub("", msg)))
        return entries

    def journal_tail(self, count=15):
        return "\n".join(f"{t:.3f} [{p}] {m}" for p, t, m in self.journal()[-count:])

    def lines(self, pid, prefix):
        return [(t, m) for p, t, m in self.journal() if p == pid and m.startswith(prefix)]

    def wait_for(self, what, limit, probe, interval=0.5, what_else=None):
        deadline = time.monotonic() + limit
        while True:
            value = probe()
            if value or time.monotonic() >= deadline:
                break
            time.sleep(interval)
        if not value:
            self.fail(f"{what}: not within {limit:.0f} s\n{what_else() if what_else else ''}\n"
                      f"journal:\n{self.journal_tail(30)}")
        return value

    def seconds(self, span):
        out = self.sh("systemd-analyze", "timespan", span).stdout
        return int(re.search(r"μs: (\d+)", out).group(1)) / 1e6

    def main_pid(self):
        return int(self.show("MainPID")["MainPID"])

    def wait_for_new_main(self, what, old, limit):
        def probe():
            s = self.show("ActiveState", "MainPID")
            pid = int(s["MainPID"])
            return s["ActiveState"] == "active" and pid not in (0, old) and pid
        return self.wait_for(what, limit, probe, interval=0.2)

    def reports(self):
        return [r for r in list(self.server.requests) if r.target == "/api/report"]

    # The life of the package, in order: each step starts from the last one's state.

    def test_package_life(self):
        self.check_install()
        self.check_security_score()
        listener = self.start_listener()
        self.check_receiver_down()
        self.check_reports(listener)
        self.check_stop()
        self.check_crash_restart()
        self.check_self_update()
        self.check_remove_and_purge()

    def check_install(self):
        self.sh("dpkg", "-i", STAGE + "/" + os.path.basename(self.deb))
        self.assertEqual(self.sh("systemctl", "is-enabled", UNIT, check=False).stdout.strip(), "enabled")
        self.assertEqual(self.sh("systemctl", "is-active", UNIT, check=False).stdout.strip(), "active")

    def check_security_score(self):
        out = self.sh("systemd-analyze", "security", "--no-pager", UNIT)
        m = re.search(r"Overall exposure level for orvik-agent\.service: ([0-9.]+)", out.stdout)
        self.assertIsNotNone(m, out.stdout + out.stderr)
        print(f"systemd-analyze security {UNIT}: {m.group(1)}")
        self.assertLessEqual(float(m.group(1)), 3.0)

    def start_listener(self):
        # Named so that it is found among the processes.
        os.symlink("/usr/bin/python3", self.box.path(STAGE + "/vesk-listen"))
        self.sh("systemd-run", "--quiet", "--uid=nobody", "--unit=vesk-listener", STAGE + "/vesk-listen",
                "-c", "import socket, time\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\n"
                      "s.listen()\ntime.sleep(600)")
        pid = self.wait_for("the listener's pid", 10,
                            lambda: int(self.show("MainPID", unit="vesk-listener")["MainPID"]))
        # Descriptors 1 and 2 are its journal streams; 3 is the listening socket.
        self.wait_for("the listener's socket", 10,
                      lambda: self.sh("test", "-e", f"/proc/{pid}/fd/3", check=False).returncode == 0)
        return pid

    def check_receiver_down(self):
        # Started by dpkg -i: one failed send per 15 s cycle, the service up.
        pid = self.main_pid()
        started = int(self.show("ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"]) / 1e6
        errors = self.wait_for("two failed sends to the receiver that is down", 2 * PERIOD_S + 10,
                               lambda: (e := self.lines(pid, "Error sending report")) and len(e) >= 2 and e)
        times = [t - started for t, _ in errors]
        self.assertAlmostEqual(times[0], PERIOD_S, delta=2, msg=errors)
        self.assertAlmostEqual(times[1], 2 * PERIOD_S, delta=2, msg=errors)
        self.assertEqual(len(errors), 2, errors)
        state = self.show("ActiveState", "NRestarts", "MainPID")
        self.assertEqual(state, {"ActiveState": "active", "NRestarts": "0", "MainPID": str(pid)})
        # systemctl status names the failure.
        failed = re.compile(r'^report \d\d:\d\d:\d\d failed \(2 in a row\): Post "http://127\.0\.0\.1:%d/api/report": '
                            % self.down.getsockname()[1])
        seen = []
        self.wait_for("the failure in systemctl status", 5,
                      lambda: seen.append(self.show("StatusText")["StatusText"]) or failed.match(seen[-1]),
                      what_else=lambda: f"StatusText: {seen[-1:]}")

    def check_reports(self, listener):
        # The settings file is root's alone: the URL there carries a password.
        mode = self.sh("stat", "-c", "%a %U", ENV_FILE).stdout.split()
        self.assertEqual(mode, ["600", "root"])
        with open(self.box.path(ENV_FILE), "a") as f:
            f.write(f"VESK_REPORT_URL={self.server.url('/api/report', userinfo='agent:s3cret@')}\n")
        self.sh("systemctl", "restart", UNIT)
        pid = self.main_pid()
        self.wait_for("two reports", 2 * PERIOD_S + 10, lambda: len(self.reports()) >= 2)
        # Another user sees the agent's command line without the password.
        args = self.sh("runuser", "-u", "nobody", "--", "ps", "-o", "args=", "-p", str(pid)).stdout
        self.assertIn(self.server.url("/api/report", userinfo="agent:***@"), args)
        self.assertNotIn("s3cret", args)
        self.assertNotEqual(self.sh("runuser", "-u", "nobody", "--", "cat", ENV_FILE, check=False).returncode, 0)
        delivered = re.compile(r"^report \d\d:\d\d:\d\d delivered, [\d.]+ (kB|MB), \d+\.\d\d s; [\d,]+ "
                               r"connections; " + re.escape(VERSION) + " kept$")
        seen = []
        self.wait_for("the delivered report in systemctl status", 5,
                      lambda: seen.append(self.show("StatusText")["StatusText"]) or delivered.match(seen[-1]),
                      what_else=lambda: f"StatusText: {seen[-1:]}")
        reports = self.reports()
        self.assertAlmostEqual(reports[1].arrived - reports[0].arrived, PERIOD_S, delta=1.5)
        for r in reports[:2]:
            doc = json.loads(r.body)
            listening = [c for c in doc["connections"] if c.get("pid") == listener]
            self.assertTrue(listening, f"no connection of the listener (pid {listener}) in "
                                       f"{doc['connections']}")
            self.assertEqual(listening[0]["status"], "LISTEN", listening)
            self.assertIn({"pid": listener, "name": "vesk-listen"}, doc["processes"])
        self.assertEqual(self.lines(pid, "Error sending report"), [])
        # The shipped unit lets the agent load its iterators; the listener's
        # owner above came from them. A kernel without them is named.
        route = [m for _, m in self.lines(pid, "Connections: ")]
        if route != ["Connections: bpf iterators"] and not CI and route and "kernel" in route[0]:
            print(f"this kernel gives no iterators: {route}")
        else:
            self.assertEqual(route, ["Connections: bpf iterators"], self.journal_tail())

    def service_processes(self):
        group = self.show("ControlGroup")["ControlGroup"]
        procs = self.sh("sh", "-c", f"for p in $(cat /sys/fs/cgroup{group}/cgroup.procs); do "
                        "echo $p $(tr '\\0' ' ' </proc/$p/cmdline); done", check=False)
        return procs.stdout.strip()

    def check_stop(self):
        pid = self.main_pid()
        self.sh("systemctl", "stop", "--no-block", UNIT)
        # The stop itself takes a moment; one that waits out its time limit
        # names what kept the service's group alive.
        def stopped():
            return self.show("ActiveState")["ActiveState"] not in ("active", "deactivating")
        deadline = time.monotonic() + 15
        while not stopped() and time.monotonic() < deadline:
            time.sleep(0.2)
        if not stopped():
            self.fail(f"the stop did not finish within 15 s; in the service's group: "
                      f"{self.service_processes()!r}; journal:\n{self.journal_tail()}")
        state = self.show("ActiveState", "ExecMainPID", "ExecMainCode", "ExecMainStatus", "Result")
        self.assertEqual(state, {"ActiveState": "inactive", "ExecMainPID": str(pid), "ExecMainCode": "1",
                                 "ExecMainStatus": "0", "Result": "success"}, self.journal_tail(25))
        self.assertTrue(self.lines(pid, "Stopping agent loop..."), self.journal()[-10:])

    def check_crash_restart(self):
        self.sh("systemctl", "start", UNIT)
        pid = self.main_pid()
        before = self.show("NRestarts", "RestartUSec")
        restart_s = self.seconds(before["RestartUSec"])
        killed = time.monotonic()
        self.sh("kill", "-9", str(pid))
        new = self.wait_for_new_main("a new main process after kill -9", pid, restart_s + 15)
        self.assertGreaterEqual(time.monotonic() - killed, restart_s - 0.5)
        state = self.show("ActiveState", "NRestarts", "ExecMainPID")
        self.assertEqual(state, {"ActiveState": "active", "NRestarts": str(int(before["NRestarts"]) + 1),
                                 "ExecMainPID": str(new)})

    def check_self_update(self):
        pid = self.main_pid()
        before = self.show("NRestarts", "RestartUSec")
        self.assertEqual(before["NRestarts"], "1")  # the crash's, so that a cleared counter shows
        version_checks = len([r for r in self.server.requests if r.target == "/api/version"])
        self.assertGreater(version_checks, 0)
        type(self).offer = NEXT_VERSION
        applied = self.wait_for("the update applied", UPDATE_S + 15,
                                lambda: self.lines(pid, "Update applied. Restarting service..."))
        new = self.wait_for_new_main("the updated main process", pid, 10)
        state = self.show("ActiveState", "NRestarts", "ExecMainStartTimestampMonotonic")
        # The real systemctl restarted it: a requested restart clears the
        # counter that an automatic one (Restart=) would count up, and it came
        # sooner than RestartSec would have.
        self.assertEqual((state["ActiveState"], state["NRestarts"]), ("active", "0"),
                         self.journal_tail())
        self.assertLess(int(state["ExecMainStartTimestampMonotonic"]) / 1e6 - applied[0][0],
                        self.seconds(before["RestartUSec"]))
        with open(self.next_build, "rb") as f:
            self.assertTrue(self.exe_bytes(new) == f.read(), "the running executable is not the new build")
        # The new agent stays up over its next two checks.
        self.wait_for("two update checks of the new agent", 2 * UPDATE_S + 10,
                      lambda: len(self.lines(new, "Checking for updates at ")) >= 2)
        self.assertEqual(self.show("ActiveState", "NRestarts", "MainPID"),
                         {"ActiveState": "active", "NRestarts": "0", "MainPID": str(new)})
        self.assertEqual(self.lines(new, "New version available"), [])
        bad = [m for _, _, m in self.journal()
               if "SIGSYS" in m or "status=31/SYS" in m or "Operation not permitted" in m]
        self.assertEqual(bad, [])

    def exe_bytes(self, pid):
        out = subprocess.run(["nsenter", "-t", str(self.box.init), "-a", "cat", f"/proc/{pid}/exe"],
                             capture_output=True, timeout=60, env=INSIDE_ENV)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def check_remove_and_purge(self):
        pid = self.main_pid()
        self.sh("dpkg", "-r", UNIT)
        self.assertEqual(self.show("ActiveState", "LoadState"),
                         {"ActiveState": "inactive", "LoadState": "not-found"}, self.journal_tail(30))
        self.assertNotEqual(self.sh("kill", "-0", str(pid), check=False).returncode, 0,
                            "the agent still runs after dpkg -r")
        for gone in ("/opt/orvik-agent", f"/lib/systemd/system/{UNIT}.service"):
            self.assertFalse(os.path.lexists(self.box.path(gone)), gone)
        self.assertTrue(os.path.exists(self.box.path(ENV_FILE)))
        self.sh("dpkg", "--purge", UNIT)
        for gone in (ENV_FILE, f"/etc/systemd/system/multi-user.target.wants/{UNIT}.service"):
            self.assertFalse(os.path.lexists(self.box.path(gone)), gone)
        self.assertNotEqual(self.sh("dpkg", "-s", UNIT, check=False).returncode, 0)


if __name__ == "__main__":
    unittest.main()
