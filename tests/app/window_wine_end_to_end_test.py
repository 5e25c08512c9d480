#!/usr/bin/env python3
"""OrvalisTunnel.exe end to end under Wine, driven as a user drives it: by the keyboard, on a virtual
display, against relay-sim on loopback at the address a first start uses (no settings file), com0com stood
in (tests/support/wine_pairs.py).

A first start shows the empty window; Tab and Space add a tunnel, the demo key typed into its key field and
Enter apply it (relay-sim checks it, pairinst.exe installs a pair through the setup utility's stand-in, the
COM port slot shows its name); "Начать работу" starts work; 16 KiB go each way between the test, playing the
program on the pair's COM port, and relay-sim's TCP device; Ctrl+O opens the traffic monitor; Alt+F4 closes
the window, which ends every worker and exits with 0.

Keys reach the window through the X server (xdotool), as a user's keyboard does under Wine; Qt sees the
Windows key messages Wine makes of them. The tab order a user follows is part of what is tested. A click on
an empty spot of the window brings it to the front where a user would do that too (at the start, after
pairinst.exe's start and after the monitor opened).
On a failure the display is saved as window-wine-failure.png in the working folder.

usage: window_wine_end_to_end_test.py <wine64> <OrvalisTunnel.exe> <setupc.exe's folder> <relay-sim>
Exits with 77 (skipped) without relay-sim for this machine, a display or xdotool.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "headless"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import headless_end_to_end_test as e2e  # noqa: E402
from wine_pairs import TemporaryPrefix, WinePairs, records_present, wine_command  # noqa: E402
from x_screenshot import screenshot  # noqa: E402

SKIPPED = 77
FIRST_START_RELAY_PORT = 12892  # the relay address without settings: 127.0.0.1 at the service's default port
TIMEOUT = 60.0  # a step of the program under Wine, its start included
SIZE = 16 * 1024
TO_DEVICE = bytes((i * 7 + 3) & 0xFF for i in range(SIZE))
FROM_DEVICE = bytes((i * 13 + 5) & 0xFF for i in range(SIZE))
TITLE = "^Orvalis tunnel$"


def xdotool(*args, timeout=TIMEOUT):
    done = subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        fail_with_picture("xdotool %s: %s" % (" ".join(map(str, args)), done.stderr.strip()))
    return done.stdout


def fail_with_picture(message):
    try:
        screenshot("window-wine-failure.png")
        message += " (the display: %s)" % os.path.abspath("window-wine-failure.png")
    except (OSError, subprocess.SubprocessError, ValueError) as error:
        message += " (no picture of the display: %s)" % error
    e2e.fail(message)


def activate(window):
    """Brings the window to the front as a user does, by a click on an empty spot of it (its bottom left
    corner, beside the buttons). Without a window manager Wine does not take the X input focus alone for
    its own activation: after another program's start or window it would leave the keys to that one."""
    geometry = xdotool("getwindowgeometry", "--shell", window).split()
    height = int(next(line for line in geometry if line.startswith("HEIGHT=")).split("=")[1])
    xdotool("windowfocus", "--sync", window)
    xdotool("mousemove", "--window", window, 4, height - 4, "click", 1)


def keys(*names):
    """Presses keys one after another in the focused window, as a user types them."""
    for name in names:
        xdotool("key", "--clearmodifiers", name)


def wait_until(condition, what, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            fail_with_picture("timed out waiting for " + what)
        time.sleep(0.1)  # a poll interval, not a synchronisation


def settings_file(wine):
    """The settings file of the prefix's user, in Linux terms: %APPDATA%\\Lindqvo\\OrvalisTunnel\\settings.cfg."""
    app_data = wine_command(wine, ["cmd", "/c", "echo %APPDATA%"]).stdout.strip()
    unix = wine_command(wine, ["winepath", "-u", app_data]).stdout.strip()
    return os.path.join(unix, "Lindqvo", "OrvalisTunnel", "settings.cfg")


class FirstStart:
    """No settings file while the test runs; one that was there is put back afterwards."""

    def __init__(self, path):
        self.path = path
        self.kept = path + ".kept-by-window-test" if os.path.exists(path) else None
        if self.kept:
            os.replace(path, self.kept)

    def close(self):
        if self.kept:
            os.replace(self.kept, self.path)
        elif os.path.exists(self.path):
            os.remove(self.path)


def main():
    wine, program, setupc_folder, relay_sim = sys.argv[1:5]
    for missing, why in ((not os.access(relay_sim, os.X_OK), "no relay-sim for this machine at " + relay_sim),
                         (not os.environ.get("DISPLAY"), "no display (DISPLAY is not set)"),
                         (not shutil.which("xdotool"), "no xdotool")):
        if missing:
            print("SKIP: " + why)
            sys.exit(SKIPPED)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="orv-window-wine-") as folder, TemporaryPrefix(wine), \
            WinePairs(wine, setupc_folder, count=1, play_program=True) as pairs:
        relay = e2e.RelaySim(relay_sim, folder, port=FIRST_START_RELAY_PORT, device_ports={e2e.KEY: 0})
        first_start = FirstStart(settings_file(wine))
        try:
            run(wine, program, pairs, relay)
        finally:
            first_start.close()
        relay.stop()
    print("PASS in %.1f s" % (time.monotonic() - started))


def run(wine, program, pairs, relay):
    window_program = e2e.spawn([wine, program], env=pairs.env(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=os.path.dirname(program))
    window = xdotool("search", "--sync", "--onlyvisible", "--name", TITLE).split()[0]
    activate(window)

    # The first Tab reaches "Добавить туннель"; Space adds a tunnel, whose key field comes after
    # "Настройки", "Начать работу" and "Удалить туннель".
    keys("Tab", "space")
    keys("Tab", "Tab", "Tab", "Tab")
    xdotool("type", "--delay", "20", e2e.KEY)
    keys("Return")
    wait_until(lambda: any(r.get("tunnel_key") == e2e.KEY for r in relay.records("auth")),
               "the key check at relay-sim")
    pair = pairs.pairs[0]
    wait_until(lambda: records_present(wine, pair.number) == {"CNCA", "CNCB"},
               "the pair installed through pairinst.exe")

    # pairinst.exe's start took the keyboard from the window: back to it (the key field has its focus
    # again), then back over "Удалить туннель" to "Начать работу".
    activate(window)
    keys("shift+Tab", "shift+Tab", "space")
    wait_until(lambda: relay.port_opened(e2e.KEY), "the tunnel at work with its COM port")
    device = e2e.connect_device(relay.device_ports[e2e.KEY])
    exchange(pair, device)
    device.close()

    keys("ctrl+o")
    xdotool("search", "--sync", "--onlyvisible", "--name", "^Монитор трафика$", timeout=TIMEOUT)

    activate(window)
    keys("alt+F4")
    try:
        code = window_program.wait(timeout=e2e.STOP_DEADLINE + 10)
    except subprocess.TimeoutExpired:
        fail_with_picture("the window program was still running %.0f s after Alt+F4" % (e2e.STOP_DEADLINE + 10))
    if code != 0:
        e2e.fail("the window program ended with %d after Alt+F4" % code)


def exchange(pair, device):
    """TO_DEVICE from the program's side to the device and FROM_DEVICE back, at the same time."""
    received = bytearray()

    def device_side():
        device.sendall(FROM_DEVICE)
        while len(received) < SIZE:
            try:
                chunk = device.recv(65536)
            except socket.timeout:
                return
            if not chunk:
                return
            received.extend(chunk)

    back = bytearray()
    threads = [threading.Thread(target=device_side, daemon=True),
               threading.Thread(target=lambda: back.extend(pair.receive(SIZE, TIMEOUT)), daemon=True)]
    for thread in threads:
        thread.start()
    # Read while writing: a tunnel that cannot hand over what it received would stop taking bytes too.
    pair.send(TO_DEVICE, TIMEOUT)
    for thread in threads:
        thread.join(TIMEOUT)
    if bytes(received) != TO_DEVICE:
        fail_with_picture("the device got %d of %d bytes%s" % (len(received), SIZE,
                          ", and they differ" if received and bytes(received) != TO_DEVICE[:len(received)] else ""))
    if bytes(back) != FROM_DEVICE:
        fail_with_picture("the program got %d of %d bytes from the device" % (len(back), SIZE))
    print("16 KiB each way between the COM port %s and relay-sim's device" % pair.com_name)


if __name__ == "__main__":
    main()
