#!/usr/bin/env python3
"""orvalis-tunnel-headless end to end: a tunnel key added from standard input (a real pair is
installed), the saved tunnel run, a pyserial program on the pair's A side exchanging 64 KiB with
relay-sim's TCP device, relay-sim restarted on the same port, and SIGTERM.

usage: headless_end_to_end_test.py <orvalis-tunnel-headless> <relay-sim>
"""
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import serial

KEY = "E2E-0000-0000-0042"
INITIAL_KEY = "4f7276616c697344656d6f4b65792121"
TIMEOUT = 30.0
PAYLOAD = bytes(range(256)) * 256  # 64 KiB, every byte value


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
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
    def __init__(self, binary, folder, port=0, device_port=0):
        scenario = {
            "tunnels": {
                KEY: {
                    "verdict": "accept",
                    "description": {"TunnelId": 1, "TunnelLocalInterfaceId": 1, "TunnelName": "e2e",
                                    "TunnelDesc": "", "TunnelDefParamsStr": "", "TunnelParamsDesc": ""},
                    "device": {"mode": "tcp", "port": device_port},
                    "after_auth": [{"datasource": {"connected": True, "state": "dcsConnected",
                                                   "close_reason": "crUnknown"}}],
                }
            }
        }
        path = os.path.join(folder, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1:%d" % port, "--initial-key", INITIAL_KEY,
                                      "--scenario", path], stdout=subprocess.PIPE, text=True, bufsize=1)
        self.out = Lines(self.proc, "relay-sim")
        self.port = int(self.out.wait_for(lambda l: "listening on 127.0.0.1:" in l, "its port").rsplit(":", 1)[1])
        self.device_port = int(self.out.wait_for(lambda l: l.startswith("relay-sim device"),
                                                 "its device port").rsplit(" ", 1)[1])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        if self.proc.wait(timeout=TIMEOUT) != 0:
            fail("relay-sim ended with %d" % self.proc.returncode)


def connect_device(port):
    device = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    device.settimeout(TIMEOUT)
    return device


def exchange(path, device, payload):
    """pyserial writes `payload` on the A side; the device echoes what it gets; pyserial reads it back."""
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

        run = subprocess.Popen([headless, "--config", config, "--log"], env=env, stdout=subprocess.PIPE, text=True, bufsize=1)
        out = Lines(run, "headless")
        com = out.wait_for(lambda l: l.startswith("tunnel 1 com port: "), "the COM port line")
        path = com.split(" ")[-1]
        deadline_wait(lambda: os.path.exists(path), "the A side " + path)
        device = connect_device(relay.device_port)
        out.wait_for(lambda l: l == "tunnel 1 slot 1 client: Туннель открыт", "the open tunnel")
        elapsed = exchange(path, device, PAYLOAD)
        print("64 KiB there and back in %.2f s" % elapsed)
        device.close()

        # The relay service goes away and comes back on the same port: the tunnel reconnects by itself.
        ports = (relay.port, relay.device_port)
        relay.stop()
        out.wait_for(lambda l: l.startswith("tunnel 1 slot 1 client: Не подключен к серверу"), "the lost session")
        stopped = time.monotonic()
        relay = RelaySim(relay_sim, folder, *ports)
        device = connect_device(relay.device_port)
        out.wait_for(lambda l: l == "tunnel 1 slot 1 client: Туннель открыт", "the reopened tunnel")
        print("reconnected %.2f s after the relay service stopped" % (time.monotonic() - stopped))
        exchange(path, device, PAYLOAD[:4096])
        device.close()

        stopping = time.monotonic()
        run.send_signal(signal.SIGTERM)
        try:
            code = run.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            run.kill()
            fail("SIGTERM did not end the program")
        print("stopped %.2f s after SIGTERM" % (time.monotonic() - stopping))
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

        removed = subprocess.run([headless, "--config", config, "--remove", "1"], env=env, capture_output=True,
                                 text=True, timeout=TIMEOUT)
        if removed.returncode != 0:
            fail("--remove ended with %d: %s" % (removed.returncode, removed.stderr))
        pairs = os.path.join(folder, "data", "Lindqvo", "OrvalisTunnel", "pairs", "pairs.list")
        if os.path.exists(pairs) and open(pairs).read().strip():
            fail("the pair was not removed: %r" % open(pairs).read())
    print("PASS")


if __name__ == "__main__":
    main()
