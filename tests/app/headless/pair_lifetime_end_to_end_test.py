#!/usr/bin/env python3
"""A pair outlives its tunnel: a pyserial program opens a pair's A side right after the pair was added and
keeps that one handle while the headless program (its tunnel) is started and stopped four times; each
time bytes flow both ways on the same handle. A second open of an A side held with TIOCEXCL fails, as on
a serial device.
Removing the pair takes its A side away and ends the pair keeper, which held its last pair.

usage: pair_lifetime_end_to_end_test.py <orvalis-tunnel-headless> <relay-sim>
"""
import fcntl
import os
import subprocess
import sys
import tempfile
import time

import serial

from headless_end_to_end_test import (INITIAL_KEY, KEY, TIMEOUT, Lines, RelaySim, connect_device,
                                      deadline_wait, fail, spawn, stop_with_sigterm)

ROUNDS = 4
TIOCEXCL = 0x540C


def keeper_pid(registry):
    """The pid of a live keeper of `registry`, or None (read from /proc: no procps needed)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and len(args) >= 2 and args[0].endswith(b"orv-pair-keeper") and args[1] == registry.encode():
            return int(pid)
    return None


def keeper_running(registry):
    return keeper_pid(registry) is not None


def add_tunnel_with_pair(headless, relay_sim, folder):
    """relay-sim with one tunnel, settings in `folder` pointing at it, and that tunnel added with a pair.
    Returns the environment, the relay, the settings file, the A side's path and the pair registry."""
    env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"),
               XDG_DATA_HOME=os.path.join(folder, "data"))
    relay = RelaySim(relay_sim, folder, device_ports={KEY: 0})
    config = os.path.join(folder, "config", "settings.cfg")
    os.makedirs(os.path.dirname(config))
    with open(config, "w") as f:
        f.write("[Relay]\nDefaultServer=127.0.0.1:%d\nInitialKey=%s\n" % (relay.port, INITIAL_KEY))
    added = subprocess.run([headless, "--config", config, "--add"], input=KEY + "\n", env=env,
                           capture_output=True, text=True, timeout=TIMEOUT)
    if added.returncode != 0:
        fail("--add ended with %d: %s" % (added.returncode, added.stderr))
    path = added.stdout.strip().split(" ")[-1]
    registry = os.path.dirname(os.path.dirname(path))
    # No tunnel runs yet, and the A side is there to be opened.
    deadline_wait(lambda: os.path.exists(path), "the A side after the pair was added")
    return env, relay, config, path, registry


def second_open_refused(path):
    """Opens the A side from another process without the privilege that lets root past an exclusive
    terminal; True when the open fails with EBUSY."""
    probe = [sys.executable, "-c",
             "import errno, os, sys\n"
             "try:\n    os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\nexcept OSError as e:\n"
             "    sys.exit(16 if e.errno == errno.EBUSY else 1)\nsys.exit(0)\n", path]
    if os.geteuid() == 0:
        probe = ["setpriv", "--bounding-set", "-sys_admin", "--inh-caps", "-sys_admin"] + probe
    return subprocess.run(probe, timeout=TIMEOUT).returncode == 16


def main():
    headless, relay_sim = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="orv-pair-life-") as folder:
        env, relay, config, path, registry = add_tunnel_with_pair(headless, relay_sim, folder)

        device = connect_device(relay.device_ports[KEY])
        with serial.Serial(path, 57600, timeout=TIMEOUT) as port:
            # Exclusive as a serial device on Linux is: when the program asks for it.
            fcntl.ioctl(port.fd, TIOCEXCL)
            if not second_open_refused(path):
                fail("a second open of an A side held with TIOCEXCL was let in")
            for round_ in range(ROUNDS):
                run = spawn([headless, "--config", config], env=env, stdout=subprocess.PIPE, text=True,
                                       bufsize=1)
                out = Lines(run, "headless")
                # The tunnel is open, and it holds the B side and sees the program that held the A side
                # all along (the two lines come in either order).
                wanted = {"tunnel 1 slot 1 client: Туннель открыт",
                          "tunnel 1 slot 2 com: Порт открыт сторонним приложением"}
                seen = set()
                out.wait_for(lambda l: (l in wanted and seen.add(l)) or seen == wanted,
                             "the open tunnel holding the program's port")
                up = b"up %d " % round_ + bytes(range(256))
                port.write(up)
                got = bytearray()
                end = time.monotonic() + TIMEOUT
                while len(got) < len(up) and time.monotonic() < end:
                    got.extend(device.recv(65536))
                if bytes(got) != up:
                    fail("round %d: the device got %r" % (round_, bytes(got[:40])))
                down = b"down %d " % round_ + bytes(reversed(range(256)))
                device.sendall(down)
                back = port.read(len(down))
                if back != down:
                    fail("round %d: the program read %r" % (round_, back[:40]))
                code, _ = stop_with_sigterm(run, "the headless program")
                if code != 0:
                    fail("round %d: the headless program ended with %d" % (round_, code))
            print("one handle carried bytes both ways through %d starts and stops of the tunnel" % ROUNDS)
        device.close()
        relay.stop()

        removed = subprocess.run([headless, "--config", config, "--remove", "1"], env=env, capture_output=True,
                                 text=True, timeout=TIMEOUT)
        if removed.returncode != 0:
            fail("--remove ended with %d: %s" % (removed.returncode, removed.stderr))
        if os.path.lexists(path):
            fail("the A side outlived its pair")
        deadline_wait(lambda: not keeper_running(registry), "the keeper of the last pair to end")
    print("PASS")


if __name__ == "__main__":
    main()
