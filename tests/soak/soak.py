#!/usr/bin/env python3
"""Soak: the agent's soak build (a report every 20 ms) runs thousands of
cycles against a loopback server that cycles through faults (down, slow,
500, redirect loop, reset, good), while its resident memory, open descriptors
and thread count are sampled. Run by hand:

    cmake --build build --target orvik-agent-soak
    python3 tests/soak/soak.py --cycles 5000

Prints a table of samples and the growth after warm-up; exits 1 when memory,
descriptors or threads keep growing."""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import harness  # noqa: E402

MODES = ["good", "500", "slow", "redirect", "reset", "good", "down"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                                         "orvik-agent-soak"))
    parser.add_argument("--cycles", type=int, default=5000)
    parser.add_argument("--phase-seconds", type=float, default=5.0)
    parser.add_argument("--max-minutes", type=float, default=30.0)
    args = parser.parse_args()

    start = time.monotonic()

    def mode():
        return MODES[int((time.monotonic() - start) / args.phase_seconds) % len(MODES)]

    def handler(req):
        m = mode()
        if m == "500":
            return harness.Response(500, body=b"oops")
        if m == "slow":
            return harness.Response(200, delay=0.3)
        if m == "redirect":
            return harness.Response(302, headers=[("Location", req.target)])
        if m in ("reset", "down"):
            return harness.Response(action="close")
        return harness.Response(200)

    server = harness.Server(handler)
    agent = harness.Agent([server.url()], binary=os.path.abspath(args.binary))
    samples = []
    deadline = start + args.max_minutes * 60
    try:
        while time.monotonic() < deadline and agent.proc.poll() is None:
            time.sleep(2)
            posts = sum(1 for r in list(server.requests) if r.method == "POST")
            rss = harness.status_field(agent.pid, "VmRSS")
            anon = harness.status_field(agent.pid, "RssAnon")
            threads = harness.status_field(agent.pid, "Threads")
            fds = harness.count_open_fds(agent.pid)
            samples.append((time.monotonic() - start, posts, rss, anon, fds, threads))
            print(f"t={samples[-1][0]:7.1f}s posts={posts:6d} VmRSS={rss} RssAnon={anon} fds={fds} "
                  f"threads={threads} mode={mode()}", flush=True)
            if posts >= args.cycles:
                break
        code = agent.stop()
    finally:
        agent.kill()
        server.close()
    if code != 0:
        print(f"agent ended with {code}")
        return 1
    errors = [l for l in agent.log_lines() if "Recovered from panic" in l]
    print(f"log lines: {len(agent.log_lines())}, caught cycle failures: {len(errors)}")
    warm = [s for s in samples if s[1] >= min(500, args.cycles // 10)]
    if len(warm) < 2:
        print("too few samples after warm-up")
        return 1
    kb = lambda v: int(v.split()[0])
    first, last = warm[0], warm[-1]
    print(f"after warm-up: VmRSS {first[2]} -> {last[2]}, RssAnon {first[3]} -> {last[3]}, "
          f"fds {first[4]} -> {last[4]}, threads {first[5]} -> {last[5]}")
    grew = (kb(last[3]) > kb(first[3]) + 1024 or last[4] > first[4] + 2
            or int(last[5]) > int(first[5]) + 1)
    return 1 if grew else 0


if __name__ == "__main__":
    sys.exit(main())
