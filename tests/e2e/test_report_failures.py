"""Reports that cannot be delivered: one clear "Error sending report" line
per cycle, or silence where the answer is simply not ours to judge; the loop
always goes on."""

import socket
import time
import unittest

from harness import REPORT_TIMEOUT_MS, closed_port, is_version_request, reports, Agent, Response, Server





def errors(agent):
    return [l for l in agent.loop_lines() if l.startswith("Error sending report: ")]


class Failures(unittest.TestCase):
    def setUp(self):
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()

    def server(self, handler):
        s = Server(lambda r: Response(404) if is_version_request(r) else handler(r))
        self.cleanups.append(s.close)
        return s

    def agent(self, *args):
        a = Agent(args)
        self.cleanups.append(a.kill)
        return a

    def test_a_stalling_server_costs_the_time_limit_and_one_line(self):
        server = self.server(lambda r: Response(action="stall"))
        url = server.url()
        agent = self.agent(url)
        limit = REPORT_TIMEOUT_MS / 1000
        line = agent.wait_for_log("Error sending report", 15 + limit)
        logged = time.monotonic()
        self.assertEqual(line, f'Error sending report: Post "{url}": context deadline exceeded '
                               "(Client.Timeout exceeded while awaiting headers)")
        first = reports(server)[0]
        self.assertGreater(logged - first.arrived, limit - 0.5)
        self.assertLess(logged - first.arrived, limit + 1.5)
        # The tick that fell due meanwhile starts the next cycle at once.
        deadline = time.monotonic() + 9
        while len(reports(server)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(reports(server)), 2)
        self.assertEqual(len(errors(agent)), 1)
        self.assertIsNone(agent.proc.poll())

    def test_each_failure_gives_one_exact_line_per_cycle(self):
        refused = closed_port()
        hangs_up = self.server(lambda r: Response(action="close"))
        cut_header = self.server(lambda r: Response(raw=b"HTTP/1.1 200 OK\r\nContent-Le", close_after=True))
        endless = self.server(lambda r: Response(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                 + b"4000\r\n" + b"x" * 0x4000 + b"\r\n" * 200))
        to_refused = self.server(lambda r: Response(307, headers=[("Location", f"http://127.0.0.1:{refused}/")]))
        # (URL, server or None, the cause after `Post "URL": `, or None for no line at all)
        cases = [
            (f"http://user:secret@127.0.0.1:{refused}/api/report", None,
             f"Failed to connect to 127.0.0.1 port {refused} after"),
            (hangs_up.url(userinfo="u:secret@"), hangs_up, "Empty reply from server"),
            (cut_header.url(), cut_header, "unexpected EOF in the answer's header"),
            (to_refused.url(), to_refused, f"Failed to connect to 127.0.0.1 port {refused} after"),
            (endless.url(), endless, None),
            ("ftp://127.0.0.1/api/report", None, 'unsupported protocol scheme "ftp"'),
            # A port that names no TCP port parses; the request fails.
            ("http://u:secret@127.0.0.1:99999/api/report", None, "port 99999 is out of range"),
        ]
        parse_cases = [
            ("http://[::1/api/report", "missing ']' in host"),
        ]
        agents = [(self.agent(url), url, server, cause) for url, server, cause in cases]
        parse_agents = [(self.agent(url), url, cause) for url, cause in parse_cases]
        # Two cycles each: two reports where nothing is logged, else two lines.
        def settled():
            return (all(len(reports(server) if cause is None else errors(agent)) >= 2
                        for agent, _, server, cause in agents)
                    and all(len(errors(agent)) >= 2 for agent, *_ in parse_agents))
        deadline = time.monotonic() + 30
        while not settled() and time.monotonic() < deadline:
            time.sleep(0.05)
        for agent, *_ in agents + parse_agents:
            self.assertEqual(agent.stop(), 0)

        for agent, url, server, cause in agents:
            with self.subTest(url=url):
                shown = url.replace(":secret@", ":***@")
                lines = errors(agent)
                if cause is None:
                    self.assertEqual(lines, [])
                    self.assertGreaterEqual(len(reports(server)), 2)
                    continue
                self.assertGreaterEqual(len(lines), 2)
                if server is not None:
                    self.assertEqual(len(lines), len(reports(server)))
                prefix = f'Error sending report: Post "{shown}": '
                for line in lines:
                    self.assertTrue(line.startswith(prefix + cause), line)
                    self.assertGreater(len(line), len(prefix))
                self.assertNotIn("secret", "\n".join(agent.loop_lines()) + agent.stdout())

        for agent, url, cause in parse_agents:
            with self.subTest(url=url):
                shown = url.replace(":secret@", ":***@")
                lines = errors(agent)
                self.assertGreaterEqual(len(lines), 2)
                for line in lines:
                    self.assertEqual(line, f'Error sending report: parse "{shown}": {cause}')
                self.assertNotIn("secret", "\n".join(agent.loop_lines()) + agent.stdout())


if __name__ == "__main__":
    unittest.main()
