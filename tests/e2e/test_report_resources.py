"""Many cycles of failed and unread exchanges leave the agent's descriptors
where they were. (Memory is held to account in the transport's unit tests,
where the collectors' threads do not blur the figure.)"""

import os
import socket
import time
import unittest

import harness
from harness import closed_port, is_version_request, Agent, Response, Server




def report_cycles(server):
    # Redirected requests go to /again; each cycle starts at the report path.
    return [r for r in list(server.requests) if r.target == "/api/report"]


def close_wait_sockets(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "08" and fields[9] in inodes:  # 08: CLOSE_WAIT
                count += 1
    return count


class Resources(unittest.TestCase):
    def test_descriptors_stay_flat_over_twenty_cycles(self):
        refused = closed_port()
        kinds = [
            Response(action="close"),                                                  # no answer
            Response(200, body=b"x" * (1 << 20)),                                      # big unread body
            Response(307, headers=[("Location", f"http://127.0.0.1:{refused}/")]),     # refused hop
            Response(308, headers=[("Location", "/again")]),                           # redirect loop
            Response(raw=b"HTTP/1.1 200 OK\r\nContent-Le", close_after=True),          # cut header
        ]

        def handler(r):
            if is_version_request(r):
                return Response(404)
            if r.target == "/again":
                return Response(308, headers=[("Location", "/again")])
            return kinds[(len(report_cycles(server)) - 1) % len(kinds)]

        server = Server(handler)
        agent = Agent([server.url()])
        try:
            samples = {}
            deadline = time.monotonic() + 35
            while len(report_cycles(server)) < 21 and time.monotonic() < deadline:
                n = len(report_cycles(server))
                if n in (6, 20) and n not in samples:
                    time.sleep(0.3)  # let that cycle end
                    samples[n] = harness.count_open_fds(agent.pid)
                time.sleep(0.05)
            self.assertEqual(sorted(samples), [6, 20])
            fds_early, fds_late = samples[6], samples[20]
            # The update task may hold one connection of its own at either moment.
            self.assertLessEqual(fds_late, fds_early + 1)
            # No dead connection waits in the report client's cache once the
            # 21st cycle (the server closes without an answer) has ended: by
            # then 17 of the 21 cycles have failed, each logged once.
            def errors():
                return [l for l in agent.loop_lines() if l.startswith("Error sending report: ")]
            deadline = time.monotonic() + 5
            while len(errors()) < 17 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(len(errors()), 17)
            self.assertEqual(close_wait_sockets(agent.pid), 0)
            self.assertEqual(agent.stop(), 0)
        finally:
            agent.kill()
            server.close()


if __name__ == "__main__":
    unittest.main()
