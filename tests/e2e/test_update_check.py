"""The periodic update check of the short-interval build: what it asks for,
which answers end it silently, what it logs otherwise, and when it goes
through a forward proxy."""

import json
import socket
import time
import unittest

import harness
from harness import Agent, Response, Server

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


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
        }
        results = self.run_scenarios(scenarios, checks=2)
        for name, sc in scenarios.items():
            want = f"Checking for updates at {sc.server.url('/api/version')}..."
            self.assertEqual(results[name], [want], name)
            gets = sc.gets()
            self.assertGreaterEqual(len(gets), 1, name)
            self.assertEqual(gets[0].target, "/api/version", name)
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
        }
        results = self.run_scenarios(scenarios, checks=2)
        offered = {"redirected": "2.0.0", "no version key": "", "folded keys": "1.0.0",
                   "collect path": ""}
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

if __name__ == "__main__":
    unittest.main()
