#!/usr/bin/env python3
"""orvalis-device-agent as users run it: on the slave of a pseudo-terminal whose master plays the serial
device, against a device listener on loopback that the test plays. The first line, 16 KiB each way with
every byte checked, the desktop program's settings on the line (a pseudo-terminal keeps 8 bits without
parity whatever is set, so the data bits and parity are read from the log), texts it cannot read, the
listener dropping the connection and the agent coming back, SIGTERM; then a run from a config file
ended by SIGINT, and the command line's answers.

usage: device_agent_process_test.py <orvalis-device-agent> <project version>
"""
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

TIMEOUT = 20.0
IDENTITY = "356938035643809"
DATA, SETTINGS, KEEP_ALIVE = 1, 2, 3
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "headless"))
from headless_end_to_end_test import CHILDREN, fail  # noqa: E402


def check(condition, message):
    if not condition:
        fail(message)


def pattern(seed, size):
    """Bytes that no shift of themselves matches, so a lost or doubled byte shows."""
    return bytes(((i + seed) * 2654435761 >> 13) & 0xFF for i in range(size))


def frame(kind, payload):
    return bytes([kind, len(payload) >> 8, len(payload) & 0xFF]) + payload


class Agent:
    """The program, its stderr log read on a thread of its own."""

    def __init__(self, program, args):
        self.proc = subprocess.Popen([program] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        CHILDREN.append(self.proc)
        self.log = []
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stderr:
            with self.lock:
                self.log.append(line.rstrip("\n"))

    def lines(self):
        with self.lock:
            return list(self.log)

    def count(self, text):
        return sum(text in line for line in self.lines())

    def wait_log(self, text, times=1):
        end = time.monotonic() + TIMEOUT
        while self.count(text) < times:
            if time.monotonic() > end:
                fail("no log line with %r; the log:\n  %s" % (text, "\n  ".join(self.lines())))
            time.sleep(0.01)  # a poll interval, not a synchronisation

    def end(self, signo):
        self.proc.send_signal(signo)
        try:
            code = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("the agent did not exit after signal %d" % signo)
        check(code == 0, "exit code %d after signal %d; the log:\n  %s" % (code, signo, "\n  ".join(self.lines())))


class Listener:
    """The relay's device listener, one connection at a time."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.conn = None
        self.buffer = b""

    def accept(self):
        """The next connection's first line."""
        if self.conn:
            self.conn.close()
        self.sock.settimeout(TIMEOUT)
        try:
            self.conn, _ = self.sock.accept()
        except socket.timeout:
            fail("the agent did not connect")
        self.buffer = b""
        while b"\n" not in self.buffer:
            self._fill()
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line + b"\n"

    def _fill(self):
        self.conn.settimeout(TIMEOUT)
        try:
            chunk = self.conn.recv(65536)
        except socket.timeout:
            fail("nothing from the agent")
        check(chunk, "the agent closed the connection")
        self.buffer += chunk

    def read_data(self, size):
        """Data frames' payloads until `size` bytes; keep-alives are skipped."""
        data = b""
        while len(data) < size:
            while len(self.buffer) < 3 or len(self.buffer) < 3 + (self.buffer[1] << 8 | self.buffer[2]):
                self._fill()
            kind, length = self.buffer[0], self.buffer[1] << 8 | self.buffer[2]
            check(kind in (DATA, KEEP_ALIVE), "unexpected frame kind %d" % kind)
            if kind == DATA:
                data += self.buffer[3:3 + length]
            self.buffer = self.buffer[3 + length:]
        return data

    def send(self, kind, payload):
        self.conn.sendall(frame(kind, payload))


class Device:
    """The pseudo-terminal's master: the serial device's side."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(self.master, False)

    def read(self, size):
        data = b""
        end = time.monotonic() + TIMEOUT
        while len(data) < size and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if ready:
                data += os.read(self.master, size - len(data))
        return data

    def write(self, data):
        end = time.monotonic() + TIMEOUT
        while data and time.monotonic() < end:
            _, ready, _ = select.select([], [self.master], [], 0.2)
            if ready:
                data = data[os.write(self.master, data):]
        check(not data, "the agent does not read the serial port")

    def line(self):
        """Speed code, two stop bits, odd parity: what a pseudo-terminal shows of its line."""
        attrs = termios.tcgetattr(self.master)
        return attrs[5], bool(attrs[2] & termios.CSTOPB), bool(attrs[2] & termios.PARODD)

    def wait_line(self, expected):
        end = time.monotonic() + TIMEOUT
        while self.line() != expected:
            if time.monotonic() > end:
                fail("the line is %r, not %r" % (self.line(), expected))
            time.sleep(0.01)  # a poll interval, not a synchronisation


def exchange(listener, device, size, seed):
    to_device = pattern(seed, size)
    listener.send(DATA, to_device[:size // 2])
    listener.send(DATA, to_device[size // 2:])
    got = device.read(size)
    check(got == to_device, "the device got %d bytes, %s" % (len(got), "in order" if to_device.startswith(got) else
                                                              "not the ones sent"))
    from_device = pattern(seed + 1, size)
    writer = threading.Thread(target=device.write, args=(from_device,))
    writer.start()
    got = listener.read_data(size)
    writer.join()
    check(got == from_device, "the relay got %d bytes, not the ones written" % len(got))


def main_run(program):
    listener = Listener()
    device = Device()
    agent = Agent(program, ["--relay", "127.0.0.1:%d" % listener.port, "--identity", IDENTITY,
                            "--serial-port", device.path])
    hello = listener.accept()
    check(hello == (IDENTITY + " orvalis-agent/1\r\n").encode(), "first line %r" % hello)
    agent.wait_log("identified as " + IDENTITY)
    check(device.line() == (termios.B9600, False, False), "the line starts at 9600 8N1: %r" % (device.line(),))

    exchange(listener, device, 16 * 1024, 0)

    # The desktop program's settings, with the takeover mark it may add.
    listener.send(SETTINGS, b"PortOpened: True, Speed=19200, DataBits=7, Parity=even, StopBits=2")
    device.wait_line((termios.B19200, True, False))
    agent.wait_log("line settings applied: 19200 7E2")
    listener.send(SETTINGS, b"PortOpened: True, Speed=115200, DataBits=8, Parity=odd, StopBits=1 Force=true")
    device.wait_line((termios.B115200, False, True))
    agent.wait_log("line settings applied: 115200 8O1")

    # A closed port and texts it cannot read change nothing; the good text after them shows they were taken.
    listener.send(SETTINGS, b"PortOpened: False, Speed=9600, DataBits=8, Parity=none, StopBits=1")
    listener.send(SETTINGS, b"PortOpened: True, Speed=fast, DataBits=8, Parity=none, StopBits=1")
    listener.send(SETTINGS, b"\xff\x00garbage")
    check(device.line() == (termios.B115200, False, True), "a text changed the line")
    listener.send(SETTINGS, b"PortOpened: True, Speed=57600, DataBits=8, Parity=none, StopBits=2")
    device.wait_line((termios.B57600, True, False))
    check(agent.count("the user's program closed its port; the line stays as it is") == 1, "closed port not logged")
    check(agent.count("(Speed must be a number from 1 to 2147483647)") == 1, "bad speed not logged")
    check(agent.count('"\\xFF\\x00garbage"; the line stays as it is') == 1,
          "unreadable text not logged safely:\n  " + "\n  ".join(agent.lines()))

    # The relay drops the connection: the agent comes back by itself, and the port keeps its settings.
    listener.conn.close()
    listener.conn = None
    agent.wait_log("relay connection lost: the relay closed the connection; reconnecting every 3 s")
    hello = listener.accept()
    check(hello == (IDENTITY + " orvalis-agent/1\r\n").encode(), "first line after reconnecting %r" % hello)
    agent.wait_log("identified as " + IDENTITY, times=2)
    check(device.line() == (termios.B57600, True, False), "the line changed across the reconnect")
    exchange(listener, device, 4096, 50)

    agent.end(signal.SIGTERM)
    check(agent.lines()[-1] == "stopped", "the last line is %r" % agent.lines()[-1])
    for line in agent.lines():
        check(len(line) < 300, "a log line of %d characters" % len(line))


def config_run(program, folder):
    listener = Listener()
    device = Device()
    config = os.path.join(folder, "agent.conf")
    with open(config, "w") as f:
        f.write("# the bench device\nserial_port = %s\nrelay = 127.0.0.1:%d\nidentity = CONF-1\n"
                "speed = 38400\nstop_bits = 2\n" % (device.path, listener.port))
    agent = Agent(program, ["--config", config])
    check(listener.accept() == b"CONF-1 orvalis-agent/1\r\n", "first line from the config's identity")
    check(device.line() == (termios.B38400, True, False), "the config's line: %r" % (device.line(),))
    exchange(listener, device, 1024, 99)
    agent.end(signal.SIGINT)


def command_line(program, version, folder):
    def run(args):
        return subprocess.run([program] + args, capture_output=True, text=True, timeout=TIMEOUT)

    done = run(["--version"])
    check(done.returncode == 0 and done.stdout == "orvalis-device-agent %s\n" % version, "--version: %r" % done.stdout)
    done = run(["--help"])
    check(done.returncode == 0 and done.stdout.startswith("usage: orvalis-device-agent"), "--help: %r" % done.stdout)

    bad_config = os.path.join(folder, "bad.conf")
    with open(bad_config, "w") as f:
        f.write("identity = A1\nbaud = 9600\n")
    for args, message in [
        (["--relay", "relay.example", "--identity", "A", "--serial-port", "/dev/ttyUSB0"],
         "--relay: must be HOST:PORT"),
        (["--config", bad_config], bad_config + ":2: unknown key 'baud'"),
        (["--config", os.path.join(folder, "missing.conf")], "the file does not exist"),
        (["--serial-port", "/dev/ttyUSB0", "--port", "7"], "unknown option --port"),
    ]:
        done = run(args)
        check(done.returncode == 2, "%r: exit code %d" % (args, done.returncode))
        check(done.stderr.startswith("orvalis-device-agent: ") and message in done.stderr,
              "%r: stderr %r" % (args, done.stderr))


def main():
    program, version = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="orv-agent-") as folder:
        command_line(program, version, folder)
        main_run(program)
        config_run(program, folder)
    print("device agent process test passed")


if __name__ == "__main__":
    main()
