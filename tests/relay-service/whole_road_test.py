#!/usr/bin/env python3
"""The whole road on this machine: orvalis-relay on loopback with a tunnel in its registry, the device
agent on one side of a pseudo-terminal pair with this test playing the serial device on the other side,
and the headless program with a pair of its own, opened by pySerial on the user's side. Bytes go both
ways; the settings the user's program sets reach the device's line; the agent and then the relay are
restarted mid-run and the tunnel comes back by itself; a wrong key is refused; a second desktop from
another address is refused and then takes the tunnel over.

usage: whole_road_test.py <orvalis-relay> <orvalis-device-agent> <orvalis-tunnel-headless>
"""
import errno
import os
import queue
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

import serial

IDENTITY = "356938035643809"
PAYLOAD = bytes(range(256)) * 256  # 64 KiB, every byte value

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "headless"))
from headless_end_to_end_test import INITIAL_KEY, TIMEOUT, Lines, deadline_wait, fail, spawn  # noqa: E402


def drain(out):
    """Everything a process printed so far (what is still queued is read too)."""
    while True:
        try:
            line = out.lines.get_nowait()
        except queue.Empty:
            return out.seen
        if line is None:
            return out.seen
        out.seen.append(line)


def stop(proc, what):
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("SIGTERM did not end " + what)
    if code != 0:
        fail("%s ended with %d after SIGTERM" % (what, code))


class Relay:
    def __init__(self, binary, folder):
        self.binary = binary
        self.config = os.path.join(folder, "relay.conf")
        self.registry = os.path.join(folder, "registry.sqlite")
        self.write_config(0, 0)
        self.log = []

    def write_config(self, client_port, device_port):
        with open(self.config, "w") as f:
            f.write("client_listen = 127.0.0.1:%d\ndevice_listen = 127.0.0.1:%d\ninitial_key = %s\nregistry = %s\n"
                    % (client_port, device_port, INITIAL_KEY, self.registry))

    def admin(self, *args):
        done = subprocess.run([self.binary, "--config", self.config] + list(args), capture_output=True, text=True,
                              timeout=TIMEOUT)
        if done.returncode != 0:
            fail("orvalis-relay %s: %d %s" % (" ".join(args), done.returncode, done.stderr))
        return done.stdout.strip()

    def start(self):
        self.proc = spawn([self.binary, "--config", self.config, "serve"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.out = Lines(self.proc, "orvalis-relay")
        self.client_port = int(self.out.wait_for(lambda l: "clients on" in l, "its port").rsplit(":", 1)[1])
        self.device_port = int(self.out.wait_for(lambda l: "devices on" in l, "its device port").rsplit(":", 1)[1])
        # A restart takes the same ports back.
        self.write_config(self.client_port, self.device_port)

    def stop(self):
        stop(self.proc, "orvalis-relay")
        self.log += drain(self.out)


class SerialDevice:
    """The far serial device on the master side of a pseudo-terminal: echoes what it gets and keeps it."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)  # the agent opens the side a real device's port would be
        self.got = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self._echo, daemon=True).start()

    def _echo(self):
        while True:
            readable, _, _ = select.select([self.master], [], [], 0.05)
            if not readable:
                continue
            try:
                chunk = os.read(self.master, 65536)
            except OSError as error:
                if error.errno == errno.EIO:  # nobody holds the other side just now (the agent restarts)
                    time.sleep(0.01)
                    continue
                raise
            with self.lock:
                self.got.extend(chunk)
            view = memoryview(chunk)
            while view:
                try:
                    view = view[os.write(self.master, view):]
                except BlockingIOError:
                    time.sleep(0.001)

    def take(self):
        with self.lock:
            got = bytes(self.got)
            self.got.clear()
        return got

    def line(self):
        """The line settings the agent gave the port: (speed, data bits, parity, stop bits)."""
        attrs = termios.tcgetattr(self.master)
        cflag, speed = attrs[2], attrs[5]
        size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
        parity = "none" if not cflag & termios.PARENB else ("odd" if cflag & termios.PARODD else "even")
        speeds = {getattr(termios, "B%d" % s): s for s in (9600, 19200, 38400, 57600, 115200)}
        return speeds.get(speed, speed), size, parity, 2 if cflag & termios.CSTOPB else 1


class Forwarder:
    """Carries a desktop's connection to the relay from another loopback address, so the relay sees a second
    computer."""

    def __init__(self, relay_port, source="127.0.0.2"):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.relay_port, self.source = relay_port, source
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                desktop, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.socket()
            upstream.bind((self.source, 0))
            try:
                upstream.connect(("127.0.0.1", self.relay_port))
            except OSError:
                desktop.close()
                continue
            for a, b in ((desktop, upstream), (upstream, desktop)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                dst.sendall(chunk)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Desktop:
    """The headless program with its own settings and pairs, as on a computer of its own."""

    def __init__(self, binary, folder, name, relay_port):
        self.binary = binary
        home = os.path.join(folder, name)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_DATA_HOME=os.path.join(home, "data"))
        self.config = os.path.join(home, "config", "settings.cfg")
        os.makedirs(os.path.dirname(self.config))
        with open(self.config, "w") as f:
            f.write("[Relay]\nDefaultServer=127.0.0.1:%d\nInitialKey=%s\n" % (relay_port, INITIAL_KEY))
        self.name = name

    def add(self, key):
        return subprocess.run([self.binary, "--config", self.config, "--add"], input=key + "\n", env=self.env,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def run(self, *options):
        self.proc = spawn([self.binary, "--config", self.config] + list(options), env=self.env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.out = Lines(self.proc, self.name)
        com = self.out.wait_for(lambda l: l.startswith("tunnel 1 com port: "), "the COM port")
        self.path = com.split(" ")[-1]
        deadline_wait(lambda: os.path.exists(self.path), "the A side " + self.path)

    def wait_open(self, what):
        self.out.wait_for(lambda l: l == "tunnel 1 slot 1 client: Туннель открыт", what)


def exchange(port, device, payload, what):
    """pySerial writes `payload`; the device echoes it; pySerial reads it back, every byte checked."""
    device.take()
    port.reset_input_buffer()
    port.write(payload)
    back = bytearray()
    end = time.monotonic() + TIMEOUT
    while len(back) < len(payload) and time.monotonic() < end:
        back.extend(port.read(len(payload) - len(back)))
    got = device.take()
    if got != payload:
        fail("%s: the device got %d bytes, not the %d written (or other bytes)" % (what, len(got), len(payload)))
    if bytes(back) != payload:
        fail("%s: read back %d bytes, not the %d written (or other bytes)" % (what, len(back), len(payload)))


def main():
    relay_binary, agent_binary, headless = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="orv-whole-road-") as folder:
        relay = Relay(relay_binary, folder)
        relay.admin("init")
        key = relay.admin("tunnel", "add", "meter", "--com-port")
        relay.admin("device", "set", "meter", IDENTITY)
        relay.start()

        device = SerialDevice()

        def start_agent():
            proc = spawn([agent_binary, "--relay", "127.0.0.1:%d" % relay.device_port, "--identity", IDENTITY,
                          "--serial-port", device.path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         bufsize=1)
            relay.out.wait_for(lambda l: "(%s): joins tunnel \"meter\" (device agent)" % IDENTITY in l,
                               "the agent to join")
            return proc

        agent = start_agent()

        # A wrong key is refused, and nothing is saved.
        first = Desktop(headless, folder, "desktop-a", relay.client_port)
        wrong = first.add("WRONG-KEY-0000")
        if wrong.returncode != 2 or "Ошибка в ключе туннеля" not in wrong.stderr:
            fail("a wrong key: %d %r" % (wrong.returncode, wrong.stderr))
        relay.out.wait_for(lambda l: "refused: an unknown tunnel key" in l, "the refusal in the relay's log")

        added = first.add(key)
        if added.returncode != 0:
            fail("--add with the relay's key: %d %s" % (added.returncode, added.stderr))
        first.run()
        first.wait_open("the tunnel open with the device there")

        # Linux keeps every pseudo-terminal at 8 data bits without parity whatever is asked, so speed and stop
        # bits are what can be seen to travel here; data bits and parity are the agent's unit tests' part.
        with serial.Serial(first.path, 19200, stopbits=serial.STOPBITS_TWO, timeout=TIMEOUT) as port:
            deadline_wait(lambda: device.line() == (19200, 8, "none", 2), "19200 8N2 on the device's line")
            port.baudrate, port.stopbits = 57600, serial.STOPBITS_ONE
            deadline_wait(lambda: device.line() == (57600, 8, "none", 1), "57600 8N1 on the device's line")
            started = time.monotonic()
            exchange(port, device, PAYLOAD, "the first exchange")
            print("64 KiB there and back through relay and agent in %.2f s" % (time.monotonic() - started))

            # The agent goes away and comes back: the desktop hears of the loss, the line gets its settings again.
            stop(agent, "the device agent")
            first.out.wait_for(lambda l: l.startswith("tunnel 1 slot 1 client: Тунель закрыт: Соединение потеряно"),
                               "the device's loss told to the desktop")
            agent = start_agent()
            first.wait_open("the tunnel open again after the agent's restart")
            deadline_wait(lambda: device.line() == (57600, 8, "none", 1), "the settings again after the restart")
            exchange(port, device, PAYLOAD[:4096], "after the agent's restart")

            # The relay goes away and comes back on the same ports: desktop and agent return by themselves.
            relay.stop()
            first.out.wait_for(lambda l: l.startswith("tunnel 1 slot 1 client: Не подключен к серверу"),
                               "the lost session")
            stopped = time.monotonic()
            relay.start()
            relay.out.wait_for(lambda l: "joins tunnel \"meter\" (device agent)" in l, "the agent back")
            first.wait_open("the tunnel open again after the relay's restart")
            print("the tunnel was back %.2f s after the relay restarted" % (time.monotonic() - stopped))
            exchange(port, device, PAYLOAD[:4096], "after the relay's restart")

            # A second desktop elsewhere: refused, then it takes over; the first is told who took it.
            forwarder = Forwarder(relay.client_port)
            second = Desktop(headless, folder, "desktop-b", forwarder.port)
            added = second.add(key)
            if added.returncode != 0:
                fail("--add on the second desktop: %d %s" % (added.returncode, added.stderr))
            second.run("--force-interfering")
            with serial.Serial(second.path, 38400, timeout=TIMEOUT) as taker:
                second.out.wait_for(lambda l: "с ip адреса 127.0.0.1" in l, "the refusal naming the first desktop")
                first.out.wait_for(lambda l: "с ip адреса 127.0.0.2 был открыт новый туннель" in l,
                                   "the first desktop told who took over")
                second.wait_open("the tunnel open on the second desktop")
                deadline_wait(lambda: device.line()[0] == 38400, "the second desktop's speed on the device's line")
                exchange(taker, device, PAYLOAD[:8192], "through the second desktop")
                # The first desktop, not told to push through, stops its work.
                first.out.wait_for(lambda l: "work stopped: an interfering tunnel was not taken over" in l,
                                   "the first desktop to give up")
                if first.proc.wait(timeout=TIMEOUT) != 1:
                    fail("the first desktop ended with %d" % first.proc.returncode)
                stop(second.proc, "the second desktop")

        stop(agent, "the device agent")
        relay.stop()
        for line in relay.log:
            if key in line:
                fail("the tunnel key is in the relay's log: " + line)
        with open(relay.registry, "rb") as f:
            if key.encode() in f.read():
                fail("the tunnel key is stored in clear")
        print("PASS")


if __name__ == "__main__":
    main()
