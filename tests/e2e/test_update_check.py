"""The periodic update check of the short-interval build: what it asks for,
which answers end it silently, what it logs otherwise, and when it goes
through a forward proxy."""

import json
import shutil
import socket
import tempfile
import threading
import time
import unittest

import harness
from harness import closed_port, Agent, Response, Server

PERIOD = harness.UPDATE_MS / 1000.0
CURRENT = "1.0.1"
UPDATE_PREFIXES = ("Checking for updates", "Update check failed", "New version available",
                   "Download failed")


def version_body(version, **extra):
    return json.dumps({"version": version, **extra}).encode()


def update_lines(agent):
    return [line for line in agent.log_lines() if line.startswith(UPDATE_PREFIXES)]


def wait_for_checks(agent, count, timeout):
    """Waits until `count` checks have begun; returns the update lines."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = update_lines(agent)
        if sum(line.startswith("Checking for updates") for line in lines) >= count:
            return lines
        time.sleep(0.05)
    return update_lines(agent)



class ConnectProxy:
    """A forward proxy for https: takes CONNECT requests, records their
    targets and tunnels every one of them to `upstream_port` on loopback."""

    def __init__(self, upstream_port):
        self.targets = []
        self._upstream = upstream_port
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._open = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._tunnel, args=(conn,), daemon=True).start()

    def _tunnel(self, client):
        self._open.append(client)
        client.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            chunk = client.recv(4096)
            if not chunk:
                client.close()
                return
            head += chunk
        method, target, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
        self.targets.append(f"{method} {target}")
        if method != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            client.close()
            return
        upstream = socket.create_connection(("127.0.0.1", self._upstream), timeout=30)
        self._open.append(upstream)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pipe(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)

    def close(self):
        self._stop.set()
        for s in [self._sock, *self._open]:
            try:
                s.close()
            except OSError:
                pass


class Scenario:
    """One agent against its own server; the version answer comes from
    `version_handler`, reports are accepted."""

    def __init__(self, version_handler, report_path="/api/report", userinfo="", extra_env=None):
        def handler(req):
            if req.method == "POST":
                return Response(200)
            return version_handler(req)

        self.server = Server(handler)
        self.report_url = self.server.url(report_path, userinfo=userinfo)
        self.started = time.monotonic()
        self.agent = Agent([self.report_url], extra_env=extra_env)

    def gets(self):
        return [r for r in self.server.requests if r.method == "GET"]

    def close(self):
        self.agent.kill()
        self.server.close()


class UpdateCheckTest(unittest.TestCase):
    def run_scenarios(self, scenarios, checks):
        """Waits until every scenario's agent has begun `checks` checks and
        returns each one's update lines before that last check began."""
        results = {}
        try:
            for name, sc in scenarios.items():
                lines = wait_for_checks(sc.agent, checks, timeout=checks * PERIOD + 20)
                self.assertGreaterEqual(
                    sum(l.startswith("Checking") for l in lines), checks, f"{name}: {lines}")
                last = max(i for i, l in enumerate(lines) if l.startswith("Checking"))
                results[name] = lines[:last]
        finally:
            for sc in scenarios.values():
                sc.close()
        return results

    def test_answers_that_end_the_check_silently(self):
        doc = version_body("9.9.9", url_linux="")
        scenarios = {
            "204": Scenario(lambda req: Response(204)),
            "304": Scenario(lambda req: Response(304)),
            "500 with a document": Scenario(lambda req: Response(500, body=doc)),
            "equal version": Scenario(lambda req: Response(200, body=version_body(CURRENT))),
            "version as a number": Scenario(lambda req: Response(200, body=b'{"version":2}')),
            "not JSON": Scenario(lambda req: Response(200, body=b"<html>")),
            # The connection ends 20 bytes into a body announced as 100.
            "body cut short": Scenario(lambda req: Response(
                raw=b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"version":"9.9.9","u', close_after=True)),
        }
        results = self.run_scenarios(scenarios, checks=2)
        for name, sc in scenarios.items():
            want = f"Checking for updates at {sc.server.url('/api/version')}..."
            self.assertEqual(results[name], [want], name)
            gets = sc.gets()
            self.assertGreaterEqual(len(gets), 1, name)
            self.assertEqual(gets[0].target, "/api/version", name)
            self.assertEqual(gets[0].header("User-Agent"), harness.expected_user_agent(harness.AGENT), name)
            # No check at start: the first one falls a whole period after it.
            self.assertGreater(gets[0].arrived - sc.started, PERIOD * 0.75, name)

    def test_checks_keep_to_the_grid(self):
        sc = Scenario(lambda req: Response(204))
        try:
            deadline = time.monotonic() + 3 * PERIOD + 20
            while len(sc.gets()) < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            gets = sc.gets()
            self.assertGreaterEqual(len(gets), 3)
            for a, b in zip(gets, gets[1:3]):
                self.assertAlmostEqual(b.arrived - a.arrived, PERIOD, delta=PERIOD * 0.4)
        finally:
            sc.close()

    def test_a_different_version_is_installed(self):
        def redirect(req):
            if req.target == "/api/version":
                return Response(302, headers=[("Location", "/v2/current")])
            return Response(200, body=version_body("2.0.0", url_linux="") + b"\ntrailing text")

        scenarios = {
            "redirected": Scenario(redirect),
            "no version key": Scenario(lambda req: Response(200, body=b'{"URL_WINDOWS":"w"}')),
            "folded keys": Scenario(lambda req: Response(200, body=b'{"VER\\u017fION":"1.0.0"}')),
            "collect path": Scenario(lambda req: Response(200, body=b"null"), report_path="/collect"),
            # Valid JSON that a double or a strict UTF-16 reading would refuse.
            "huge number": Scenario(lambda req: Response(200, body=b'{"version":"2.0","size":1e400}')),
            "lone surrogate": Scenario(lambda req: Response(200, body=b'{"version":"12\\ud800x"}')),
            # A byte that is not UTF-8 is U+FFFD, not a refusal.
            "Latin-1 note": Scenario(lambda req: Response(200, body=b'{"notes":"caf\xe9","version":"2.0"}')),
        }
        results = self.run_scenarios(scenarios, checks=2)
        offered = {"redirected": "2.0.0", "no version key": "", "folded keys": "1.0.0",
                   "collect path": "", "huge number": "2.0", "lone surrogate": "12\ufffdx",
                   "Latin-1 note": "2.0"}
        for name, sc in scenarios.items():
            lines = results[name]
            self.assertEqual(len(lines), 3, f"{name}: {lines}")
            self.assertTrue(lines[0].startswith("Checking for updates at "), name)
            self.assertEqual(
                lines[1], f"New version available: {offered[name]} (Current: {CURRENT}). Updating...")
            self.assertTrue(lines[2].startswith("Download failed: "), f"{name}: {lines[2]}")
        self.assertEqual([r.target for r in scenarios["redirected"].gets()[:2]],
                         ["/api/version", "/v2/current"])
        # Sent as written: the dot segments are the server's to resolve.
        self.assertEqual(scenarios["collect path"].gets()[0].target, "/collect/../version")

    def test_a_failed_request_is_logged_with_the_password_hidden(self):
        url = f"http://agent:secret@127.0.0.1:{closed_port()}/api/report"
        agent = Agent([url])
        try:
            lines = wait_for_checks(agent, 2, timeout=2 * PERIOD + 20)
        finally:
            agent.kill()
        shown = url.replace("secret", "***").replace("/api/report", "/api/version")
        self.assertEqual(lines[0], f"Checking for updates at {shown}...")
        self.assertTrue(lines[1].startswith(f'Update check failed: Get "{shown}": '), lines[1])
        self.assertNotIn("secret", agent.stderr())

    def test_the_tenth_redirect_answer_fails_the_check(self):
        count = iter(range(1, 1000))
        sc = Scenario(lambda req: Response(302, headers=[("Location", f"/hop{next(count)}")]))
        try:
            line = sc.agent.wait_for_log(r"^Update check failed", timeout=PERIOD + 20)
            gets = sc.gets()
        finally:
            sc.close()
        self.assertIsNotNone(line)
        self.assertTrue(line.startswith('Update check failed: Get "http://127.0.0.1:'), line)
        self.assertTrue(line.endswith(": stopped after 10 redirects"), line)
        # The next check is a period away, so these are the first check's.
        self.assertEqual(len(gets), 10)

    def test_proxy_from_the_environment_unless_no_proxy_names_the_host(self):
        # A forward proxy that answers for updates.test itself; that name does
        # not resolve, so a direct request fails.
        proxy = Server(lambda req: Response(200, body=version_body("3.0.0", url_linux=""))
                       if req.method == "GET" else Response(502))
        proxy_url = f"http://127.0.0.1:{proxy.port}"
        through = Agent(["http://updates.test/api/report"], extra_env={"HTTP_PROXY": proxy_url})
        direct = Agent(["http://updates.test/direct/api/report"],
                       extra_env={"http_proxy": proxy_url, "no_proxy": "other.test, UPDATES.test"})
        try:
            via_proxy = wait_for_checks(through, 2, timeout=2 * PERIOD + 20)
            not_via_proxy = wait_for_checks(direct, 2, timeout=2 * PERIOD + 20)
            # Both look up updates.test (the reports go direct): never through
            # the machine's resolver.
            resolvers = {harness.resolver_of(through), harness.resolver_of(direct)}
        finally:
            through.kill()
            direct.kill()
            proxy.close()
        self.assertEqual(via_proxy[:2], [
            "Checking for updates at http://updates.test/api/version...",
            f"New version available: 3.0.0 (Current: {CURRENT}). Updating...",
        ])
        self.assertTrue(via_proxy[2].startswith("Download failed: "), via_proxy)
        self.assertEqual(not_via_proxy[0],
                         "Checking for updates at http://updates.test/direct/api/version...")
        self.assertTrue(not_via_proxy[1].startswith(
            'Update check failed: Get "http://updates.test/direct/api/version": '), not_via_proxy)
        # Only the update requests of the first agent came through the proxy:
        # reports are never sent through it, and NO_PROXY kept the second away.
        targets = [r.target for r in proxy.requests]
        self.assertGreaterEqual(len(targets), 1)
        self.assertEqual(set(targets), {"http://updates.test/api/version"})
        self.assertEqual(resolvers, {"nameserver 127.0.0.1\n"})

    def test_https_goes_through_a_tunnel_of_the_https_proxy(self):
        directory = tempfile.mkdtemp(prefix="vesk-update-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        ca, cert, key = harness.make_ca_and_server_cert(directory, names=("updates.test",), ips=())
        server = Server(lambda req: Response(200, body=version_body("4.0.0", url_linux="")),
                        tls_context=harness.tls_server_context(cert, key))
        tunnel = ConnectProxy(server.port)
        # An http proxy that would answer for itself: https must not use it.
        http_proxy = Server(lambda req: Response(200, body=version_body("5.0.0")))
        agent = Agent(["https://updates.test/api/report"],
                      extra_env={"SSL_CERT_FILE": ca, "https_proxy": f"127.0.0.1:{tunnel.port}",
                                 "HTTP_PROXY": f"http://127.0.0.1:{http_proxy.port}"})
        try:
            lines = wait_for_checks(agent, 2, timeout=2 * PERIOD + 20)
        finally:
            agent.kill()
            tunnel.close()
            server.close()
            http_proxy.close()
        self.assertEqual(lines[:2], [
            "Checking for updates at https://updates.test/api/version...",
            f"New version available: 4.0.0 (Current: {CURRENT}). Updating...",
        ])
        self.assertIn("CONNECT updates.test:443", tunnel.targets)
        self.assertEqual({r.target for r in server.requests}, {"/api/version"})
        self.assertEqual(http_proxy.requests, [])


if __name__ == "__main__":
    unittest.main()
