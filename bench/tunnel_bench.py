#!/usr/bin/python3
"""The whole tunnel, measured: orvalis-tunnel-headless against relay-sim with TCP devices.

usage: tunnel_bench.py <build folder> throughput [--megabytes N] [--repetitions N] [--round-trips N]
       tunnel_bench.py <build folder> idle [--tunnels N] [--window S]
       tunnel_bench.py <build folder> soak [--seconds S] [--rate BYTES_PER_S]

throughput: one-way throughput both ways against socat carrying the same bytes between a pseudo
terminal and a TCP socket, in random order over repetitions (medians), and the round trip of a 1-byte
and a 64-byte request answered by the device (median and 99th percentile).
idle: resident memory and processor time per working idle tunnel (N tunnels against one tunnel).
soak: one tunnel at a steady rate both ways; every byte checked, resident memory sampled.
Every run lives in a temporary HOME/XDG folder; its pairs are removed and its processes ended on exit.
Processes write to files in that folder, never to a pipe of the caller.
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import serial

INITIAL_KEY = "4f7276616c697344656d6f4b65792121"
TIMEOUT = 60.0
FLOOR_MS = 40.0  # the session's 10 ms and the COM port thread's 30 ms settle times
PAGE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")


def fail(message):
    raise SystemExit("tunnel_bench: " + message)


def wait_until(condition, what, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            fail("timed out waiting for " + what)
        time.sleep(0.02)  # a poll interval


def key_of(n):
    return "BENCH-0000-0000-%04d" % n


class Run:
    """A temporary folder with relay-sim, settings and the headless program; cleaned up by close()."""

    def __init__(self, build, tunnels):
        self.build = build
        self.folder = tempfile.mkdtemp(prefix="orv-tunnel-bench-")
        self.procs = []
        self.added = 0
        self.headless_bin = os.path.join(build, "app/headless/orvalis-tunnel-headless")
        self.env = dict(os.environ, HOME=self.folder, XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                        XDG_DATA_HOME=os.path.join(self.folder, "data"))
        self.config = os.path.join(self.folder, "config", "settings.cfg")
        self.keys = [key_of(n) for n in range(1, tunnels + 1)]
        scenario = {"tunnels": {key: {
            "verdict": "accept",
            "description": {"TunnelId": n, "TunnelLocalInterfaceId": 1, "TunnelName": "bench", "TunnelDesc": "",
                            "TunnelDefParamsStr": "", "TunnelParamsDesc": ""},
            "device": {"mode": "tcp", "port": 0},
            "after_auth": [{"datasource": {"connected": True, "state": "dcsConnected", "close_reason": "crUnknown"}}],
        } for n, key in enumerate(self.keys, start=1)}}
        path = os.path.join(self.folder, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.record = os.path.join(self.folder, "record.jsonl")
        self.relay_out = os.path.join(self.folder, "relay-sim.out")
        self.relay = self.spawn([os.path.join(build, "tools/relay-sim/relay-sim"), "--listen", "127.0.0.1:0",
                                 "--initial-key", INITIAL_KEY, "--scenario", path, "--record", self.record,
                                 "--record-data", "count"],
                                self.relay_out)
        wait_until(lambda: "relay-sim listening on" in self.read(self.relay_out), "relay-sim's port")
        wait_until(lambda: self.read(self.relay_out).count("relay-sim device") >= tunnels, "the device ports")
        text = self.read(self.relay_out)
        self.port = int(text.split("relay-sim listening on ")[1].split("\n")[0].rsplit(":", 1)[1])
        self.device_ports = {}
        for line in text.splitlines():
            if line.startswith("relay-sim device"):
                self.device_ports[line.split('"')[1]] = int(line.rsplit(" ", 1)[1])
        os.makedirs(os.path.dirname(self.config))
        with open(self.config, "w") as f:
            f.write("[Relay]\nDefaultServer=127.0.0.1:%d\nInitialKey=%s\n" % (self.port, INITIAL_KEY))
        self.paths = {}
        self.headless = None

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def spawn(self, args, out):
        with open(out, "w") as f:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, env=self.env)
        self.procs.append(proc)
        return proc

    def tool(self, args, stdin=""):
        return subprocess.run([self.headless_bin, "--config", self.config] + args, input=stdin, env=self.env,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def add(self, count):
        for key in self.keys[self.added:self.added + count]:
            added = self.tool(["--add"], key + "\n")
            if added.returncode != 0:
                fail("--add ended with %d: %s" % (added.returncode, added.stderr))
            self.added += 1
            self.paths[self.added] = added.stdout.strip().split(" ")[-1]

    def start(self):
        self.headless_out = os.path.join(self.folder, "headless-%d.out" % len(self.procs))
        self.headless = self.spawn([self.headless_bin, "--config", self.config], self.headless_out)
        want = ["tunnel %d slot 1 client: Туннель открыт" % n for n in range(1, self.added + 1)]
        wait_until(lambda: all(w in self.read(self.headless_out) for w in want), "every tunnel open")

    def stop(self):
        if self.headless and self.headless.poll() is None:
            self.headless.send_signal(signal.SIGTERM)
            try:
                self.headless.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.headless.kill()
                self.headless.wait()
        self.headless = None

    def port_opened(self, key):
        sessions, opened = set(), False
        with open(self.record) as f:
            for line in f:
                if not line.strip():
                    continue
                r = json.loads(line)
                if r.get("event") == "auth" and r.get("tunnel_key") == key and r.get("verdict") == "accept":
                    sessions.add(r.get("conn"))
                if r.get("event") == "settings" and r.get("conn") in sessions and \
                        r.get("text", "").startswith("PortOpened: True"):
                    opened = True
        return opened

    def close(self):
        self.stop()
        for n in range(self.added, 0, -1):
            self.tool(["--remove", str(n)])
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        # The pair keeper that this run's tunnels started holds this run's pairs folder.
        for pid in os.listdir("/proc"):
            if pid.isdigit() and int(pid) != os.getpid():
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if b"orv-pair-keeper" in f.read() and self.folder.encode() in open(
                                "/proc/%s/cmdline" % pid, "rb").read():
                            os.kill(int(pid), signal.SIGTERM)
                except OSError:
                    pass
        shutil.rmtree(self.folder, ignore_errors=True)


def rss(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def running_seconds(pid):
    """Processor seconds of the threads `pid` has now, from the scheduler's nanosecond counts: a copy of a
    few MB takes only a few clock ticks, too coarse a measure for it. Clock ticks where the kernel keeps no
    such counts."""
    try:
        total = 0
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        if total > 0:
            return total / 1e9
    except (OSError, ValueError, IndexError):
        pass
    return cpu_seconds(pid)


def read_exactly(reader, n):
    got = 0
    while got < n:
        chunk = reader(min(65536, n - got))
        if not chunk:
            fail("the stream ended after %d of %d bytes" % (got, n))
        got += len(chunk)


def one_way(write, read, n):
    """Seconds from the first byte written to the last byte read: `n` bytes of every value."""
    payload = bytes(range(256)) * (n // 256)
    writer = threading.Thread(target=write, args=(payload,))
    started = time.monotonic()
    writer.start()
    read_exactly(read, len(payload))
    elapsed = time.monotonic() - started
    writer.join()
    return len(payload) / 1e6 / elapsed


class Ends:
    """A serial A side (or socat's pseudo terminal) and the device's TCP socket of one path."""

    def __init__(self, path, device):
        self.port = serial.Serial(path, 115200, timeout=TIMEOUT)
        self.device = device
        self.device.settimeout(TIMEOUT)

    def to_device(self, n):
        return one_way(self.port.write, self.device.recv, n)

    def from_device(self, n):
        return one_way(self.device.sendall, self.port.read, n)

    def round_trips(self, size, count):
        """The device answers every request of `size` bytes with as many bytes; milliseconds each."""
        request = bytes(range(size))

        def answer():
            for _ in range(count):
                read_exactly(self.device.recv, size)
                self.device.sendall(request)

        answerer = threading.Thread(target=answer)
        answerer.start()
        times = []
        for _ in range(count):
            started = time.monotonic()
            self.port.write(request)
            got = 0
            while got < size:
                got += len(self.port.read(size - got))
            times.append((time.monotonic() - started) * 1000)
        answerer.join()
        return times

    def close(self):
        self.port.close()
        self.device.close()


def socat_ends(run):
    """socat between a pseudo terminal and a TCP connection to a listener of ours: the reference."""
    listener = socket.create_server(("127.0.0.1", 0))
    link = os.path.join(run.folder, "socat-pty")
    proc = run.spawn(["socat", "PTY,link=%s,raw,echo=0" % link, "TCP:127.0.0.1:%d" % listener.getsockname()[1]],
                     os.path.join(run.folder, "socat.out"))
    listener.settimeout(TIMEOUT)
    device, _ = listener.accept()
    listener.close()
    wait_until(lambda: os.path.exists(link), "socat's pseudo terminal")
    return Ends(link, device), proc


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def throughput(run, args):
    run.add(1)
    run.start()
    ours = Ends(run.paths[1], socket.create_connection(("127.0.0.1", run.device_ports[run.keys[0]])))
    wait_until(lambda: run.port_opened(run.keys[0]), "the tunnel to hold the pair")
    ref, socat = socat_ends(run)
    n = args.megabytes << 20
    figures = {"up": [], "up_ref": [], "down": [], "down_ref": []}
    # Processor seconds per copy: the headless program and relay-sim for ours, socat for the reference.
    cpu = {name: {"headless": [], "relay-sim": [], "socat": []} for name in figures}
    procs = {"headless": run.headless.pid, "relay-sim": run.relay.pid, "socat": socat.pid}
    for _ in range(args.repetitions):
        order = list(figures)
        random.shuffle(order)
        for name in order:
            ends = ref if name.endswith("_ref") else ours
            before = {k: running_seconds(pid) for k, pid in procs.items()}
            figures[name].append(ends.to_device(n) if name.startswith("up") else ends.from_device(n))
            for k, pid in procs.items():
                cpu[name][k].append(running_seconds(pid) - before[k])
    med = {k: statistics.median(v) for k, v in figures.items()}

    def ms_per_mb(name, proc):
        return statistics.median(cpu[name][proc]) / (n / 1e6) * 1000

    print("whole tunnel: %d MiB per copy, medians of %d repetitions, the four copies of each in random order" % (
        args.megabytes, args.repetitions))
    print("| figure | reference | ours | ratio | goal |\n|---|---|---|---|---|")
    for name, label in (("up", "A side -> device"), ("down", "device -> A side")):
        print("| %s, one way | socat %.2f MB/s | %.2f MB/s | %.2f× | >= 1.0× |" % (
            label, med[name + "_ref"], med[name], med[name] / med[name + "_ref"]))
    for name, label in (("up", "A side -> device"), ("down", "device -> A side")):
        socat_ms, ours_ms = ms_per_mb(name + "_ref", "socat"), ms_per_mb(name, "headless")
        print("| processor time per MB, %s: the program (relay-sim beside it) | socat %.1f ms | %.1f ms (%.1f ms) "
              "| %.2f× | <= 1.0× |" % (label, socat_ms, ours_ms, ms_per_mb(name, "relay-sim"), ours_ms / socat_ms))
    for size in (1, 64):
        times = ours.round_trips(size, args.round_trips)
        ref_times = ref.round_trips(size, args.round_trips)
        p99 = percentile(times, 99)
        print("| round trip %d B, median / p99 (%d) | floor %.0f ms (socat %.2f / %.2f ms) | %.1f / %.1f ms | "
              "p99 %.1f ms above floor | p99 <= floor + 5 ms |" % (
                  size, args.round_trips, FLOOR_MS, statistics.median(ref_times), percentile(ref_times, 99),
                  statistics.median(times), p99, p99 - FLOOR_MS))
    ours.close()
    ref.close()


def idle(run, args):
    run.add(1)
    run.start()
    time.sleep(args.settle)  # let the one tunnel reach its steady state
    one = rss(run.headless.pid)
    run.stop()
    run.add(args.tunnels - 1)
    run.start()
    time.sleep(args.settle)
    pid = run.headless.pid
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(args.window)  # the idle window being measured
    cpu1, t1 = cpu_seconds(pid), time.monotonic()
    many = rss(pid)
    per_tunnel = (many - one) / (args.tunnels - 1)
    cpu_pct = (cpu1 - cpu0) / (t1 - t0) / args.tunnels * 100
    print("idle: %d tunnels against 1 tunnel, one headless program, %.0f s window" % (args.tunnels, t1 - t0))
    print("| figure | reference | ours | ratio | goal |\n|---|---|---|---|---|")
    print("| resident memory per tunnel (RSS(%d) - RSS(1)) / %d | 1 MiB | %.0f KiB (RSS %.1f MiB, 1 tunnel %.1f MiB) "
          "| %.2f | <= 1 MiB |" % (args.tunnels, args.tunnels - 1, per_tunnel / 1024, many / 2**20, one / 2**20,
                                   per_tunnel / 2**20))
    print("| processor time per idle tunnel | 0.2 %% of one core | %.4f %% | %.3f | <= 0.2 %% |" % (
        cpu_pct, cpu_pct / 0.2))


def soak(run, args):
    run.add(1)
    run.start()
    ends = Ends(run.paths[1], socket.create_connection(("127.0.0.1", run.device_ports[run.keys[0]])))
    wait_until(lambda: run.port_opened(run.keys[0]), "the tunnel to hold the pair")
    pid = run.headless.pid
    block = max(1, args.rate // 50)
    deadline = time.monotonic() + args.seconds
    errors = []
    sent = {"up": 0, "down": 0}
    got = {"up": 0, "down": 0}

    cycle = bytes(i * 7 % 251 for i in range(251)) * (65536 // 251 + 2)

    def pattern(offset, n):  # n <= 65536
        return cycle[offset % 251:offset % 251 + n]

    def writer(name, write):
        start = time.monotonic()
        while time.monotonic() < deadline:
            write(pattern(sent[name], block))
            sent[name] += block
            ahead = sent[name] / args.rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)  # paces the stream at the rate

    def reader(name, read):
        while not (time.monotonic() > deadline and got[name] >= sent[name]):
            try:
                chunk = read(65536)
            except (TimeoutError, socket.timeout):
                chunk = None
                if time.monotonic() > deadline and got[name] >= sent[name]:
                    return  # everything arrived while the last writes were still being paced
            if not chunk:
                errors.append("%s: the stream ended" % name)
                return
            if chunk != pattern(got[name], len(chunk)):
                errors.append("%s: other bytes at offset %d" % (name, got[name]))
                return
            got[name] += len(chunk)

    ends.port.timeout = 2
    ends.device.settimeout(2)
    threads = [threading.Thread(target=writer, args=("up", ends.port.write)),
               threading.Thread(target=writer, args=("down", ends.device.sendall)),
               threading.Thread(target=reader, args=("up", ends.device.recv), daemon=True),
               threading.Thread(target=reader, args=("down", ends.port.read), daemon=True)]
    for t in threads:
        t.start()
    samples = []
    while time.monotonic() < deadline:
        samples.append(rss(pid))
        time.sleep(min(5.0, max(0.5, args.seconds / 20)))  # the sampling interval
    for t in threads:
        t.join(timeout=30)  # the readers end once every byte arrived, or a read timed out after the end
    samples.append(rss(pid))
    ends.close()
    warm = samples[min(len(samples) - 1, max(1, len(samples) // 10))]  # after the first tenth
    growth = max(samples[len(samples) // 10:]) - warm
    lost = sum(sent.values()) - sum(got.values())
    print("soak: %d s at %.2f MB/s each way through one tunnel" % (args.seconds, args.rate / 1e6))
    print("| figure | reference | ours | ratio | goal |\n|---|---|---|---|---|")
    print("| resident memory growth after the first tenth | 1 MiB | %.0f KiB (%.1f -> %.1f MiB, %d samples) | %.2f | "
          "<= 1 MiB |" % (growth / 1024, warm / 2**20, samples[-1] / 2**20, len(samples), growth / 2**20))
    print("| bytes lost or changed (A side -> device, device -> A side) | 0 | %d of %d (%s) | | 0 |" % (
        lost, sum(sent.values()), "; ".join(errors) or "every byte checked"))
    if errors or lost:
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("what", choices=["throughput", "idle", "soak"])
    parser.add_argument("--megabytes", type=int, default=4)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--round-trips", type=int, default=200)
    parser.add_argument("--tunnels", type=int, default=50)
    parser.add_argument("--window", type=float, default=30)
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--rate", type=int, default=1000000)
    args = parser.parse_args()
    run = Run(os.path.abspath(args.build), args.tunnels if args.what == "idle" else 1)

    def on_signal(number, _frame):
        raise SystemExit("tunnel_bench: stopped by signal %d" % number)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        {"throughput": throughput, "idle": idle, "soak": soak}[args.what](run, args)
    finally:
        run.close()


if __name__ == "__main__":
    main()
