"""Shared pieces of the end-to-end tests: the agent under test as a real
process, and small HTTP servers on loopback that record exactly what arrives.

Every process started here is ended by its pid; every wait is bounded."""

import atexit
import ipaddress
import json
import ctypes
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

# What the tests need of the build comes from the e2e-settings.json that
# CMake writes into the build directory: VESK_BUILD_DIR names it, else the
# checkout's build/. `python3 -m unittest test_entry` runs from here as it is.
_BUILD_DIR = os.path.abspath(os.environ.get("VESK_BUILD_DIR")
                             or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))


def _load_settings():
    try:
        with open(os.path.join(_BUILD_DIR, "e2e-settings.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


SETTINGS = _load_settings()
BUILD_DIR = _BUILD_DIR if SETTINGS else ""
# The test files that read a setting from the environment find it there too.
for _key, _value in SETTINGS.items():
    os.environ.setdefault(_key, _value)


def _setting(name):
    return SETTINGS.get(name, "")


AGENT = _setting("VESK_AGENT")
AGENT_RELEASE = _setting("VESK_AGENT_RELEASE")
PERF_MS = int(_setting("VESK_TEST_PERF_MS") or 0)
UPDATE_MS = int(_setting("VESK_TEST_UPDATE_MS") or 0)
# The test build's limits: disk figures, connections, and one report exchange.
DISK_LIMIT_MS = int(_setting("VESK_TEST_DISK_LIMIT_MS") or 0)
CONNECTIONS_LIMIT_MS = int(_setting("VESK_TEST_CONNECTIONS_LIMIT_MS") or 0)
REPORT_TIMEOUT_MS = int(_setting("VESK_TEST_REPORT_TIMEOUT_MS") or 0)
KEY_DIR = _setting("VESK_TEST_KEY_DIR")
SOURCE_DIR = _setting("VESK_SOURCE_DIR")


class Request:
    def __init__(self, raw_head, body):
        self.raw_head = raw_head  # bytes up to and including the blank line
        self.body = body
        lines = raw_head.decode("latin-1").split("\r\n")
        self.method, self.target, self.version = lines[0].split(" ", 2)
        self.headers = []  # (name, value) in arrival order
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            self.headers.append((name, value.strip()))
        self.arrived = time.monotonic()
        self.arrived_wall = time.time()
        self.answered = threading.Event()  # set once the answer has gone out

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    @property
    def raw(self):
        return self.raw_head + self.body


class Response:
    """What a server sends back. `action` may be "close" (drop the connection
    without answering), "stall" (never answer) or None; `close_after` ends
    the connection once the answer (or `raw`) is sent."""

    def __init__(self, status=200, headers=None, body=b"", action=None, delay=0.0, raw=None,
                 close_after=False):
        self.status = status
        self.headers = headers or []
        self.body = body
        self.action = action
        self.delay = delay
        self.raw = raw  # bytes to send verbatim instead of a formed answer
        self.close_after = close_after


REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 304: "Not Modified", 307: "Temporary Redirect",
           308: "Permanent Redirect", 404: "Not Found", 500: "Internal Server Error"}


class Server:
    """A threaded HTTP/1.1 server on 127.0.0.1 (optionally TLS) that records
    every request. `handler(request) -> Response` decides the answer."""

    def __init__(self, handler=None, tls_context=None, host="127.0.0.1", plain_too=False):
        self.handler = handler or (lambda req: Response(200))
        self.requests = []
        self.connections = 0
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self.host = host
        self._tls = tls_context
        self._plain_too = plain_too  # with TLS: also plain HTTP on the same port
        self._stop = threading.Event()
        self._conns = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, path="/api/report", scheme=None, userinfo=""):
        scheme = scheme or ("https" if self._tls else "http")
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{userinfo}{host}:{self.port}{path}"

    def _serve(self):
        self._sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            with self._lock:
                self.connections += 1
                self._conns.append(conn)
                number = self.connections
            threading.Thread(target=self._handle, args=(conn, number), daemon=True).start()

    def _handle(self, conn, number=0):
        try:
            tls = False
            if self._tls:
                conn.settimeout(10)
                # A TLS connection begins with a handshake record (0x16).
                if not self._plain_too or conn.recv(1, socket.MSG_PEEK) == b"\x16":
                    conn = self._tls.wrap_socket(conn, server_side=True)
                    tls = True
            conn.settimeout(60)
            buf = b""
            while not self._stop.is_set():
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                head += b"\r\n\r\n"
                m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
                length = int(m.group(1)) if m else 0
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                body, buf = buf[:length], buf[length:]
                req = Request(head, body)
                req.connection = number  # which accepted connection carried it, from 1
                req.tls = tls
                with self._cond:
                    self.requests.append(req)
                    self._cond.notify_all()
                resp = self.handler(req)
                if resp.delay:
                    self._stop.wait(resp.delay)
                if resp.action == "close":
                    return
                if resp.action == "stall":
                    self._stop.wait(120)
                    return
                if resp.raw is not None:
                    conn.sendall(resp.raw)
                    req.answered.set()
                    if resp.close_after:
                        return
                    continue
                lines = [f"HTTP/1.1 {resp.status} {REASONS.get(resp.status, 'Status')}"]
                names = {n.lower() for n, _ in resp.headers}
                lines += [f"{n}: {v}" for n, v in resp.headers]
                if "content-length" not in names:
                    lines.append(f"Content-Length: {len(resp.body)}")
                conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + resp.body)
                req.answered.set()
                if resp.close_after:
                    return
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def wait_for_requests(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self.requests)

    def close(self):
        self._stop.set()
        try:
            self._sock.close()
        except OSError:
            pass
        with self._lock:
            for c in self._conns:
                try:
                    c.close()
                except OSError:
                    pass
        self._thread.join(2)


UPDATE_LOG_PREFIXES = ("Checking for updates at ", "Update check failed: ", "New version available: ",
                       "Download failed: ", "Create file failed: ", "Save file failed: ",
                       "Update failed: ", "Update applied.")


PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy")


def url_host(url):
    """The host a URL names, lower case, without brackets or IPv6 zone id."""
    authority = re.split(r"[/?#]", url.partition("://")[2] if "://" in url else url, maxsplit=1)[0]
    authority = authority.rpartition("@")[2]
    host = authority[1:].partition("]")[0] if authority.startswith("[") else authority.partition(":")[0]
    return host.partition("%")[0].lower()


def is_loopback_host(host):
    try:
        return host in ("", "localhost") or ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def needs_private_resolver(args, env):
    """Whether the agent may look up a name: a URL (no argument: the built-in
    one) or a proxy whose host is neither loopback nor localhost."""
    urls = [a for a in args if "://" in a] if args else ["https://built-in.default/"]
    urls += [v if "://" in v else "http://" + v for v in (env.get(k) for k in PROXY_VARS) if v]
    return any(not is_loopback_host(url_host(u)) for u in urls)


def private_mounts(cmd, directory, mounts=()):
    """`cmd` in a mount namespace of its own, where /etc/resolv.conf names
    only 127.0.0.1 and /etc/hosts only localhost, so that no lookup leaves
    the machine; `mounts` are further (source, target) binds. unshare and sh
    each exec the next, so the pid stays the agent's."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        why = "needs root and unshare: the agent may look up a name, which must stay on this machine"
        if os.environ.get("CI") == "true":
            raise RuntimeError(why)
        raise unittest.SkipTest(why)
    files = {"resolv.conf": "nameserver 127.0.0.1\n", "hosts": "127.0.0.1 localhost\n::1 localhost\n"}
    binds = list(mounts)
    for name, text in files.items():
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)
        binds.append((os.path.join(directory, name), "/etc/" + name))
    script = "".join(f"mount --bind {shlex.quote(s)} {shlex.quote(t)} || exit 125\n" for s, t in binds)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script + 'exec "$@"', "sh", *cmd]


def resolver_of(agent):
    """The /etc/resolv.conf the running agent sees."""
    with open(f"/proc/{agent.pid}/root/etc/resolv.conf") as f:
        return f.read()


class Agent:
    """The agent binary as a child process with its output in files. An agent
    that may look up a name, or is given `mounts`, runs in a mount namespace
    of its own (private_mounts)."""

    def __init__(self, args=(), env=None, binary=None, cwd=None, stdout=None, stderr=None, extra_env=None,
                 closed_fds=(), mounts=()):
        self.dir = tempfile.mkdtemp(prefix="vesk-e2e-")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        full_env = dict(os.environ if env is None else env)
        for key in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
                    "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"):
            if env is None:
                full_env.pop(key, None)
        full_env.update(extra_env or {})
        cmd = [binary or AGENT, *args]
        self._out = self._err = None
        self._kept = None  # (stdout, stderr) once the directory is gone
        try:
            if mounts or needs_private_resolver(args, full_env):
                cmd = private_mounts(cmd, self.dir, mounts)
            self._out = open(self.out_path, "wb") if stdout is None else None
            self._err = open(self.err_path, "wb") if stderr is None else None
            self.proc = subprocess.Popen(cmd, env=full_env, cwd=cwd,
                                         stdin=subprocess.DEVNULL,
                                         stdout=self._out if stdout is None else stdout,
                                         stderr=self._err if stderr is None else stderr,
                                         preexec_fn=(lambda: [os.close(fd) for fd in closed_fds])
                                         if closed_fds else None)
        except BaseException:
            self._remove_dir()
            raise
        self.pid = self.proc.pid
        _live_agents.add(self)

    def _read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def stdout(self):
        raw = self._kept[0] if self._kept else self._read(self.out_path)
        return raw.decode("utf-8", "replace")

    def stderr(self):
        raw = self._kept[1] if self._kept else self._read(self.err_path)
        return raw.decode("utf-8", "replace")

    def log_lines(self):
        """The log's messages, time prefix checked and removed."""
        out = []
        for line in self.stderr().splitlines():
            m = re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$", line)
            assert m, f"log line without the time prefix: {line!r}"
            out.append(m.group(1))
        return out

    def loop_lines(self):
        """The log without the update task's lines, which run on their own
        schedule beside the report loop."""
        return [l for l in self.log_lines() if not l.startswith(UPDATE_LOG_PREFIXES)]

    def wait_for_log(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while time.monotonic() < deadline:
            for line in self.log_lines():
                if rx.search(line):
                    return line
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return None

    def signal(self, sig):
        os.kill(self.pid, sig)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=None, timeout=15):
        # The default is looked up here: in the class body "signal" is the method above.
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM if sig is None else sig)
        return self.wait(timeout)

    def kill(self):
        """Ends the process if it still runs and removes its directory; the
        output stays readable from memory."""
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.proc.wait(5)
        _live_agents.discard(self)
        self._remove_dir()

    def _remove_dir(self):
        for f in (self._out, self._err):
            if f:
                f.close()
        if self._kept is None and os.path.isdir(self.dir):
            self._kept = (self._read(self.out_path), self._read(self.err_path))
        shutil.rmtree(self.dir, ignore_errors=True)


# Under ctest each file has a temporary directory of its own (TMPDIR); what a
# test made there and left behind fails the file.
if os.environ.get("VESK_E2E_OWN_TMPDIR") and os.environ.get("TMPDIR"):
    os.makedirs(os.environ["TMPDIR"], exist_ok=True)

    @atexit.register
    def _check_nothing_left():
        left = sorted(os.listdir(os.environ["TMPDIR"]))
        if left:
            print(f"left behind in {os.environ['TMPDIR']}: {left}", flush=True)
            shutil.rmtree(os.environ["TMPDIR"], ignore_errors=True)
            os._exit(1)


# Agents not ended by their test (one that failed before its cleanup was
# registered) are ended, and their directories removed, when the run ends.
_live_agents = set()


@atexit.register
def _end_live_agents():
    for agent in list(_live_agents):
        agent.kill()


def make_ca_and_server_cert(directory, names=("localhost",), ips=("127.0.0.1",), expired=False):
    """A CA and a server certificate signed by it, made with the openssl tool.
    Returns (ca_pem, cert_pem, key_pem) paths."""
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, timeout=60)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Vesk Test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", f"/CN={names[0]}")
    alt = ",".join([f"DNS:{n}" for n in names] + [f"IP:{i}" for i in ips])
    with open(ext, "w") as f:
        f.write(f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n")
    days = ["-days", "2"]
    if expired:
        # -not_before/-not_after need OpenSSL 3.4; a past validity via faketime
        # is not available either, so sign with an end date in the past.
        days = ["-days", "-1"]
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-extfile", ext, *days)
    return ca_pem, cert, key


def tls_server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


# The CPU an executable is built for, from its ELF header, as uname -m names it.
ELF_MACHINES = {62: "x86_64", 183: "aarch64"}


def built_for(binary):
    with open(binary, "rb") as f:
        header = f.read(20)
    return ELF_MACHINES.get(int.from_bytes(header[18:20], "little"), "unknown")


def expected_user_agent(binary, version=None):
    """What the agent's requests carry: the agent and its version, the HTTP
    layer and its version (the agent's libcurl is built from the same Debian
    source as the machine's), and the CPU the executable is built for."""
    lib = ctypes.CDLL("libcurl.so.4")
    lib.curl_version.restype = ctypes.c_char_p
    layer = lib.curl_version().decode().split(" ")[0]
    version = version or os.environ.get("VESK_VERSION", "1.0.1")
    return f"orvik-agent/{version} {layer} ({built_for(binary)})"


def count_open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return None


def closed_port():
    """A loopback port with nothing listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def is_version_request(r):
    # The update task asks the same server for its version on its own clock.
    return "version" in r.target


def reports(server):
    """The requests of the report loop, without the update task's."""
    return [r for r in list(server.requests) if not is_version_request(r)]


def wait_for_reports(server, count, timeout):
    deadline = time.monotonic() + timeout
    while len(reports(server)) < count and time.monotonic() < deadline:
        server.wait_for_requests(len(server.requests) + 1, min(0.2, max(0.0, deadline - time.monotonic())))
    return reports(server)
