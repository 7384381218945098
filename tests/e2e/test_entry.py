"""The entry point: URL choice, the banner as the only standard output, the
password kept out of sight, and an orderly stop on SIGINT and SIGTERM."""

import os
import re
import signal
import socket
import time
import unittest

import harness
from harness import closed_port, is_version_request, reports, wait_for_reports, Agent, Response, Server

BANNER = "Starting Vesk Agent (Linux/Mac)...\nTarget: {}\n"






def default_url():
    cache = os.path.join(harness.BUILD_DIR, "CMakeCache.txt")
    if harness.BUILD_DIR and os.path.exists(cache):
        with open(cache) as f:
            m = re.search(r"^VESK_DEFAULT_SERVER_URL:STRING=(.*)$", f.read(), re.M)
            if m:
                return m.group(1)
    return None


class Entry(unittest.TestCase):
    def setUp(self):
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()

    def server(self, response, first=None):
        def handler(r):
            if is_version_request(r):
                return Response(404)
            return first if first is not None and len(reports(s)) == 1 else response
        s = Server(handler)
        self.cleanups.append(s.close)
        return s

    def agent(self, args, **kw):
        a = Agent(args, **kw)
        self.cleanups.append(a.kill)
        return a

    def test_url_choice_banner_and_masked_password(self):
        server = self.server(Response(204))
        spare = self.server(Response(204))
        secret_url = server.url(userinfo="u:secret@")
        shown_url = server.url(userinfo="u:***@")
        refused = f"http://u:secret@127.0.0.1:{closed_port()}/api/report"
        # (arguments, URL the banner shows, the error line each cycle: None for
        # none, ... for whatever the name lookup of the default host gives)
        cases = [
            ([secret_url, spare.url()], shown_url, None),
            (["--help"], "--help", 'Error sending report: Post "--help": unsupported protocol scheme ""'),
            ([""], "", 'Error sending report: Post "": unsupported protocol scheme ""'),
            ([refused], refused.replace(":secret@", ":***@"), None),
            ([], default_url(), ...),
        ]
        agents = [(self.agent(args), args, shown, error) for args, shown, error in cases]
        wait_for_reports(server, 2, 15)
        # Each agent that must fail has failed once before it is stopped.
        for agent, args, _, error in agents:
            if isinstance(error, str) or args[:1] == [refused]:
                agent.wait_for_log("^Error sending report", 15)
        hostname = os.uname().nodename
        for agent, args, shown, error in agents:
            with self.subTest(args=args):
                # Other users see the command line: the password is hidden in
                # place, everything else stays byte for byte.
                with open(f"/proc/{agent.pid}/cmdline", "rb") as f:
                    cmdline = f.read().split(b"\0")
                given = [a.encode() for a in args]
                if b"secret" in b"".join(given):
                    self.assertEqual([a for a in cmdline[1:] if a],
                                     [a.replace(b":secret@", b":***@") for a in given if a])
                    self.assertNotIn(b"secret", b"\0".join(cmdline))
                else:
                    self.assertEqual(cmdline[-1 - len(given):-1], given)
                if not args:  # the built-in URL's host is looked up, never off this machine
                    agent.wait_for_log("^🚀", 15)
                    self.assertEqual(harness.resolver_of(agent), "nameserver 127.0.0.1\n")
                self.assertEqual(agent.stop(signal.SIGINT), 0)
                out = agent.stdout()
                if shown is None:  # a build whose default URL this test cannot know
                    self.assertRegex(out, r"\AStarting Vesk Agent \(Linux/Mac\)\.\.\.\nTarget: [^\n]*\n\Z")
                    continue
                self.assertEqual(out, BANNER.format(shown))
                lines = agent.loop_lines()
                self.assertEqual(lines[0], f"🚀 Agent Running on {hostname}, Target: {shown}")
                self.assertEqual(lines[-1], "Stopping agent loop...")
                self.assertNotIn("secret", "\n".join(agent.loop_lines()) + out)
                errors = [l for l in lines if l.startswith("Error sending report")]
                if error is ...:
                    pass
                elif error is not None:
                    self.assertGreaterEqual(len(errors), 1)
                    self.assertEqual(errors, [error] * len(errors))
                elif args and args[0] == refused:
                    self.assertGreaterEqual(len(errors), 1)
                    self.assertTrue(errors[0].startswith(f'Error sending report: Post "{shown}": '), errors[0])
                else:
                    self.assertEqual(errors, [])
        # Only the first argument counts.
        self.assertGreaterEqual(len(reports(server)), 2)
        self.assertEqual(reports(spare), [])

    def test_a_self_test_variable_in_the_environment_changes_nothing(self):
        # Only the program name selects the self-test; an operator's
        # environment file can hold anything.
        for value in ("1", "0"):
            with self.subTest(value):
                server = self.server(Response(204))
                agent = self.agent([server.url()], extra_env={"VESK_SELF_TEST": value})
                got = wait_for_reports(server, 1, 10)
                self.assertEqual(agent.stop(), 0)
                self.assertGreaterEqual(len(got), 1, agent.stderr())
                self.assertTrue(agent.stdout().startswith("Starting Vesk Agent (Linux/Mac)...\n"), agent.stdout())
                self.assertTrue(agent.log_lines()[0].startswith("🚀 Agent Running on "), agent.stderr())

    def test_sigint_between_ticks_stops_at_once(self):
        server = self.server(Response(204))
        agent = self.agent([server.url()])
        reqs = wait_for_reports(server, 1, 15)
        self.assertEqual(len(reqs), 1)
        # Answered: the cycle ends with it and the loop waits for the next tick.
        self.assertTrue(reqs[0].answered.wait(15))
        sent = time.monotonic()
        agent.signal(signal.SIGINT)
        self.assertEqual(agent.wait(15), 0)
        self.assertLess(time.monotonic() - sent, harness.PERF_MS / 1000 + 0.5)
        self.assertEqual(len(reports(server)), 1)
        self.assertEqual(agent.loop_lines()[-1], "Stopping agent loop...")
        self.assertEqual([l for l in agent.loop_lines() if l.startswith("Error")], [])

    def test_sigterm_during_a_post_lets_it_finish_and_more_signals_change_nothing(self):
        server = self.server(Response(204), first=Response(204, delay=2.0))
        agent = self.agent([server.url()])
        reqs = wait_for_reports(server, 1, 15)
        self.assertEqual(len(reqs), 1)
        sent = time.monotonic()
        agent.signal(signal.SIGTERM)
        agent.signal(signal.SIGINT)
        agent.signal(signal.SIGTERM)
        # All three came while the answer was still held back.
        self.assertFalse(reqs[0].answered.is_set())
        self.assertEqual(agent.wait(15), 0)
        # The exchange ran to its answer, two seconds after the request.
        self.assertGreater(time.monotonic() - sent, 1.6)
        lines = agent.loop_lines()
        self.assertEqual(lines[-1], "Stopping agent loop...")
        self.assertEqual([l for l in lines if l.startswith("Error")], [])
        # The tick that fell due during the slow cycle may win the draw
        # against the stop once, never more: the next one is a period away.
        self.assertIn(len(reports(server)), (1, 2))

    def test_runs_with_standard_output_or_error_closed(self):
        for fd in (1, 2):
            with self.subTest(closed=fd):
                server = self.server(Response(200, body=b"ok"))
                agent = self.agent([server.url()], closed_fds=(fd,))
                self.assertEqual(len(wait_for_reports(server, 2, 15)), 2)
                # The agent put /dev/null in the gap, so no socket took its place.
                self.assertEqual(os.readlink(f"/proc/{agent.pid}/fd/{fd}"), "/dev/null")
                self.assertEqual(agent.stop(signal.SIGINT), 0)
                if fd == 1:
                    self.assertEqual(agent.loop_lines()[-1], "Stopping agent loop...")
                    self.assertEqual([l for l in agent.loop_lines() if l.startswith("Error")], [])
                else:
                    self.assertEqual(agent.stdout(), BANNER.format(server.url()))


if __name__ == "__main__":
    unittest.main()
