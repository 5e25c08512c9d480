#!/usr/bin/env python3
"""orvalis-tunnel-headless.exe end to end under Wine against relay-sim on loopback, com0com stood in
(tests/support/wine_pairs.py): --add with the demo key installs a pair through pairinst.exe and the setup
utility's stand-in, --list shows the tunnel with its COM name, a run authorizes and opens the pair's B side,
Ctrl+C ends the run cleanly, and --remove runs the utility's removal, which takes the pair's records away.

Not under Wine:
- bytes through the tunnel. The B side is a pseudo-terminal, and Wine's serial device refuses the line and
  modem status insertion request (IOCTL_SERIAL_LSRMST_INSERT) that the port's set-up makes, so the tunnel's
  open of CNCB<n> fails there; the run checks that it fails at that request and at no earlier step (the
  device name reached the pseudo-terminal and the line set-up passed). Wine also cannot wait for comm
  events on a pseudo-terminal;
- the elevation prompt: Wine's user counts as an administrator, so pairinst.exe starts without "runas".
How the run is stopped: SIGINT to the Wine process, which Wine hands to the program as the console's Ctrl+C;
SIGTERM would end the Wine process at once, without the program's clean stop.

usage: headless_wine_end_to_end_test.py <wine64> <orvalis-tunnel-headless.exe> <setupc.exe's folder> <relay-sim>
Exits with 77 (skipped) when there is no relay-sim for this machine.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

import headless_end_to_end_test as e2e  # noqa: E402
from wine_pairs import TemporaryPrefix, WinePairs, records_present, windows_path  # noqa: E402

SKIPPED = 77
TIMEOUT = 60.0  # one Wine program run, its start included


def main():
    wine, headless, setupc_folder, relay_sim = sys.argv[1:5]
    if not os.access(relay_sim, os.X_OK):
        print("SKIP: no relay-sim for this machine at %s (build it in the release preset, or point "
              "ORV_HOST_RELAY_SIM at one)" % relay_sim)
        sys.exit(SKIPPED)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="orv-headless-wine-") as folder, TemporaryPrefix(wine), \
            WinePairs(wine, setupc_folder, count=1, play_program=True) as pairs:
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
        seen = {}

        def open_and_refused(line):
            if line == "tunnel 1 slot 1 client: Туннель открыт":
                seen["open"] = True
            if line.endswith("port %s Comport open error: IOCTL_SERIAL_LSRMST_INSERT" % pair.cncb_name):
                seen["refused"] = True
            return len(seen) == 2

        out.wait_for(open_and_refused, "the tunnel open at relay-sim and its B side refusing the insertion request",
                     TIMEOUT)
        print("not under Wine: bytes through the tunnel (the B side's pseudo-terminal refuses "
              "IOCTL_SERIAL_LSRMST_INSERT, so its open fails there)")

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
    main()
