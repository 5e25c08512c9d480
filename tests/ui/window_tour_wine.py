#!/usr/bin/env python3
"""window-tour.exe under Wine, for scripts/screenshots: the Windows window's pictures, named windows-*.png.

Sets up what the tour needs in the prefix of WINEPREFIX: com0com stood in with three pairs bridged to
each other's pseudo-terminals (tests/support/wine_pairs.py), relay-sim with the tour scenario on loopback,
and the settings file of the prefix's user pointing at it. DISPLAY names the display the windows go to.

usage: window_tour_wine.py <wine64> <window-tour.exe> <setupc.exe's folder> <relay-sim> <output folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "app"))

from wine_pairs import WinePairs  # noqa: E402
from window_wine_end_to_end_test import FirstStart, settings_file  # noqa: E402

INITIAL_KEY = "4f7276616c697344656d6f4b65792121"
TIMEOUT = 240


def main():
    wine, tour, setupc_folder, relay_sim, output = sys.argv[1:6]
    tour, setupc_folder, output = (os.path.abspath(p) for p in (tour, setupc_folder, output))
    os.makedirs(output, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="orv-tour-wine-") as folder, \
            WinePairs(wine, setupc_folder, count=3) as pairs:
        relay = subprocess.Popen([relay_sim, "--listen", "127.0.0.1:0", "--initial-key", INITIAL_KEY,
                                  "--scenario", os.path.join(HERE, "tour-scenario.json")],
                                 stdout=subprocess.PIPE, text=True)
        try:
            address = None
            for line in relay.stdout:
                if line.startswith("relay-sim listening on "):
                    address = line.split()[-1]
                    break
            if not address:
                sys.exit("window_tour_wine: relay-sim did not start")
            settings = settings_file(wine)
            kept = FirstStart(settings)
            try:
                os.makedirs(os.path.dirname(settings), exist_ok=True)
                with open(settings, "w") as f:
                    f.write("[Relay]\nDefaultServer=%s\nInitialKey=%s\n" % (address, INITIAL_KEY))
                pictures = os.path.join(folder, "pictures")
                done = subprocess.run([wine, tour, pictures], env=pairs.env(), cwd=os.path.dirname(tour),
                                      timeout=TIMEOUT)
            finally:
                kept.close()
            if done.returncode != 0:
                sys.exit("window_tour_wine: window-tour.exe ended with %d" % done.returncode)
            for name in sorted(os.listdir(pictures)):
                target = os.path.join(output, "windows-" + name)
                shutil.copyfile(os.path.join(pictures, name), target)
                print(target)
        finally:
            relay.terminate()
            relay.wait(timeout=30)


if __name__ == "__main__":
    main()
