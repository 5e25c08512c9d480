#!/usr/bin/env python3
"""orvalis-tunnel-headless end to end: a tunnel key added from standard input (a real pair is
installed), the saved tunnels run (two at once), a pyserial program on each pair's A side exchanging
64 KiB with its tunnel's relay-sim TCP device, the port settings reaching the service, relay-sim
restarted on the same port, and SIGTERM.

usage: headless_end_to_end_test.py <orvalis-tunnel-headless> <relay-sim>
"""
import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import serial

KEY = "E2E-0000-0000-0042"
KEY2 = "E2E-0000-0000-0043"
INITIAL_KEY = "4f7276616c697344656d6f4b65792121"
TIMEOUT = 30.0
PROJECT_CMAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "CMakeLists.txt")
PAYLOAD = bytes(range(256)) * 256  # 64 KiB, every byte value


# What the test started: a failing test ends them, so nothing it leaves holds the runner's output open.
CHILDREN = []


def spawn(args, **options):
    proc = subprocess.Popen(args, **options)
    CHILDREN.append(proc)
    return proc


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    for proc in CHILDREN:
        if proc.poll() is None:
            proc.kill()
    sys.exit(1)


def deadline_wait(condition, what, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            fail("timed out waiting for " + what)
        time.sleep(0.01)  # a poll interval, not a synchronisation


class Lines:
    """The lines a process prints, read on a thread of their own."""

    def __init__(self, proc, name):
        self.lines = queue.Queue()
        self.seen = []
        self.name = name
        threading.Thread(target=self._pump, args=(proc.stdout,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, predicate, what, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                fail("%s: timed out waiting for %s; seen: %s" % (self.name, what, self.seen[-20:]))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                fail("%s ended while waiting for %s; seen: %s" % (self.name, what, self.seen[-20:]))
            self.seen.append(line)
            if predicate(line):
                return line


class RelaySim:
    """relay-sim with one tunnel per key, each with a TCP device port of its own."""

    def __init__(self, binary, folder, port=0, device_ports=None):
        device_ports = device_ports or {KEY: 0, KEY2: 0}
        tunnels = {}
        for number, (key, device_port) in enumerate(sorted(device_ports.items()), start=1):
            tunnels[key] = {
                "verdict": "accept",
                "description": {"TunnelId": number, "TunnelLocalInterfaceId": 1, "TunnelName": "e2e",
                                "TunnelDesc": "", "TunnelDefParamsStr": "", "TunnelParamsDesc": ""},
                "device": {"mode": "tcp", "port": device_port},
                "after_auth": [{"datasource": {"connected": True, "state": "dcsConnected",
                                               "close_reason": "crUnknown"}}],
            }
        path = os.path.join(folder, "scenario.json")
        with open(path, "w") as f:
            json.dump({"tunnels": tunnels}, f)
        self.record = os.path.join(folder, "record.jsonl")
        self.proc = spawn([binary, "--listen", "127.0.0.1:%d" % port, "--initial-key", INITIAL_KEY,
                                      "--scenario", path, "--record", self.record], stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.out = Lines(self.proc, "relay-sim")
        self.port = int(self.out.wait_for(lambda l: "listening on 127.0.0.1:" in l, "its port").rsplit(":", 1)[1])
        self.device_ports = {}
        while len(self.device_ports) < len(tunnels):
            line = self.out.wait_for(lambda l: l.startswith("relay-sim device"), "the device ports")
            key = line.split('"')[1]
            self.device_ports[key] = int(line.rsplit(" ", 1)[1])

    def records(self, event):
        with open(self.record) as f:
            return [r for r in (json.loads(line) for line in f if line.strip()) if r.get("event") == event]

    def port_opened(self, key, speed=None):
        """True once a session of `key` has reported the program's port open (the tunnel holds the pair's B
        side and sees the program on its A side), at `speed` when given."""
        sessions = {r.get("conn") for r in self.records("auth") if r.get("tunnel_key") == key and
                    r.get("verdict") == "accept"}
        want = "PortOpened: True" + (", Speed=%d" % speed if speed else "")
        return any(r.get("conn") in sessions and r.get("text", "").startswith(want) for r in self.records("settings"))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        if self.proc.wait(timeout=TIMEOUT) != 0:
            fail("relay-sim ended with %d" % self.proc.returncode)


def stop_with_sigterm(proc, what):
    """Sends SIGTERM and waits for the end; returns the exit code and the seconds it took."""
    stopping = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("SIGTERM did not end " + what)
    return code, time.monotonic() - stopping


def connect_device(port):
    device = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    device.settimeout(TIMEOUT)
    return device


def exchange(path, device, payload, ready=None):
    """pyserial writes `payload` on the A side; the device echoes what it gets; pyserial reads it back.
    `ready`, when given, is waited for after the port is open and before the first byte: bytes written while
    no tunnel holds the pair's B side are dropped, as on a cable with nobody at the far end."""
    got_at_device = bytearray()

    def echo():
        while len(got_at_device) < len(payload):
            chunk = device.recv(65536)
            if not chunk:
                return
            got_at_device.extend(chunk)
            device.sendall(chunk)

    echoer = threading.Thread(target=echo, daemon=True)
    echoer.start()
    with serial.Serial(path, 115200, stopbits=serial.STOPBITS_TWO, timeout=TIMEOUT) as port:
        if ready:
            deadline_wait(ready, "the tunnel to hold the pair")
        started = time.monotonic()
        port.write(payload)
        back = bytearray()
        end = time.monotonic() + TIMEOUT
        while len(back) < len(payload) and time.monotonic() < end:
            back.extend(port.read(len(payload) - len(back)))
        elapsed = time.monotonic() - started
    echoer.join(TIMEOUT)
    if bytes(got_at_device) != payload:
        fail("the device got %d bytes, not the %d written (or other bytes)" % (len(got_at_device), len(payload)))
    if bytes(back) != payload:
        fail("read back %d bytes, not the %d written (or other bytes)" % (len(back), len(payload)))
    return elapsed


def flow_without_pause(path, device, size=4 << 20):
    """pyserial writes `size` bytes in one call, which returns only once the tunnel has read nearly all of
    them from the pair. A flow that never pauses must not wait for the pause that ends a message: much of it
    reaches the device while the write is still going on."""
    payload = bytes(i * 13 % 256 for i in range(size))
    got = bytearray()

    def receive():
        while len(got) < size:
            chunk = device.recv(65536)
            if not chunk:
                return
            got.extend(chunk)

    receiver = threading.Thread(target=receive, daemon=True)
    receiver.start()
    with serial.Serial(path, 115200, timeout=TIMEOUT) as port:
        port.write(payload)
        while_written = len(got)
        receiver.join(TIMEOUT)
    if bytes(got) != payload:
        fail("the device got %d bytes, not the %d written (or other bytes)" % (len(got), size))
    if while_written < size // 16:  # before bulk flows went at once: nothing at all
        fail("only %d of %d bytes reached the device while the program wrote them without a pause" % (
            while_written, size))
    return while_written


# A stop request ends any mode within the program's 2 s; this generous limit still catches the 14 s
# that a key check used to go on for after it.
STOP_DEADLINE = 8.0


class SilentRelay:
    """A relay service that accepts connections and never answers."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.accepted.append(connection)

    def close(self):
        self.server.close()
        for connection in self.accepted:
            connection.close()


def point_at_relay(config, port):
    """Points the settings file's relay service at 127.0.0.1:`port`."""
    with open(config) as f:
        text = f.read()
    with open(config, "w") as f:
        f.write(re.sub(r"(?m)^DefaultServer=.*$", "DefaultServer=127.0.0.1:%d" % port, text))


def cpu_seconds(pid):
    """The processor time process `pid` has used so far (user and system)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop_while_waiting(proc, relay, accepted_before, signum, what):
    """Once `proc` is connected to `relay` (its key check waits), sends `signum` and waits for the end
    within STOP_DEADLINE; returns the exit code and what it printed."""
    deadline_wait(lambda: len(relay.accepted) > accepted_before, what + ": its key check's connection")
    proc.send_signal(signum)
    try:
        proc.wait(timeout=STOP_DEADLINE)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("%s: still running %.0f s after signal %d" % (what, STOP_DEADLINE, signum))
    return proc.returncode, proc.stdout.read(), proc.stderr.read()


def handles_signal(pid, signum):
    """True once process `pid` catches `signum` (its handler is installed)."""
    with open("/proc/%d/status" % pid) as f:
        caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    return bool(caught & (1 << (signum - 1)))


def stops_and_real_causes(headless, config, env, pairs_list):
    """With a relay service that never answers, SIGTERM and SIGINT end --add and run while their key checks
    wait, nothing is saved or installed; a start against a relay that is not there says why; a reader that
    went away does not kill the program."""
    silent = SilentRelay()
    point_at_relay(config, silent.port)
    saved = open(config).read()
    pairs_before = open(pairs_list).read() if os.path.exists(pairs_list) else ""
    for signum in (signal.SIGTERM, signal.SIGINT):
        # The key never comes: the stop ends the wait for it.
        waiting = spawn([headless, "--config", config, "--add"], env=env, stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline_wait(lambda: handles_signal(waiting.pid, signum), "--add to handle signal %d" % signum)
        waiting.send_signal(signum)
        try:
            waiting.wait(timeout=STOP_DEADLINE)
        except subprocess.TimeoutExpired:
            waiting.kill()
            fail("--add waiting for its key: still running %.0f s after signal %d" % (STOP_DEADLINE, signum))
        waiting.stdin.close()
        if waiting.returncode != 2 or open(config).read() != saved:
            fail("--add stopped while waiting for its key: %d %r" % (waiting.returncode, waiting.stderr.read()))

        adding = spawn([headless, "--config", config, "--add"], env=env, stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        adding.stdin.write(KEY + "\n")
        adding.stdin.close()
        code, out, err = stop_while_waiting(adding, silent, len(silent.accepted), signum, "--add")
        if code == 0 or "added" in out:
            fail("--add stopped by signal %d ended with %d: %r %r" % (signum, code, out, err))
        if open(config).read() != saved:
            fail("--add stopped by signal %d changed the settings" % signum)
        now = open(pairs_list).read() if os.path.exists(pairs_list) else ""
        if now != pairs_before:
            fail("--add stopped by signal %d installed a pair: %r" % (signum, now))

        running = spawn([headless, "--config", config], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        text=True)
        code, out, err = stop_while_waiting(running, silent, len(silent.accepted), signum, "run")
        if code != 0:
            fail("run stopped by signal %d while its keys were checked ended with %d: %r" % (signum, code, err))
        if open(config).read() != saved:
            fail("run stopped by signal %d changed the settings" % signum)
    silent.close()

    # Nothing listens there: the start fails and says that the key was not confirmed, and why.
    point_at_relay(config, silent.port)
    refused = subprocess.run([headless, "--config", config], env=env, capture_output=True, text=True,
                             timeout=TIMEOUT)
    if refused.returncode != 1 or "tunnel 1: its key was not confirmed: Ошибка подключения к серверу" not in \
            refused.stderr:
        fail("a start without the relay service: %d %r" % (refused.returncode, refused.stderr))

    # SIGPIPE: standard output whose reader has gone.
    reader, writer = os.pipe()
    os.close(reader)
    listed = subprocess.run([headless, "--config", config, "--list"], env=env, stdout=writer,
                            stderr=subprocess.PIPE, timeout=TIMEOUT)
    os.close(writer)
    if listed.returncode < 0:
        fail("--list into a closed pipe was killed by signal %d" % -listed.returncode)
    print("SIGTERM and SIGINT end --add and run while a key check waits; a refused start says why")


def main():
    headless, relay_sim = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="orv-headless-e2e-") as folder:
        env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                   XDG_DATA_HOME=os.path.join(folder, "data"))
        config = os.path.join(folder, "config", "settings.cfg")
        relay = RelaySim(relay_sim, folder)
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as f:
            f.write("[Relay]\nDefaultServer=127.0.0.1:%d\nInitialKey=%s\n" % (relay.port, INITIAL_KEY))

        def headless_run(args, stdin=""):
            return subprocess.run([headless, "--config", config] + args, input=stdin, env=env, capture_output=True,
                                  text=True, timeout=TIMEOUT)

        version = headless_run(["--version"])
        expected = re.search(r"project\(OrvalisTunnel VERSION ([0-9.]+)", open(PROJECT_CMAKE).read()).group(1)
        if version.returncode != 0 or version.stdout != "orvalis-tunnel-headless %s\n" % expected:
            fail("--version: %d %r, the project is %s" % (version.returncode, version.stdout, expected))
        bad = headless_run(["--frobnicate"])
        if bad.returncode != 64:
            fail("a bad command line ended with %d" % bad.returncode)
        nothing = headless_run([])
        if nothing.returncode != 1:
            fail("running without saved tunnels ended with %d" % nothing.returncode)
        refused = headless_run(["--add"], "WRONG-KEY\n")
        if refused.returncode != 2 or "Ошибка в ключе туннеля" not in refused.stderr:
            fail("a refused key: %d %r" % (refused.returncode, refused.stderr))
        if headless_run(["--list"]).stdout:
            fail("a refused key was saved")

        added = subprocess.run([headless, "--config", config, "--add"], input=KEY + "\n", env=env,
                               capture_output=True, text=True, timeout=TIMEOUT)
        if added.returncode != 0:
            fail("--add ended with %d: %s" % (added.returncode, added.stderr))
        if KEY in added.stdout + added.stderr or KEY in open(config).read():
            fail("the tunnel key was printed or stored in clear")
        listed = subprocess.run([headless, "--config", config, "--list"], env=env, capture_output=True, text=True,
                                timeout=TIMEOUT)
        if listed.returncode != 0 or not listed.stdout.startswith("1 com port COM"):
            fail("--list: %d %r %r" % (listed.returncode, listed.stdout, listed.stderr))
        second = headless_run(["--add"], KEY2 + "\n")
        if second.returncode != 0:
            fail("--add of a second tunnel ended with %d: %s" % (second.returncode, second.stderr))

        pairs_list = os.path.join(folder, "data", "Lindqvo", "OrvalisTunnel", "pairs", "pairs.list")
        stops_and_real_causes(headless, config, env, pairs_list)
        point_at_relay(config, relay.port)

        run = spawn([headless, "--config", config, "--log"], env=env, stdout=subprocess.PIPE, text=True, bufsize=1)
        out = Lines(run, "headless")
        paths = {}
        for tunnel in (1, 2):
            com = out.wait_for(lambda l: l.startswith("tunnel %d com port: " % tunnel), "tunnel %d's COM port" % tunnel)
            paths[tunnel] = com.split(" ")[-1]
            deadline_wait(lambda: os.path.exists(paths[tunnel]), "the A side " + paths[tunnel])
        path = paths[1]
        opened = {1: False, 2: False}

        def tunnel_open(line):
            for tunnel in opened:
                if line == "tunnel %d slot 1 client: Туннель открыт" % tunnel:
                    opened[tunnel] = True
            return all(opened.values())

        out.wait_for(tunnel_open, "both tunnels open")
        # Both tunnels carry their own bytes at the same time, each to its own device.
        devices = {1: connect_device(relay.device_ports[KEY]), 2: connect_device(relay.device_ports[KEY2])}
        results = {}
        second_payload = bytes(reversed(PAYLOAD))
        other = threading.Thread(target=lambda: results.update(
            two=exchange(paths[2], devices[2], second_payload, lambda: relay.port_opened(KEY2, 115200))))
        other.start()
        elapsed = exchange(path, devices[1], PAYLOAD, lambda: relay.port_opened(KEY, 115200))
        other.join(TIMEOUT)
        if "two" not in results:
            fail("the second tunnel's exchange did not end")
        print("64 KiB there and back in %.2f s (the second tunnel at the same time: %.2f s)" % (elapsed, results["two"]))
        moved = flow_without_pause(path, devices[1])
        print("a flow without pause: %d of 4 MiB at the device before the write ended" % moved)
        for device in devices.values():
            device.close()
        # The program's port settings reached the service as the settings text.
        deadline_wait(lambda: any("Speed=115200" in r.get("text", "") and "StopBits=2" in r.get("text", "")
                                  for r in relay.records("settings")), "the settings text at the service")

        # The relay service goes away and comes back on the same port: the tunnel reconnects by itself.
        port, device_ports = relay.port, relay.device_ports
        relay.stop()
        out.wait_for(lambda l: l.startswith("tunnel 1 slot 1 client: Не подключен к серверу"), "the lost session")
        stopped = time.monotonic()
        relay = RelaySim(relay_sim, folder, port, device_ports)
        device = connect_device(relay.device_ports[KEY])
        out.wait_for(lambda l: l == "tunnel 1 slot 1 client: Туннель открыт", "the reopened tunnel")
        print("reconnected %.2f s after the relay service stopped" % (time.monotonic() - stopped))
        exchange(path, device, PAYLOAD[:4096])
        device.close()

        code, took = stop_with_sigterm(run, "the program")
        print("stopped %.2f s after SIGTERM" % took)
        if code != 0:
            fail("the program ended with %d after SIGTERM" % code)
        while True:
            line = out.lines.get(timeout=TIMEOUT)
            if line is None:
                break
            out.seen.append(line)
        if not any("Authorization successful" in l for l in out.seen):
            fail("--log printed no event log")
        if any(KEY in l for l in out.seen):
            fail("the tunnel key was printed")
        relay.stop()

        for tunnel in ("2", "1"):
            removed = headless_run(["--remove", tunnel])
            if removed.returncode != 0:
                fail("--remove %s ended with %d: %s" % (tunnel, removed.returncode, removed.stderr))
        pairs = os.path.join(folder, "data", "Lindqvo", "OrvalisTunnel", "pairs", "pairs.list")
        if os.path.exists(pairs) and open(pairs).read().strip():
            fail("the pair was not removed: %r" % open(pairs).read())
    print("PASS")


if __name__ == "__main__":
    main()
