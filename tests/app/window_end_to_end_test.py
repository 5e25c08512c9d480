#!/usr/bin/env python3
"""OrvalisTunnel end to end: the real window program, offscreen, with one saved tunnel (added by the
headless program, which installs a real pair) pointing at relay-sim. It starts work by itself; a
pyserial program on the pair's A side sets 57600 baud and 2 stop bits and exchanges 16 KiB each way
with relay-sim's TCP device; the settings text reaches the service; SIGTERM closes the window and every
worker ends within the program's 2 s (exit code 0). Then, against a relay service that never answers,
SIGTERM while the first start checks the key closes the window at once, without spinning meanwhile.

usage: window_end_to_end_test.py <OrvalisTunnel> <orvalis-tunnel-headless> <relay-sim>
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "headless"))
from headless_end_to_end_test import (INITIAL_KEY, KEY, STOP_DEADLINE, TIMEOUT, Lines, RelaySim,  # noqa: E402
                                      SilentRelay, connect_device, cpu_seconds, deadline_wait, fail,
                                      point_at_relay, spawn, stop_with_sigterm)

SIZE = 16 * 1024
TO_DEVICE = bytes((i * 7 + 3) & 0xFF for i in range(SIZE))
FROM_DEVICE = bytes((i * 13 + 5) & 0xFF for i in range(SIZE))


def stop_during_key_check(window, config, env):
    """SIGTERM while the first start checks the saved key at a relay service that never answers: the check
    ends, the window closes with exit code 0, and the processor time it uses meanwhile stays small (a stop
    request left on its descriptor kept the loop busy)."""
    silent = SilentRelay()
    point_at_relay(config, silent.port)
    program = spawn([window], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = Lines(program, "OrvalisTunnel")
    deadline_wait(lambda: silent.accepted, "the key check's connection")
    cpu_before = cpu_seconds(program.pid)
    cpu_after = cpu_before
    program.send_signal(signal.SIGTERM)
    end = time.monotonic() + STOP_DEADLINE
    while program.poll() is None:
        if time.monotonic() > end:
            program.kill()
            fail("the window was still open %.0f s after SIGTERM during a key check (%.2f s of processor time "
                 "meanwhile); its output: %s" % (STOP_DEADLINE, cpu_after - cpu_before, out.seen[-20:]))
        try:
            cpu_after = cpu_seconds(program.pid)
        except (OSError, IndexError, ValueError):
            pass  # it has just ended
        time.sleep(0.05)  # a poll interval, not a synchronisation
    silent.close()
    if program.returncode != 0:
        fail("SIGTERM during a key check: exit code %d; its output: %s" % (program.returncode, out.seen[-20:]))
    if cpu_after - cpu_before > 1.0:
        fail("%.2f s of processor time between SIGTERM and the end" % (cpu_after - cpu_before))
    print("SIGTERM during a key check: closed, %.2f s of processor time meanwhile" % (cpu_after - cpu_before))


def main():
    window, headless, relay_sim = sys.argv[1], sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory(prefix="orv-window-e2e-") as folder:
        env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                   XDG_DATA_HOME=os.path.join(folder, "data"), XDG_RUNTIME_DIR=folder, QT_QPA_PLATFORM="offscreen")
        relay = RelaySim(relay_sim, folder, device_ports={KEY: 0})
        config = os.path.join(folder, "config", "Lindqvo", "OrvalisTunnel", "settings.cfg")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as f:
            f.write("[Relay]\nDefaultServer=127.0.0.1:%d\nInitialKey=%s\n" % (relay.port, INITIAL_KEY))
        added = subprocess.run([headless, "--add"], input=KEY + "\n", env=env, capture_output=True, text=True,
                               timeout=TIMEOUT)
        if added.returncode != 0:
            fail("--add ended with %d: %s" % (added.returncode, added.stderr))
        path = added.stdout.strip().split(" ")[-1]

        device = connect_device(relay.device_ports[KEY])
        accepted_before = len([r for r in relay.records("auth") if r.get("verdict") == "accept"])
        program = spawn([window], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out = Lines(program, "OrvalisTunnel")
        deadline_wait(lambda: os.path.exists(path), "the A side " + path)
        deadline_wait(lambda: len([r for r in relay.records("auth") if r.get("verdict") == "accept"]) > accepted_before,
                      "the tunnel's authorization at the service")

        got_at_device = bytearray()

        def device_side():
            device.sendall(FROM_DEVICE)
            while len(got_at_device) < SIZE:
                chunk = device.recv(65536)
                if not chunk:
                    return
                got_at_device.extend(chunk)

        with serial.Serial(path, 57600, stopbits=serial.STOPBITS_TWO, timeout=TIMEOUT) as port:
            # Bytes written before the tunnel holds the pair's B side would be dropped, as on a cable with
            # nobody at the far end: the tunnel's report of the open port says it holds it.
            deadline_wait(lambda: relay.port_opened(KEY, 57600), "the tunnel to hold the pair")
            talker = threading.Thread(target=device_side, daemon=True)
            talker.start()
            port.write(TO_DEVICE)
            back = bytearray()
            end = time.monotonic() + TIMEOUT
            while len(back) < SIZE and time.monotonic() < end:
                back.extend(port.read(SIZE - len(back)))
            talker.join(TIMEOUT)
        if bytes(got_at_device) != TO_DEVICE:
            fail("the device got %d bytes, not the %d written (or other bytes)" % (len(got_at_device), SIZE))
        if bytes(back) != FROM_DEVICE:
            fail("the program read %d bytes, not the device's %d (or other bytes)" % (len(back), SIZE))
        deadline_wait(lambda: any("Speed=57600" in r.get("text", "") and "StopBits=2" in r.get("text", "")
                                  for r in relay.records("settings")), "the settings text at the service")
        device.close()

        code, took = stop_with_sigterm(program, "the window")
        print("16 KiB each way; the window closed %.2f s after SIGTERM" % took)
        if code != 0:
            fail("the program ended with %d (3: workers left); its output: %s" % (code, out.seen[-20:]))
        relay.stop()
        stop_during_key_check(window, config, env)
        removed = subprocess.run([headless, "--remove", "1"], env=env, capture_output=True, text=True, timeout=TIMEOUT)
        if removed.returncode != 0:
            fail("--remove ended with %d: %s" % (removed.returncode, removed.stderr))
    print("PASS")


if __name__ == "__main__":
    main()
