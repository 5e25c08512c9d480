#!/usr/bin/env python3
"""A serial program we did not write (pyserial) on the A side of a Linux pair whose B side a real
TComPortThread works. Checks the settings reports and every byte in both directions.

usage: pyserial_pair_test.py <setupc> <pair driver>
"""
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

import serial

INSTALL = ["install", "PortName=COM#,PluginMode=no,ExclusiveMode=no",
           "PortName=-,ExclusiveMode=yes,ri=ropen,PluginMode=no"]
TIMEOUT = 20.0


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


class Driver:
    def __init__(self, path, pair, env):
        self.proc = subprocess.Popen([path, str(pair)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, kinds):
        """The next line whose first word is one of `kinds` (others are skipped)."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                fail("timed out waiting for " + "/".join(kinds))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                fail("driver ended while waiting for " + "/".join(kinds))
            word, _, rest = line.partition(" ")
            if word in kinds:
                return word, rest

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()


def main():
    setupc, driver_path = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="orv-pyserial-") as data_home:
        env = dict(os.environ, XDG_DATA_HOME=data_home)
        installed = subprocess.run([setupc] + INSTALL, env=env, capture_output=True, text=True)
        if installed.returncode != 0:
            fail("setupc install: " + installed.stderr)
        refused = subprocess.run([setupc, "install", "PortName=COM#"], env=env, capture_output=True, text=True)
        if refused.returncode == 0 or not refused.stderr:
            fail("setupc accepted an unsupported command")

        driver = Driver(driver_path, 0, env)
        _, a_side = driver.next(["ASIDE"])
        _, report = driver.next(["SETTINGS"])
        if report != "PortOpened: False, Speed=9600, DataBits=8, Parity=none, StopBits=1":
            fail("first report: " + report)

        port = serial.Serial(a_side, baudrate=115200, stopbits=serial.STOPBITS_TWO, timeout=TIMEOUT)
        want_open = "PortOpened: True, Speed=115200, DataBits=8, Parity=none, StopBits=2"
        while True:
            _, report = driver.next(["SETTINGS"])
            if not report.startswith("PortOpened: True"):
                fail("report while open: " + report)
            if report == want_open:
                break

        # Program -> tunnel: every byte value, the escape byte 0x61 next to 0x00 included.
        written = bytes(range(256)) * 8 + b"\x61\x00\x61\x61\x00a"
        port.write(written)
        port.flush()
        received = b""
        while len(received) < len(written):
            _, hex_bytes = driver.next(["DATA"])
            received += bytes.fromhex(hex_bytes)
        if received != written:
            fail("bytes from the program arrived changed")

        # Tunnel -> program: bytes queued by the other slot.
        queued = bytes(reversed(range(256))) * 8 + b"\x00\x61\x00"
        driver.send("SEND " + queued.hex().upper())
        read_back = port.read(len(queued))
        if read_back != queued:
            fail("bytes for the program arrived changed: %d of %d bytes" % (len(read_back), len(queued)))

        port.close()
        _, report = driver.next(["SETTINGS"])
        if report != "PortOpened: False, Speed=115200, DataBits=8, Parity=none, StopBits=2":
            fail("report after close: " + report)

        driver.send("QUIT")
        driver.next(["END"])
        if driver.proc.wait(timeout=TIMEOUT) != 0:
            fail("driver exit code")
        # The pair outlives the tunnel that held it: its A side stays until the pair is removed.
        if not os.path.exists(a_side):
            fail("the A side went away with the B side")

        removed = subprocess.run([setupc, "remove", "0"], env=env, capture_output=True, text=True)
        if removed.returncode != 0:
            fail("setupc remove: " + removed.stderr)
        if os.path.lexists(a_side):
            fail("the A side outlived its pair")
    print("pyserial pair test passed")


if __name__ == "__main__":
    main()
