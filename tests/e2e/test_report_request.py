"""What reaches the reporting server: the request's exact form, credentials,
redirects, and answers that must not be logged."""

import base64
import json
import shutil
import tempfile
import time
import unittest

import harness
from harness import is_version_request, reports, wait_for_reports, Agent, Response, Server

REPORT_FIELDS = {"host", "user-agent", "content-length", "content-type", "accept-encoding"}





def answering(handler):
    return lambda r: Response(404) if is_version_request(r) else handler(r)


class Case(unittest.TestCase):
    def setUp(self):
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()

    def server(self, handler):
        s = Server(answering(handler))
        self.cleanups.append(s.close)
        return s

    def agent(self, *args, **kw):
        a = Agent(args, **kw)
        self.cleanups.append(a.kill)
        return a

    def stop(self, agent):
        self.assertEqual(agent.stop(), 0)

    def assertQuiet(self, agent):
        """Nothing about the reports was logged between start and stop."""
        lines = agent.loop_lines()
        self.assertTrue(lines[0].startswith("🚀 Agent Running on "), lines)
        self.assertEqual(lines[-1], "Stopping agent loop...")
        self.assertEqual([l for l in lines if l.startswith(("Error sending report", "⚠️"))], [])


class ReportRequest(Case):
    def test_request_has_exactly_the_report_form(self):
        server = self.server(lambda r: Response(204))
        url = server.url("/api/report?site=a%41&x=1")
        started = time.monotonic()
        agent = self.agent(url)
        reqs = wait_for_reports(server, 2, 15)
        self.stop(agent)
        self.assertEqual(len(reqs), 2)
        # No report at start: the first one waits for the first tick.
        self.assertGreater(reqs[0].arrived - started, 0.8 * harness.PERF_MS / 1000)
        for r in reqs:
            self.assertEqual(r.raw_head.split(b"\r\n")[0], b"POST /api/report?site=a%41&x=1 HTTP/1.1")
            names = [n.lower() for n, _ in r.headers]
            self.assertEqual(sorted(names), sorted(REPORT_FIELDS), r.raw_head)
            self.assertEqual(r.header("Host"), f"127.0.0.1:{server.port}")
            self.assertEqual(r.header("User-Agent"), harness.expected_user_agent(harness.AGENT))
            self.assertEqual(r.header("Content-Type"), "application/json")
            self.assertEqual(r.header("Accept-Encoding"), "gzip")
            self.assertEqual(int(r.header("Content-Length")), len(r.body))
            self.assertTrue(r.raw_head.endswith(b"\r\n\r\n"))
            self.assertFalse(r.body.endswith(b"\n"))
            self.assertIsInstance(json.loads(r.body), dict)
        # An answer without a body leaves the connection to the next report.
        self.assertEqual({r.connection for r in reqs}, {reqs[0].connection})
        self.assertQuiet(agent)

    def test_answers_are_not_logged_and_a_body_ends_its_connection(self):
        answers = [Response(404, body=b"not here"), Response(500, body=b"broken"), Response(200, body=b"x" * 100000)]
        server = self.server(lambda r: answers[min(len(reports(server)), 3) - 1])
        agent = self.agent(server.url())
        reqs = wait_for_reports(server, 3, 18)
        self.stop(agent)
        self.assertEqual(len(reqs), 3)
        self.assertEqual(len({r.connection for r in reqs}), 3)
        self.assertQuiet(agent)

    def test_basic_credentials_from_the_url(self):
        server = self.server(lambda r: Response(204))
        agent = self.agent(server.url(userinfo="us%40er:p%3Ass%20w@"))
        reqs = wait_for_reports(server, 1, 15)
        self.stop(agent)
        self.assertEqual(len(reqs), 1)
        expected = "Basic " + base64.b64encode(b"us@er:p:ss w").decode()
        self.assertEqual(reqs[0].header("Authorization"), expected)
        self.assertNotIn("p%3Ass", "\n".join(agent.loop_lines()) + agent.stdout())


class Redirects(Case):
    def test_308_to_the_same_server_repeats_the_post_with_credentials(self):
        for location in ("/moved", "http://127.0.0.1:{port}/moved"):
            with self.subTest(location=location):
                server = self.server(lambda r: Response(204) if r.target == "/moved" else
                                     Response(308, headers=[("Location", location.format(port=server.port))]))
                agent = self.agent(server.url(userinfo="u:pw@"))
                reqs = wait_for_reports(server, 2, 15)
                self.stop(agent)
                self.assertEqual([(r.method, r.target) for r in reqs[:2]],
                                 [("POST", "/api/report"), ("POST", "/moved")])
                first, second = reqs[0], reqs[1]
                self.assertEqual(second.body, first.body)
                self.assertEqual(int(second.header("Content-Length")), len(first.body))
                self.assertEqual(second.header("Authorization"), first.header("Authorization"))
                self.assertIsNotNone(first.header("Authorization"))
                self.assertEqual(second.header("Referer"), server.url())
                self.assertQuiet(agent)

    def test_redirect_to_another_server_keeps_no_password(self):
        # (status, method and body that reach the other server)
        for status, method, keeps_body in ((307, "POST", True), (302, "GET", False)):
            with self.subTest(status=status):
                other = self.server(lambda r: Response(204))
                first = self.server(lambda r: Response(status, headers=[("Location", other.url("/there"))]))
                agent = self.agent(first.url(userinfo="u:pw@"))
                reqs = wait_for_reports(other, 1, 15)
                self.stop(agent)
                self.assertGreaterEqual(len(reqs), 1)
                r = reqs[0]
                self.assertEqual((r.method, r.target), (method, "/there"))
                self.assertIsNone(r.header("Authorization"))
                self.assertEqual(r.header("Referer"), first.url())
                if keeps_body:
                    self.assertEqual(r.body, reports(first)[0].body)
                else:
                    self.assertEqual(r.body, b"")
                    self.assertIsNone(r.header("Content-Length"))
                    self.assertIsNone(r.header("Content-Type"))
                self.assertQuiet(agent)

    def test_a_change_of_scheme_alone_drops_the_password(self):
        directory = tempfile.mkdtemp(prefix="vesk-scheme-")
        self.addCleanup(shutil.rmtree, directory, True)
        ca, cert, key = harness.make_ca_and_server_cert(directory)
        # One port that speaks both https and plain http.
        for start, then in (("https", "http"), ("http", "https")):
            with self.subTest(start=start):
                server = Server(lambda r: Response(404) if is_version_request(r) else
                                Response(204) if r.target == "/moved" else
                                Response(307, headers=[("Location", server.url("/moved", scheme=then))]),
                                tls_context=harness.tls_server_context(cert, key), plain_too=True)
                self.cleanups.append(server.close)
                agent = self.agent(server.url(scheme=start, userinfo="u:pw@"), extra_env={"SSL_CERT_FILE": ca})
                reqs = wait_for_reports(server, 2, 15)
                self.stop(agent)
                self.assertGreaterEqual(len(reqs), 2)
                first, second = reqs[0], reqs[1]
                self.assertEqual((first.target, first.tls), ("/api/report", start == "https"))
                self.assertEqual((second.target, second.tls), ("/moved", then == "https"))
                self.assertEqual(first.header("Authorization"), "Basic " + base64.b64encode(b"u:pw").decode())
                self.assertIsNone(second.header("Authorization"))
                self.assertEqual(second.body, first.body)
                self.assertQuiet(agent)

    def test_redirect_loop_stops_after_ten_requests_each_cycle(self):
        server = self.server(lambda r: Response(302, headers=[("Location", "/api/report")]))
        url = server.url(userinfo="u:pw@")
        agent = self.agent(url)
        self.assertIsNotNone(agent.wait_for_log("Error sending report", 15))
        second = time.monotonic() + 15
        while time.monotonic() < second and sum("Error sending" in l for l in agent.loop_lines()) < 2:
            time.sleep(0.05)
        self.stop(agent)
        errors = [l for l in agent.loop_lines() if "Error sending" in l]
        self.assertGreaterEqual(len(errors), 2)
        shown = url.replace(":pw@", ":***@")
        for line in errors:
            self.assertEqual(line, f'Error sending report: Post "{shown}": stopped after 10 redirects')
        self.assertEqual(len(reports(server)), 10 * len(errors))


if __name__ == "__main__":
    unittest.main()
