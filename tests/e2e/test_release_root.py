"""The fully static agent in a root that holds nothing but itself, /etc/hosts,
a CA bundle where another distribution keeps it, and the kernel's /proc and
/sys: it starts with an empty environment, finds the bundle and reports over
HTTPS. Needs root for chroot and the mounts."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import Agent, Server

STATIC = os.environ.get("VESK_AGENT_STATIC", "")
IN_CI = os.environ.get("CI") == "true"


def missing():
    if not STATIC:
        return "no static test build (sanitizer builds are dynamic)"
    if os.geteuid() != 0:
        return "needs root for chroot and bind mounts"
    if not shutil.which("chroot") or not shutil.which("mount"):
        return "needs chroot and mount"
    return None


@unittest.skipIf(missing() and not (IN_CI and STATIC), f"skipped: {missing()}")
class BareRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="vesk-root-certs-")
        cls.ca, cert, key = harness.make_ca_and_server_cert(cls.certs)
        cls.tls = harness.tls_server_context(cert, key)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def make_root(self, bundle_path):
        root = tempfile.mkdtemp(prefix="vesk-root-")
        self.addCleanup(shutil.rmtree, root, True)
        shutil.copy2(STATIC, os.path.join(root, "orvik-agent"))
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
        if bundle_path:
            target = os.path.join(root, bundle_path.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(self.ca, target)
        for fs in ("proc", "sys"):
            point = os.path.join(root, fs)
            os.mkdir(point)
            subprocess.run(["mount", "--bind", "/" + fs, point], check=True, timeout=30)
            # Cleanups run last-in first-out: unmounted before the tree is removed.
            self.addCleanup(subprocess.run, ["umount", "-l", point], timeout=30)
        return root

    def run_in(self, root, args=(), env=None):
        agent = Agent([root, "/orvik-agent", *args], env=env or {}, binary=shutil.which("chroot"))
        self.addCleanup(shutil.rmtree, agent.dir, True)
        self.addCleanup(agent.kill)
        return agent

    def test_reports_over_https_with_the_bundle_of_another_distribution(self):
        for bundle in ("/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"):
            with self.subTest(bundle):
                root = self.make_root(bundle)
                server = Server(tls_context=self.tls)
                self.addCleanup(server.close)
                agent = self.run_in(root, [server.url(scheme="https").replace("127.0.0.1", "localhost")])
                got = harness.wait_for_reports(server, 2, 15)
                self.assertGreaterEqual(len(got), 2, agent.stderr())
                self.assertEqual(agent.stop(), 0)
                self.assertNotIn("Error sending report", agent.stderr())
                self.assertTrue(got[0].body.startswith(b'{"hostname":'))

    def test_without_a_trust_store_https_fails_and_the_self_test_says_why(self):
        root = self.make_root(None)
        server = Server(tls_context=self.tls)
        self.addCleanup(server.close)
        agent = self.run_in(root, [server.url(scheme="https")])
        line = agent.wait_for_log("Error sending report", 15)
        self.assertEqual(agent.stop(), 0)
        self.assertIsNotNone(line, agent.stderr())
        self.assertIn("no trusted CA certificates", line)
        self.assertEqual(len(server.requests), 0)

        out = self.self_test(root, server.url("/api/version", scheme="https"))
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertTrue(out.stdout.startswith(b"version check: "), out.stdout)
        self.assertIn(b"no trusted CA certificates", out.stdout)

    def self_test(self, root, url):
        """The build in self-test mode, as an update starts it: by its program
        name, with the version URL as its one argument."""
        return subprocess.run(["orvik-agent-self-test", url], executable="/orvik-agent", env={},
                              preexec_fn=lambda: (os.chroot(root), os.chdir("/")),
                              capture_output=True, timeout=30)

    def test_the_self_test_passes_in_a_bare_root_over_http(self):
        # No trust store, no configuration: an http server needs neither.
        root = self.make_root(None)
        doc = b'{"version":"9.9.9","url_linux":"http://127.0.0.1:1/x"}'
        server = Server(lambda req: harness.Response(200, body=doc))
        self.addCleanup(server.close)
        out = self.self_test(root, server.url("/api/version"))
        self.assertEqual(out.returncode, 0, out.stdout)
        # Its own version, whatever the server offers.
        self.assertEqual(out.stdout, os.environ.get("VESK_VERSION", "1.0.1").encode() + b"\n")
        self.assertEqual([r.target for r in server.requests], ["/api/version"])


if __name__ == "__main__":
    unittest.main()
