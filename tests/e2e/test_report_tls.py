"""Reports over HTTPS: a certificate from a CA made for the test is trusted
through SSL_CERT_FILE; anything else is one error line per cycle."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Agent, Response, Server


def is_version_request(r):
    return "version" in r.target


def reports(server):
    return [r for r in list(server.requests) if not is_version_request(r)]


def self_signed(directory):
    key = os.path.join(directory, "self.key")
    cert = os.path.join(directory, "self.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
    return cert, key


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vesk-tls-")
        # Runs even when setUpClass fails part-way, unlike tearDownClass.
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        dirs = {name: os.path.join(cls.dir, name) for name in ("trusted", "other", "wrong_name")}
        for d in dirs.values():
            os.mkdir(d)
        cls.ca, cert, key = harness.make_ca_and_server_cert(dirs["trusted"])
        cls.good = (cert, key)
        cls.unknown_ca = harness.make_ca_and_server_cert(dirs["other"])[1:]
        # From a trusted CA, but for another name than the URL's.
        made = harness.make_ca_and_server_cert(dirs["wrong_name"], names=("elsewhere.test",), ips=())
        cls.wrong_name_ca, cls.wrong_name = made[0], made[1:]
        cls.self_signed = self_signed(cls.dir)

    def setUp(self):
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()

    def server(self, cert_key, alpn=None):
        ctx = harness.tls_server_context(*cert_key)
        if alpn:
            ctx.set_alpn_protocols(alpn)
        s = Server(lambda r: Response(404) if is_version_request(r) else Response(204), tls_context=ctx)
        self.cleanups.append(s.close)
        return s

    def agent(self, url, env, mounts=()):
        a = Agent([url], extra_env=env, mounts=mounts)
        self.cleanups.append(a.kill)
        return a

    def test_trusted_ca_delivers_over_http_1_1(self):
        # Offering h2 first: a client that accepted it could not speak to this server.
        server = self.server(self.good, alpn=["h2", "http/1.1"])
        agent = self.agent(server.url(), {"SSL_CERT_FILE": self.ca})
        deadline = time.monotonic() + 15
        while len(reports(server)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(agent.stop(), 0)
        reqs = reports(server)
        self.assertEqual(len(reqs), 2)
        for r in reqs:
            self.assertEqual(r.raw_head.split(b"\r\n")[0], b"POST /api/report HTTP/1.1")
            self.assertEqual(int(r.header("Content-Length")), len(r.body))
        self.assertEqual({r.connection for r in reqs}, {reqs[0].connection})
        self.assertEqual([l for l in agent.loop_lines() if l.startswith("Error")], [])

    def test_rejected_certificates_give_one_line_per_cycle(self):
        # (server certificate, trust setting, what the cause names)
        cases = [
            ("unknown CA", self.unknown_ca, {"SSL_CERT_FILE": self.ca}, "SSL certificate problem"),
            ("self-signed", self.self_signed, {"SSL_CERT_FILE": self.ca}, "SSL certificate problem"),
            ("wrong name", self.wrong_name, {"SSL_CERT_FILE": self.wrong_name_ca}, "SSL: no alternative certificate subject name"),
            # Empty means unset: the system store, which does not know the test CA.
            ("empty SSL_CERT_FILE", self.good, {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}, "SSL certificate problem"),
        ]
        running = []
        for name, cert_key, env, cause in cases:
            server = self.server(cert_key)
            running.append((name, server, self.agent(server.url(), env), cause))
        errors = lambda agent: [l for l in agent.loop_lines() if l.startswith("Error")]
        deadline = time.monotonic() + 30
        while any(len(errors(a)) < 2 for _, _, a, _ in running) and time.monotonic() < deadline:
            time.sleep(0.05)
        for name, server, agent, cause in running:
            with self.subTest(name):
                self.assertEqual(agent.stop(), 0)
                self.assertGreaterEqual(len(errors(agent)), 2)
                prefix = f'Error sending report: Post "{server.url()}": '
                for line in errors(agent):
                    self.assertTrue(line.startswith(prefix + cause), line)
                self.assertEqual(reports(server), [])

    @unittest.skipUnless(os.path.isdir("/etc/ssl/certs"), "no /etc/ssl/certs to stand in for")
    def test_either_variable_alone_replaces_the_system_store(self):
        # The agent's own mount namespace holds a system bundle of the test
        # CA alone, where every distribution's search looks first.
        system = os.path.join(self.dir, "system")
        empty = os.path.join(self.dir, "empty")
        for d in (system, empty):
            os.makedirs(d, exist_ok=True)
        shutil.copy(self.ca, os.path.join(system, "ca-certificates.crt"))
        # (trust setting, the cause of each error: None when delivered)
        cases = [
            ({}, None),
            ({"SSL_CERT_FILE": self.wrong_name_ca}, "SSL certificate problem"),
            ({"SSL_CERT_DIR": empty}, "SSL certificate problem"),
        ]
        running = []
        for env, cause in cases:
            server = self.server(self.good)
            running.append((env, server, self.agent(server.url(), env, [(system, "/etc/ssl/certs")]), cause))
        errors = lambda agent: [l for l in agent.loop_lines() if l.startswith("Error")]
        done = lambda server, agent, cause: len(reports(server) if cause is None else errors(agent)) >= 2
        deadline = time.monotonic() + 30
        while not all(done(s, a, c) for _, s, a, c in running) and time.monotonic() < deadline:
            time.sleep(0.05)
        for env, server, agent, cause in running:
            with self.subTest(env=env):
                self.assertEqual(agent.stop(), 0)
                if cause is None:
                    self.assertGreaterEqual(len(reports(server)), 2)
                    self.assertEqual(errors(agent), [])
                    continue
                self.assertGreaterEqual(len(errors(agent)), 2)
                for line in errors(agent):
                    self.assertTrue(line.startswith(f'Error sending report: Post "{server.url()}": {cause}'), line)
                self.assertEqual(reports(server), [])


if __name__ == "__main__":
    unittest.main()
