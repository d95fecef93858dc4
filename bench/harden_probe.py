#!/usr/bin/env python3
"""Figures of the real `kyv` binary under the probes of a misbehaving model
server and of a clean exit:

  hang     `boot_health` latency while `models_overview` waits on a model
           server that accepts and never answers (baseline: the same calls
           with nothing waiting, in the same run)
  cancel   a stream whose server sends its head and one piece, then nothing:
           time from `kyv_cancel_stream` (sent 3 s into the stall) to the
           stream's "done" event, and its outcome
  backup   writes acknowledged through the gateway, then SIGTERM: how many of
           them a copy of kyv.db alone (no -wal) holds
  crowd    under `ulimit -n 1024`, 1,100 idle connections without the token:
           `boot_health` latency with the token, and the CPU time the process
           uses over 5 s while they stay
  upload   16 connections without the token each announcing and sending a
           60 MB body: the process's RSS before and after

Each probe starts its own Kyv in a fresh home folder (only HOME and TMPDIR
set, both that folder) and stops it afterwards.

Usage: bench/harden_probe.py [kyv binary] [probe ...]
       (default build/release/src/kyv and every probe)
"""
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

DATA = ".local/share/com.vemar.kyv-agent"


class Kyv:
    """A running kyv in a fresh home; `call` goes through its gateway."""

    def __init__(self, binary, nofile=None):
        self.binary = binary
        self.home = tempfile.mkdtemp(prefix="kyv-probe-")
        self.env = {"HOME": self.home, "TMPDIR": self.home}
        limit = None
        if nofile is not None:
            import resource

            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen([binary], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=limit)
        path = os.path.join(self.home, DATA, "gateway.json")
        deadline = time.monotonic() + 60
        while True:
            try:
                with open(path) as f:
                    info = json.load(f)
                if info["pid"] == self.proc.pid:
                    break
            except (OSError, ValueError):
                pass
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("kyv did not start")
            time.sleep(0.01)
        self.port = info["port"]
        self.token = info["token"]

    @property
    def data(self):
        return os.path.join(self.home, DATA)

    def call(self, command, args=None, timeout=60):
        """(status, reply, seconds) of one command call."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        body = json.dumps(args or {})
        start = time.monotonic()
        conn.request("POST", "/invoke/" + command, body=body,
                     headers={"Authorization": "Bearer " + self.token,
                              "Content-Type": "application/json"})
        res = conn.getresponse()
        reply = res.read().decode()
        seconds = time.monotonic() - start
        conn.close()
        return res.status, reply, seconds

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=60)
        return code

    def remove(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


class FakeServer:
    """A loopback model server. `generate` decides what POST /api/generate
    gets: "hang" (nothing at all) or "stall" (a head and one piece, then
    nothing). GET /api/tags lists qwen3:14b unless everything hangs."""

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.port

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head = data.split(b"\r\n\r\n")[0].decode(errors="replace")
        if self.mode == "hang":
            return  # keeps the connection open and answers nothing
        if head.startswith("GET /api/tags"):
            body = json.dumps({"models": [{"name": "qwen3:14b", "size": 1}]}).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            return
        if head.startswith("POST /api/generate"):
            line = b'{"model":"qwen3:14b","response":"Hello","done":false}\n'
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n" % (len(line), line))
            return  # stalls
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def kind(event):
    """The kind of a stream event ("response", "done", ...), else None."""
    payload = event.get("payload")
    return payload.get("kind") if isinstance(payload, dict) else None


def median_ms(values):
    return statistics.median(values) * 1000


def probe_hang(binary):
    server = FakeServer("hang")
    kyv = Kyv(binary)
    try:
        kyv.call("settings_set", {"key": "runtime.endpoint", "value": server.endpoint})
        idle = [kyv.call("boot_health")[2] for _ in range(20)]
        overview = {}
        waiter = threading.Thread(
            target=lambda: overview.update(result=kyv.call("models_overview", timeout=120)))
        waiter.start()
        time.sleep(0.5)  # the overview is now waiting on the server
        during = [kyv.call("boot_health")[2] for _ in range(20)]
        pending = waiter.is_alive()
        waiter.join()
        print("hang: boot_health median %.1f ms (max %.1f) while models_overview waited "
              "(still waiting after them: %s); %.1f ms with nothing waiting; the overview "
              "answered after %.1f s"
              % (median_ms(during), max(during) * 1000, pending, median_ms(idle),
                 overview["result"][2]))
    finally:
        kyv.stop()
        kyv.remove()


def probe_cancel(binary):
    server = FakeServer("stall")
    kyv = Kyv(binary)
    events = subprocess.Popen([binary, "events"], env=kyv.env, stdout=subprocess.PIPE,
                              text=True)
    try:
        kyv.call("settings_set", {"key": "runtime.endpoint", "value": server.endpoint})
        seen = []

        def read_events():
            for line in events.stdout:
                seen.append((time.monotonic(), json.loads(line)))

        threading.Thread(target=read_events, daemon=True).start()
        time.sleep(0.5)  # the subscription stands
        say = threading.Thread(target=lambda: kyv.call(
            "kyv_say_streaming", {"text": "Hi", "streamId": "probe"}, timeout=600))
        say.start()
        while not any(kind(e) == "response" for _, e in list(seen)):
            time.sleep(0.01)
        time.sleep(3)
        cancelled_at = time.monotonic()
        status, reply, _ = kyv.call("kyv_cancel_stream", {"streamId": "probe"})
        deadline = time.monotonic() + 600
        done = None
        while done is None and time.monotonic() < deadline:
            done = next(((t, e) for t, e in list(seen) if kind(e) == "done"), None)
            time.sleep(0.001)
        print("cancel: kyv_cancel_stream answered %s; the stream ended %.1f ms after the "
              "cancel with %s" % (reply, (done[0] - cancelled_at) * 1000,
                                  json.dumps(done[1]["payload"]["thought"])))
        say.join()
    finally:
        events.kill()
        kyv.stop()
        kyv.remove()


def probe_backup(binary, writes=200):
    kyv = Kyv(binary)
    try:
        acknowledged = 0
        for i in range(writes):
            status, _, _ = kyv.call("set_context", {"key": "k%d" % i, "value": "v%d" % i})
            acknowledged += status == 200
        code = kyv.stop()
        copy = os.path.join(kyv.home, "copy.db")
        shutil.copyfile(os.path.join(kyv.data, "kyv.db"), copy)
        held = sqlite3.connect(copy).execute(
            "SELECT COUNT(*) FROM context WHERE key LIKE 'k%'").fetchone()[0]
        print("backup: %d writes acknowledged, exit code %d after SIGTERM, a copy of kyv.db "
              "alone holds %d of them" % (acknowledged, code, held))
    finally:
        kyv.remove()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_connection(port):
    s = socket.create_connection(("127.0.0.1", port))
    return s


def probe_crowd(binary, idle=1100):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    kyv = Kyv(binary, nofile=1024)
    crowd = []
    try:
        crowd = [idle_connection(kyv.port) for _ in range(idle)]
        time.sleep(0.5)
        latencies = [kyv.call("boot_health", timeout=60)[2] for _ in range(20)]
        start = cpu_seconds(kyv.proc.pid)
        time.sleep(5)
        used = cpu_seconds(kyv.proc.pid) - start
        print("crowd: %d idle connections without the token at ulimit -n 1024: boot_health "
              "median %.1f ms (max %.1f); %.2f s of CPU in 5 s while they stayed"
              % (idle, median_ms(latencies), max(latencies) * 1000, used))
    finally:
        for c in crowd:
            c.close()
        kyv.stop()
        kyv.remove()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def probe_upload(binary, uploads=16, size=60 * 1000 * 1000):
    kyv = Kyv(binary)
    try:
        kyv.call("boot_health")
        before = rss_kib(kyv.proc.pid)
        chunk = b"x" * (1 << 20)

        def upload():
            s = idle_connection(kyv.port)
            s.sendall(b"POST /invoke/boot_health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"Content-Length: %d\r\n\r\n" % (kyv.port, size))
            sent = 0
            try:
                while sent < size:
                    sent += s.send(chunk[:min(len(chunk), size - sent)])
            except OSError:
                pass  # refused and closed before the body
            s.close()

        threads = [threading.Thread(target=upload) for _ in range(uploads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        after = rss_kib(kyv.proc.pid)
        print("upload: %d uploads of %d MB without the token: RSS %.1f MB before, %.1f MB after "
              "(+%.1f MB)" % (uploads, size // 1000000, before / 1024, after / 1024,
                              (after - before) / 1024))
    finally:
        kyv.stop()
        kyv.remove()


PROBES = {"hang": probe_hang, "cancel": probe_cancel, "backup": probe_backup,
          "crowd": probe_crowd, "upload": probe_upload}

if __name__ == "__main__":
    args = sys.argv[1:]
    binary = os.path.realpath(args.pop(0) if args and args[0] not in PROBES
                              else "build/release/src/kyv")
    for name in args or list(PROBES):
        PROBES[name](binary)
