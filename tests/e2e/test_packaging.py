"""The Debian package and the service unit: what the package holds, that the
unit parses and keeps every feature of the agent, and a whole package life
(install, self-update, upgrade, remove, purge) run by the real dpkg against a
scratch root with a recording stand-in for systemctl."""

import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness

UNIT = os.path.join(harness.SOURCE_DIR, "packaging", "orvik-agent.service")
EXE = "opt/orvik-agent/orvik-agent"
UNIT_PATH = "lib/systemd/system/orvik-agent.service"
ROLLBACK_UNIT = os.path.join(harness.SOURCE_DIR, "packaging", "orvik-agent-rollback.service")
ROLLBACK_UNIT_PATH = "lib/systemd/system/orvik-agent-rollback.service"
ENV_FILE = "etc/default/orvik-agent"

# Records its arguments and keeps "enabled" as a link, as systemctl would.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$VESK_SYSTEMCTL_LOG"
wants="$DPKG_ROOT/etc/systemd/system/multi-user.target.wants"
case "$*" in
  enable*) mkdir -p "$wants" && ln -sf /lib/systemd/system/orvik-agent.service "$wants/" ;;
  *is-enabled*) [ -L "$wants/orvik-agent.service" ] || exit 1 ;;
esac
exit 0
"""


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)


def unit_settings(text):
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")):
            key, _, value = line.partition("=")
            settings.setdefault(key, []).append(value)
    return settings


def sanitized_build():
    try:
        with open(os.path.join(harness.BUILD_DIR, "CMakeCache.txt")) as f:
            return re.search(r"^VESK_SANITIZE:\w+=.+$", f.read(), re.M) is not None
    except OSError:
        return False


@unittest.skipUnless(harness.BUILD_DIR and shutil.which("cpack") and shutil.which("dpkg-deb"),
                     "needs the configured build directory, cpack and dpkg-deb")
@unittest.skipIf(sanitized_build(), "the package is checked on the plain build only")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vesk-pkg-")
        out = run(["cpack", "-G", "DEB", "--config",
                   os.path.join(harness.BUILD_DIR, "CPackConfig.cmake"), "-B", cls.tmp])
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        if out.returncode != 0 or len(debs) != 1:
            raise AssertionError("cpack failed:\n" + out.stdout + out.stderr)
        cls.deb = os.path.join(cls.tmp, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields_and_dependencies(self):
        self.assertEqual(self.field("Package"), "orvik-agent")
        self.assertEqual(self.field("Version"), "1.0.1")
        self.assertTrue(self.field("Description"))
        self.assertTrue(self.field("Maintainer"))
        depends = self.field("Depends")
        # Every shared library the executable needs must come with the package.
        needed = run(["readelf", "-d", os.path.join(harness.BUILD_DIR, "orvik-agent")]).stdout
        for soname, package in [("libcurl.so.4", "libcurl4"), ("libcrypto.so.3", "libssl3"),
                                ("libssl.so.3", "libssl3"), ("libstdc++.so.6", "libstdc++6")]:
            if soname in needed:
                self.assertRegex(depends, r"(^|, )%s\b" % re.escape(package), soname)

    def test_files_and_maintainer_scripts(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        modes = {}
        for line in listing.splitlines():
            parts = line.split()
            modes[parts[-1].removeprefix("./").rstrip("/")] = parts[0]
        self.assertEqual(modes.get(EXE), "-rwxr-xr-x")
        self.assertEqual(modes.get(UNIT_PATH), "-rw-r--r--")
        self.assertEqual(modes.get(ROLLBACK_UNIT_PATH), "-rw-r--r--")
        # The rollback runs nothing from the directory self-updates write.
        self.assertEqual(modes.get("usr/lib/orvik-agent/rollback"), "-rwxr-xr-x")
        # The report URL there may carry a password.
        self.assertEqual(modes.get(ENV_FILE), "-rw-------")
        self.assertEqual(modes.get("usr/sbin/orvik-agent-snapshot"), "-rwxr-xr-x")
        # Nothing else lives in the executable's directory: self-update owns it.
        self.assertEqual([p for p in modes if p.startswith("opt/orvik-agent/")], [EXE])

        control = os.path.join(self.tmp, "control")
        run(["dpkg-deb", "-e", self.deb, control]).check_returncode()
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/" + ENV_FILE])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR, script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)

    def test_the_installed_dry_run_prints_a_report_and_sends_nothing(self):
        tree = os.path.join(self.tmp, "dry-run")
        run(["dpkg-deb", "-x", self.deb, tree]).check_returncode()
        # No network in its namespace: whatever it did, nothing could leave.
        cmd = [os.path.join(tree, "usr/sbin/orvik-agent-snapshot"), "--interval-ms", "0"]
        if os.geteuid() == 0 and shutil.which("unshare"):
            cmd = ["unshare", "--net", *cmd]
        out = run(cmd)
        self.assertEqual(out.returncode, 0, out.stderr)
        doc = json.loads(out.stdout)
        self.assertEqual(set(doc), {"hostname", "ip", "timestamp", "cpu_usage", "mem_usage", "disk_usage",
                                    "connections", "processes"})
        self.assertTrue(doc["processes"])

    def test_package_life_with_self_update(self):
        root = os.path.join(self.tmp, "root")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "run/systemd/system", "bin"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        fake = os.path.join(root, "bin", "systemctl")
        with open(fake, "w") as f:
            f.write(FAKE_SYSTEMCTL)
        os.chmod(fake, 0o755)
        log = os.path.join(self.tmp, "systemctl.log")
        env = dict(os.environ, PATH=os.path.join(root, "bin") + ":" + os.environ["PATH"],
                   VESK_SYSTEMCTL_LOG=log)

        def dpkg(*args):
            out = run(["dpkg", "--root=" + root, "--log=" + os.path.join(self.tmp, "dpkg.log"),
                       "--force-script-chrootless", "--force-depends", "--force-not-root",
                       "--force-confold", *args], env=env)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

        def calls():
            if not os.path.exists(log):
                return []
            with open(log) as f:
                lines = f.read().splitlines()
            os.remove(log)
            return lines

        def path(rel):
            return os.path.join(root, rel)

        def read(rel):
            with open(path(rel), "rb") as f:
                return f.read()

        dpkg("-i", self.deb)
        self.assertEqual(calls(), ["daemon-reload", "enable orvik-agent.service",
                                   "--quiet is-enabled orvik-agent.service",
                                   "restart orvik-agent.service"])
        packaged = read(EXE)
        self.assertEqual(stat.S_IMODE(os.stat(path(EXE)).st_mode), 0o755)

        # The operator sets the URL; a self-update replaces the executable and
        # leaves the new file of a failed later attempt beside it.
        with open(path(ENV_FILE), "a") as f:
            f.write("VESK_REPORT_URL=https://reports.example.test/api/report\n")
        os.rename(path(EXE), path(EXE + ".old"))
        with open(path(EXE), "wb") as f:
            f.write(b"self-updated build")
        os.chmod(path(EXE), 0o755)
        with open(path(EXE + ".new"), "wb") as f:
            f.write(b"half a down")

        # An upgrade: stopped before unpacking, the packaged executable runs
        # again afterwards, and the operator's settings stay, made root's
        # alone where an older package left them readable.
        os.chmod(path(ENV_FILE), 0o644)
        dpkg("-i", self.deb)
        self.assertEqual(stat.S_IMODE(os.stat(path(ENV_FILE)).st_mode), 0o600)
        self.assertEqual(calls(), ["stop orvik-agent.service", "daemon-reload",
                                   "--quiet is-enabled orvik-agent.service",
                                   "restart orvik-agent.service"])
        self.assertEqual(read(EXE), packaged)
        self.assertEqual(stat.S_IMODE(os.stat(path(EXE)).st_mode), 0o755)
        self.assertIn(b"VESK_REPORT_URL=https://reports.example.test", read(ENV_FILE))
        os.remove(path(EXE + ".old"))

        # An operator's disable survives an upgrade.
        os.remove(path("etc/systemd/system/multi-user.target.wants/orvik-agent.service"))
        dpkg("-i", self.deb)
        self.assertNotIn("restart orvik-agent.service", calls())

        dpkg("-r", "orvik-agent")
        self.assertEqual(calls(), ["stop orvik-agent.service", "daemon-reload"])
        self.assertFalse(os.path.exists(path("opt/orvik-agent")))
        self.assertFalse(os.path.exists(path(UNIT_PATH)))
        self.assertTrue(os.path.exists(path(ENV_FILE)))

        dpkg("--purge", "orvik-agent")
        self.assertFalse(os.path.exists(path(ENV_FILE)))


@unittest.skipUnless(harness.SOURCE_DIR, "needs VESK_SOURCE_DIR")
class ServiceUnit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(UNIT) as f:
            cls.text = f.read()
        cls.settings = unit_settings(cls.text)

    def test_settings_that_keep_the_agent_working(self):
        s = self.settings
        # An unset $VAR gives no argument; ${VAR} would give an empty URL.
        self.assertEqual(s["ExecStart"], ["/" + EXE + " $VESK_REPORT_URL"])
        self.assertEqual(s["EnvironmentFile"], ["-/" + ENV_FILE])
        self.assertEqual(s["Restart"], ["always"])
        # Readiness and the watchdog come from the agent; a start limit hands
        # a build that keeps failing to the rollback.
        self.assertEqual(s["Type"], ["notify"])
        self.assertEqual(s["OnFailure"], ["orvik-agent-rollback.service"])
        self.assertIn("WatchdogSec", s)
        self.assertIn("StartLimitBurst", s)
        self.assertNotIn("User", s)  # systemctl restart needs root
        caps = " ".join(s["CapabilityBoundingSet"]).split()
        self.assertEqual(sorted(caps), ["CAP_BPF", "CAP_DAC_READ_SEARCH", "CAP_PERFMON", "CAP_SYS_PTRACE"])
        self.assertIn("/opt/orvik-agent", " ".join(s["ReadWritePaths"]).split())
        broken = [
            ("PrivateDevices", "hides /dev/mapper"),
            ("ProcSubset", "hides the CPU, memory and socket tables"),
            ("PrivateNetwork", "hides the sockets"),
            ("PrivateUsers", "hides process owners"),
        ]
        for key, why in broken:
            self.assertNotIn(key, s, why)
        self.assertIn(s["ProtectHome"], [["read-only"]], "other values hide /home's figures")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_capabilities_read_every_process_descriptors(self):
        # Socket owners come from other processes' descriptor links: a root
        # process and another user's process, read with the unit's bounding
        # set and with each capability of it missing.
        # CAP_BPF and CAP_PERFMON load the socket iterators; the walk of
        # /proc that these links are for needs the others.
        caps = [c.removeprefix("CAP_").lower()
                for c in " ".join(self.settings["CapabilityBoundingSet"]).split()
                if c not in ("CAP_BPF", "CAP_PERFMON")]
        holders = [subprocess.Popen(pre + ["sleep", "30"], stdin=subprocess.PIPE)
                   for pre in ([], ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])]
        try:
            def readable(cap_set, pid):
                bounding = ",".join(["-all"] + ["+" + c for c in cap_set])
                return run(["setpriv", "--inh-caps=-all", "--bounding-set=" + bounding,
                            "readlink", "/proc/%d/fd/0" % pid]).returncode == 0

            for holder in holders:
                self.assertTrue(readable(caps, holder.pid), caps)
            for missing in caps:
                fewer = [c for c in caps if c != missing]
                self.assertFalse(all(readable(fewer, h.pid) for h in holders), missing)
        finally:
            for holder in holders:
                holder.kill()
                holder.wait()

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_unit_verifies_clean(self):
        with tempfile.TemporaryDirectory() as tmp:
            # verify insists on the executable; point it at the build.
            exe = os.path.join(harness.BUILD_DIR or os.path.dirname(harness.AGENT_RELEASE),
                               "orvik-agent")
            unit = os.path.join(tmp, "orvik-agent.service")
            # And the helper at the package's path at the source's copy.
            helper = os.path.join(harness.SOURCE_DIR, "packaging", "rollback")
            with open(unit, "w") as f:
                f.write(self.text.replace("/" + EXE + " ", exe + " ")
                        .replace("/usr/lib/orvik-agent/rollback ", helper + " "))
            out = run(["systemd-analyze", "verify", "--man=no", unit], cwd=tmp)
            self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_exposure_score(self):
        for unit in (UNIT, ROLLBACK_UNIT):
            out = run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit],
                      cwd=os.path.dirname(unit))
            m = re.search(r"Overall exposure level for %s: ([0-9.]+)" % re.escape(os.path.basename(unit)),
                          out.stdout)
            self.assertIsNotNone(m, out.stdout + out.stderr)
            self.assertLessEqual(float(m.group(1)), 3.0, unit)


if __name__ == "__main__":
    unittest.main()
