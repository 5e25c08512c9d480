#!/usr/bin/env python3
"""The far end of a real COM port for the Win32 serial port tests under Wine.

Creates a Linux pseudo-terminal, maps a free COM name of the Wine prefix to it (a link
$WINEPREFIX/dosdevices/comN -> /dev/pts/M), runs the Windows test program under Wine with that name
in ORV_TEST_COM_PORT and answers it through the pseudo-terminal's master side. Commands end with a
line break:

  ping       -> "pong\\n"
  call       -> "ping\\n" (the test answers "pong")
  pong       -> "heard pong\\n"
  send N     -> N bytes of the test pattern
  take N     -> reads the next N bytes, then "took N ok\\n" or "took N bad\\n"

Exits with the test program's exit code; fails when it never spoke to us or the deadline passed.

usage: wine_com_port_peer.py <wine> <test program> [test arguments...]
"""
import errno
import os
import select
import subprocess
import sys
import time
import tty

DEADLINE_SECONDS = 240
FIRST_PORT, LAST_PORT = 100, 255  # far from the ports Wine maps to /dev/ttyS*


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


def fail(message):
    print("wine_com_port_peer: " + message, file=sys.stderr, flush=True)
    sys.exit(1)


def prefix_devices(wine):
    prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".wine")
    devices = os.path.join(prefix, "dosdevices")
    if not os.path.isdir(devices):
        subprocess.run([wine, "wineboot", "--init"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=DEADLINE_SECONDS, check=False)
    if not os.path.isdir(devices):
        fail("no Wine prefix at " + prefix)
    return devices


def map_free_port(devices, target):
    """Links the first free comN to `target`; the link's creation is the claim, so runs sharing a
    prefix never take the same name."""
    for n in range(FIRST_PORT, LAST_PORT + 1):
        link = os.path.join(devices, "com%d" % n)
        try:
            os.symlink(target, link)
            return "COM%d" % n, link
        except FileExistsError:
            continue
    fail("no free COM name in " + devices)


class Peer:
    def __init__(self, master):
        self.master = master
        self.inbox = b""
        self.outbox = b""
        self.taking = 0  # bytes still expected by "take"
        self.taken = b""
        self.commands = 0

    def received(self, data):
        self.inbox += data
        while True:
            if self.taking:
                piece = self.inbox[:self.taking]
                self.inbox = self.inbox[len(piece):]
                self.taken += piece
                self.taking -= len(piece)
                if self.taking:
                    return
                n = len(self.taken)
                self.outbox += b"took %d %s\n" % (n, b"ok" if self.taken == pattern(n) else b"bad")
                self.taken = b""
            line, found, rest = self.inbox.partition(b"\n")
            if not found:
                return
            self.inbox = rest
            self.command(line.decode("latin-1").split())

    def command(self, words):
        self.commands += 1
        if words == ["ping"]:
            self.outbox += b"pong\n"
        elif words == ["call"]:
            self.outbox += b"ping\n"
        elif words == ["pong"]:
            self.outbox += b"heard pong\n"
        elif len(words) == 2 and words[0] == "send" and words[1].isdigit():
            self.outbox += pattern(int(words[1]))
        elif len(words) == 2 and words[0] == "take" and words[1].isdigit():
            self.taking = int(words[1])  # the loop in received() takes them next
        else:
            self.outbox += b"unknown\n"


def main():
    if len(sys.argv) < 3:
        fail("usage: wine_com_port_peer.py <wine> <test program> [arguments...]")
    wine, program, arguments = sys.argv[1], sys.argv[2], sys.argv[3:]
    devices = prefix_devices(wine)
    master, slave = os.openpty()
    # Raw bytes both ways; the slave stays open here so the master never reads a hang-up between runs.
    tty.setraw(slave)
    os.set_blocking(master, False)
    name, link = map_free_port(devices, os.ttyname(slave))
    peer = Peer(master)
    deadline = time.monotonic() + DEADLINE_SECONDS
    try:
        env = dict(os.environ, ORV_TEST_COM_PORT=name)
        child = subprocess.Popen([wine, program] + arguments, env=env)
        while child.poll() is None:
            if time.monotonic() > deadline:
                child.kill()
                child.wait()
                fail("the test program did not end within %d s" % DEADLINE_SECONDS)
            # The short select time-out only bounds how late the child's end is seen.
            readable, writable, _ = select.select([master], [master] if peer.outbox else [], [], 0.05)
            if readable:
                try:
                    peer.received(os.read(master, 65536))
                except OSError as error:
                    if error.errno not in (errno.EAGAIN, errno.EIO):
                        raise
            if writable and peer.outbox:
                try:
                    peer.outbox = peer.outbox[os.write(master, peer.outbox):]
                except BlockingIOError:
                    pass
        code = child.returncode
    finally:
        os.unlink(link)
        os.close(master)
        os.close(slave)
    if code == 0 and peer.commands == 0:
        fail("the test program never spoke on " + name)
    sys.exit(code)


if __name__ == "__main__":
    main()
