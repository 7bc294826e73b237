#!/usr/bin/env python3
"""Runs hostile clients against a built hub on loopback and prints, per
attack, the hub's resident memory before, at its peak and after, and the
latency of GET /healthz (max and p99) measured on a keep-alive connection
while the attack runs.

    bench/hostile_clients.py [hub-binary]     (default: build/quorix-connect-hub)

Every attack is bounded in connections (at most CONNECTIONS, 1000 by
default) and in time (a few seconds to about 40 s each). The hub runs with a
device configuration whose registry is never reached, both listeners on free
loopback ports, and a descriptor limit of 20,000 where the system allows it.

Attacks:
  pinned       100 keep-alive connections each send one request with 262,000
               empty header fields (inside the 1 MiB limit), read the answer
               and stay idle; "after" is measured while they idle, and the
               result column shows what each idle connection still holds.
  headers      1,000 connections each send 1 MiB of a header that never ends.
  shutdown     32 keep-alive clients send a request, SIGTERM follows at once;
               every client must get its answer and the hub exit with 0.
  silent       a silent connection on each listener, SIGTERM: the time to exit.
  uploads      16 uploads on the device listener at one byte every 3 s hold
               the device API's slots; another device asks every 250 ms until
               it is no longer refused with 503: the time until a slot is free.

Python 3 standard library only.
"""

import multiprocessing
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HUB = sys.argv[1] if len(sys.argv) > 1 else "build/quorix-connect-hub"
MAX_CONNS = int(os.environ.get("CONNECTIONS", "1000"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def raise_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = n if hard == resource.RLIM_INFINITY else min(n, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


class Hub:
    """The hub as a child process with both listeners on loopback."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qx-hostile-")
        self.service = "127.0.0.1:%d" % free_port()
        self.mesh = "127.0.0.1:%d" % free_port()
        config = os.path.join(self.dir, "hub.json")
        with open(config, "w") as f:
            f.write('{"registry_url":"http://127.0.0.1:9","registry_key":"rk","gateway_key":"gk",'
                    '"gateway_source":"127.0.0.1","listen":"%s"}' % self.mesh)
        self.proc = subprocess.Popen(
            [HUB, "-listen", self.service, "-device-config", config],
            stderr=subprocess.PIPE, preexec_fn=lambda: raise_fd_limit(20000))
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("hub ended: " + self.proc.stderr.read().decode())
            try:
                for a in (self.service, self.mesh):
                    socket.create_connection(addr(a), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        os.remove(config)
        os.rmdir(self.dir)

    def rss(self):
        return rss_of(self.proc.pid) if self.proc.poll() is None else 0

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def addr(a):
    host, port = a.rsplit(":", 1)
    return host, int(port)


def read_answer(sock, timeout=15):
    """Reads one answer; returns (status, headers text, body) or None."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            rest += chunk
        return int(head[9:12]), head.decode("latin-1"), rest[:length]
    except (OSError, ValueError):
        return None


def _probe(pid, service, stop, out):
    """In a process of its own, so that the attackers' work in this one does
    not delay it: samples the hub's RSS and times GET /healthz on one
    keep-alive connection until stop is set, then sends what it saw."""
    peak, latencies, failures = 0, [], 0
    sock = None
    next_rss = 0.0
    while not stop.is_set():
        now = time.perf_counter()
        if now >= next_rss:
            peak = max(peak, rss_of(pid))
            next_rss = now + 0.02
        try:
            if sock is None:
                sock = socket.create_connection(addr(service), timeout=5)
            t0 = time.perf_counter()
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n")
            r = read_answer(sock, 5)
            if r is None or r[0] != 200:
                raise OSError("no answer")
            latencies.append(time.perf_counter() - t0)
        except OSError:
            failures += 1
            if sock:
                sock.close()
            sock = None
            if rss_of(pid) == 0:
                break
            time.sleep(0.05)
        time.sleep(0.005)
    out.send((peak, latencies, failures))


def rss_of(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class Watch:
    """Samples the hub's RSS and GET /healthz latency while an attack runs."""

    def __init__(self, hub):
        self.hub = hub
        self.before = hub.rss()
        self.stop = multiprocessing.Event()
        self.rx, tx = multiprocessing.Pipe(duplex=False)
        self.proc = multiprocessing.Process(target=_probe, args=(hub.proc.pid, hub.service, self.stop, tx))
        self.proc.start()
        time.sleep(0.2)

    def finish(self, settle=1.0):
        time.sleep(settle)
        self.stop.set()
        peak, lat, self.failures = self.rx.recv()
        self.proc.join()
        self.after = self.hub.rss()
        self.peak = max(peak, self.before, self.after)
        lat = sorted(lat)
        self.samples = len(lat)
        self.max_ms = lat[-1] * 1000 if lat else float("nan")
        self.p99_ms = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else float("nan")
        return self


def mib(n):
    return "%.1f" % (n / 1048576.0)


ROWS = []


def report(name, conns, w, result):
    ROWS.append((name, str(conns), mib(w.before), mib(w.peak), mib(w.after) if w.after else "exited",
                 "%.1f" % w.max_ms, "%.1f" % w.p99_ms, "%d/%d" % (w.samples, w.failures), result))
    print("  %s: %s" % (name, result), file=sys.stderr)


def attack_pinned(n=100):
    hub = Hub()
    w = Watch(hub)
    head = b"GET /healthz HTTP/1.1\r\nHost: h\r\n" + b"a:\r\n" * 262000 + b"\r\n"
    socks, answered = [], 0
    for _ in range(n):
        s = socket.create_connection(addr(hub.service))
        s.sendall(head)
        r = read_answer(s)
        answered += r is not None and r[0] == 200
        socks.append(s)
    w.finish(settle=1.5)  # "after" with every connection still open and idle
    per = (w.after - w.before) / n
    report("pinned", n, w, "%d/%d answered; %.1f KiB held per idle connection" % (answered, n, per / 1024))
    for s in socks:
        s.close()
    hub.stop()


def attack_headers(n=1000, size=1 << 20):
    hub = Hub()
    w = Watch(hub)
    sel = selectors.DefaultSelector()
    chunk = b"a" * 65536
    pending = {}
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(addr(hub.service))
        pending[s] = size
        sel.register(s, selectors.EVENT_WRITE)
    first = b"GET / HTTP/1.1\r\nHost: h\r\nX-Big: "
    started = set()
    refused = 0
    deadline = time.time() + 30
    while pending and time.time() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                if s not in started:
                    s.send(first)
                    started.add(s)
                sent = s.send(chunk[:min(len(chunk), pending[s])])
                pending[s] -= sent
            except BlockingIOError:
                continue
            except OSError:
                pending[s] = 0
                refused += 1
            if pending[s] <= 0:
                sel.unregister(s)
                del pending[s]
    w.finish(settle=1.0)
    for s in list(started):
        s.close()
    time.sleep(1.0)
    w.after = hub.rss()  # once the connections are gone
    report("headers", n, w, "%d of %d cut off or refused while sending" % (refused, n))
    sel.close()
    hub.stop()


def attack_shutdown(n=32):
    hub = Hub()
    w = Watch(hub)
    socks = []
    for _ in range(n):
        s = socket.create_connection(addr(hub.service))
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n")
        read_answer(s)
        socks.append(s)
    for s in socks:
        s.sendall(b"GET /readyz HTTP/1.1\r\nHost: h\r\n\r\n")
    hub.proc.send_signal(signal.SIGTERM)
    answered = sum(1 for s in socks if (lambda r: r is not None and r[0] == 200)(read_answer(s, 5)))
    status = hub.stop()
    w.finish(settle=0)
    report("shutdown", n, w, "%d/%d answered, exit %d" % (answered, n, status))
    for s in socks:
        s.close()


def attack_silent():
    hub = Hub()
    w = Watch(hub)
    silent = [socket.create_connection(addr(hub.service)), socket.create_connection(addr(hub.mesh))]
    time.sleep(0.2)
    t0 = time.time()
    hub.proc.send_signal(signal.SIGTERM)
    late = None
    time.sleep(0.05)
    try:
        late = socket.create_connection(addr(hub.mesh), timeout=1)
        late_text = "device listener still accepting"
    except OSError:
        late_text = "device listener refused"
    status = hub.stop()
    took = time.time() - t0
    w.finish(settle=0)
    report("silent", 3, w, "exit %d after %.2f s; %s" % (status, took, late_text))
    for s in silent + ([late] if late else []):
        s.close()


def attack_uploads(n=16, probe_every=0.25, limit=40):
    hub = Hub()
    w = Watch(hub)
    head = (b"POST /bootstrap/enroll HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1000\r\n\r\n")
    uploads = []
    for _ in range(n):
        s = socket.create_connection(addr(hub.mesh))
        s.sendall(head + b"{")
        uploads.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.wait(3):
            for s in uploads:
                try:
                    s.send(b" ")
                except OSError:
                    pass

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    time.sleep(0.3)
    t0 = time.time()
    refused, freed = 0, None
    while time.time() - t0 < limit:
        try:
            s = socket.create_connection(addr(hub.mesh), timeout=5)
            s.sendall(b"POST /bootstrap/challenge HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 2\r\n\r\n{}")
            r = read_answer(s, 10)
            s.close()
        except OSError:
            r = None
        if r is not None and b"CONNECT_API_CAPACITY" not in r[2]:
            freed = time.time() - t0
            break
        refused += 1
        time.sleep(probe_every)
    stop.set()
    t.join()
    w.finish(settle=0)
    result = ("a slot was free after %.1f s (%d probes refused)" % (freed, refused) if freed is not None
              else "no slot within %d s (%d probes refused)" % (limit, refused))
    report("uploads", n + 1, w, result)
    for s in uploads:
        s.close()
    hub.stop()


def main():
    if not os.access(HUB, os.X_OK):
        raise SystemExit("no hub binary at %s (build it first)" % HUB)
    raise_fd_limit(20000)
    attacks = {"pinned": attack_pinned, "headers": lambda: attack_headers(min(1000, MAX_CONNS)),
               "shutdown": attack_shutdown, "silent": attack_silent, "uploads": attack_uploads}
    chosen = os.environ.get("ATTACKS", "pinned headers shutdown silent uploads").split()
    for name in chosen:
        print("running %s" % name, file=sys.stderr)
        attacks[name]()
    header = ("attack", "conns", "RSS before MiB", "peak MiB", "after MiB", "healthz max ms", "p99 ms",
              "healthz n/fails", "result")
    widths = [max(len(r[i]) for r in ROWS + [header]) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(r)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in ROWS:
        print(line(r))


if __name__ == "__main__":
    main()
