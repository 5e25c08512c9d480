#!/usr/bin/env python3
"""orvalis-tunnel-headless.exe end to end under Wine against relay-sim on loopback, com0com stood in
(tests/support/wine_pairs.py: its setup utility and its driver): --add with the demo key installs a pair
through pairinst.exe and the setup utility, --list shows the tunnel with its COM name, a run carries 16 KiB
each way at once between the test (playing the program on the pair's A side) and relay-sim's TCP device,
Ctrl+C ends the run cleanly, and --remove runs the utility's removal, which takes the pair's records away.

Not under Wine:
- the A side's own opens and line settings: the driver's stand-in counts its A side open at 9600 8N1 all
  the time (the program on it is a Linux pseudo-terminal);
- the elevation prompt: Wine's user is no administrator, so pairinst.exe and the removal start with the
  "runas" verb, which Wine carries out at once without asking.
How the run is stopped: SIGINT to the Wine process, which Wine hands to the program as the console's Ctrl+C;
SIGTERM would end the Wine process at once, without the program's clean stop.

usage: headless_wine_end_to_end_test.py <wine64> <orvalis-tunnel-headless.exe> <stand-ins' folder> <relay-sim>
Exits with 77 (skipped) when there is no relay-sim for this machine.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

import headless_end_to_end_test as e2e  # noqa: E402
from wine_pairs import TemporaryPrefix, WinePairs, records_present, windows_path  # noqa: E402

SKIPPED = 77
TIMEOUT = 60.0  # one Wine program run, its start included
TO_PROGRAM = bytes(range(256)) * 64  # 16 KiB, every byte value (the driver's escape byte among them)
TO_DEVICE = bytes(reversed(TO_PROGRAM))


def carry_both_ways(relay, pair):
    """relay-sim's device and the program on the pair send to each other at the same time, each reading
    while it writes."""
    device = e2e.connect_device(relay.device_ports[e2e.KEY])
    got = {}

    def device_side():
        at_device = bytearray()
        device.sendall(TO_PROGRAM)
        while len(at_device) < len(TO_DEVICE):
            chunk = device.recv(65536)
            if not chunk:
                break
            at_device.extend(chunk)
        got["device"] = bytes(at_device)

    readers = [threading.Thread(target=device_side, daemon=True),
               threading.Thread(target=lambda: got.update(program=pair.receive(len(TO_PROGRAM), TIMEOUT)),
                                daemon=True)]
    for reader in readers:
        reader.start()
    if not pair.send(TO_DEVICE, TIMEOUT):
        e2e.fail("the tunnel did not take the program's bytes within %.0f s" % TIMEOUT)
    for reader in readers:
        reader.join(TIMEOUT)
    device.close()
    if got.get("program") != TO_PROGRAM:
        e2e.fail("the program got %d bytes, not the device's %d (or other bytes)"
                 % (len(got.get("program", b"")), len(TO_PROGRAM)))
    if got.get("device") != TO_DEVICE:
        e2e.fail("the device got %d bytes, not the program's %d (or other bytes)"
                 % (len(got.get("device", b"")), len(TO_DEVICE)))


def main():
    wine, headless, stand_ins, relay_sim = sys.argv[1:5]
    if not os.access(relay_sim, os.X_OK):
        print("SKIP: no relay-sim for this machine at %s (build it in the release preset, or point "
              "ORV_HOST_RELAY_SIM at one)" % relay_sim)
        sys.exit(SKIPPED)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="orv-headless-wine-") as folder, TemporaryPrefix(wine), \
            WinePairs(wine, stand_ins, count=1, play_program=True) as pairs:
        relay = e2e.RelaySim(relay_sim, folder)
        config = os.path.join(folder, "settings.ini")
        with open(config, "w") as f:
            f.write("[Relay]\nDefaultServer=127.0.0.1:%d\nInitialKey=%s\n" % (relay.port, e2e.INITIAL_KEY))
        command = [wine, headless, "--config", windows_path(config)]
        env = pairs.env()

        def headless_run(args, stdin=""):
            return subprocess.run(command + args, input=stdin, env=env, capture_output=True, text=True,
                                  timeout=TIMEOUT)

        added = headless_run(["--add"], e2e.KEY + "\n")
        found = re.match(r"tunnel 1 added, com port: (COM\d+)", added.stdout)
        if added.returncode != 0 or not found:
            e2e.fail("--add: %d %r %r" % (added.returncode, added.stdout, added.stderr))
        pair = pairs.by_com_name(found.group(1))
        if not pair:
            e2e.fail("--add took %s, not a claimed pair" % found.group(1))
        if records_present(wine, pair.number) != {"CNCA", "CNCB"}:
            e2e.fail("the records of pair %d after --add: %s" % (pair.number, records_present(wine, pair.number)))
        listed = headless_run(["--list"])
        if listed.returncode != 0 or listed.stdout != "1 com port %s pair %d key set\n" % (pair.com_name, pair.number):
            e2e.fail("--list: %d %r %r" % (listed.returncode, listed.stdout, listed.stderr))

        run = e2e.spawn(command + ["--log"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                        bufsize=1)
        out = e2e.Lines(run, "headless")
        out.wait_for(lambda l: l.startswith("tunnel 1 com port: %s" % pair.com_name), "the COM port", TIMEOUT)
        out.wait_for(lambda l: l == "tunnel 1 slot 1 client: Туннель открыт", "the tunnel open", TIMEOUT)
        e2e.deadline_wait(lambda: relay.port_opened(e2e.KEY), "the tunnel to hold the pair's B side", TIMEOUT)
        exchanged = time.monotonic()
        carry_both_ways(relay, pair)
        print("16 KiB each way at once in %.2f s" % (time.monotonic() - exchanged))

        stopping = time.monotonic()
        run.send_signal(signal.SIGINT)
        try:
            code = run.wait(timeout=e2e.STOP_DEADLINE)
        except subprocess.TimeoutExpired:
            e2e.fail("Ctrl+C did not end the run within %.0f s" % e2e.STOP_DEADLINE)
        if code != 0:
            e2e.fail("the run ended with %d after Ctrl+C" % code)
        print("stopped %.2f s after Ctrl+C" % (time.monotonic() - stopping))
        out.wait_for(lambda l: l.endswith(": Tunnel 1 tunnel  Disconnected"), "the session's end in the log", TIMEOUT)
        if any(e2e.KEY in l for l in out.seen):
            e2e.fail("the tunnel key was printed")

        removed = headless_run(["--remove", "1"])
        if removed.returncode != 0 or removed.stdout != "tunnel 1 removed\n":
            e2e.fail("--remove: %d %r %r" % (removed.returncode, removed.stdout, removed.stderr))
        if records_present(wine, pair.number):
            e2e.fail("pair %d's records stayed after --remove: %s" % (pair.number, records_present(wine, pair.number)))
        if headless_run(["--list"]).stdout:
            e2e.fail("a tunnel is still listed after --remove")
        relay.stop()
    print("PASS in %.1f s" % (time.monotonic() - started))


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the prefix or a Wine command failed: say so, and end what the test started
        e2e.fail("%s: %s" % (type(error).__name__, error))
