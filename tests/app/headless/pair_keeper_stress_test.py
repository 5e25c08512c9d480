#!/usr/bin/env python3
"""The pair keeper under programs that behave as real ones do, through the whole tunnel (the headless
program, relay-sim and its TCP device) and the keeper's own socket:

- a program that closes and at once reopens many times, then holds the port while the device sends
  200,000 bytes: every byte arrives, and the keeper stays idle meanwhile;
- a program that opens, holds 20 ms, closes and reopens at once (as pySerial does it) never meets "busy",
  since it did not ask for the port alone;
- a program that asks for the port alone (TIOCEXCL) keeps others out while it holds it, and after it
  closes the port opens again, whatever it left set;
- a device streaming while a program opens and closes over and over: what each session receives is an
  unbroken run of what the device sent;
- a program that writes without pause while no tunnel holds the pair: leases of the pair are answered at
  once;
- SIGTERM ends the keeper.

Programs run without the privilege that lets root past an exclusive terminal. Prints its figures.

usage: pair_keeper_stress_test.py <orvalis-tunnel-headless> <relay-sim>
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import serial

from headless_end_to_end_test import (KEY, TIMEOUT, Lines, connect_device, deadline_wait, fail, spawn,
                                      stop_with_sigterm)
from pair_lifetime_end_to_end_test import add_tunnel_with_pair, keeper_pid, keeper_running

BULK = 200_000
LEASES = 100
LEASE_BOUND = 0.100  # seconds: a lease is a local round trip

# A program of its own: the user's programs are other processes than the test, and root's CAP_SYS_ADMIN
# would let it past an exclusive terminal.
PROGRAM = r"""
import errno, fcntl, os, sys, time
import serial
path, action, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
busy = 0
if action == "cycles":  # open, hold 20 ms, close, reopen at once
    for _ in range(count):
        try:
            with serial.Serial(path, 9600, timeout=0):
                time.sleep(0.02)  # what the program does, not a synchronisation
        except serial.SerialException as e:
            if e.errno != errno.EBUSY:
                raise
            busy += 1
    print(busy)
elif action == "exclusive":  # ask for the port alone, prove nobody else gets in, close without clearing
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    fcntl.ioctl(fd, 0x540C)
    try:
        os.close(os.open(path, os.O_RDWR | os.O_NOCTTY))
        print("second-open-allowed")
    except OSError as e:
        print("second-open-" + ("busy" if e.errno == errno.EBUSY else str(e.errno)))
    os.close(fd)
elif action == "open":  # one open right after; "busy" when refused
    try:
        os.close(os.open(path, os.O_RDWR | os.O_NOCTTY))
        print("ok")
    except OSError as e:
        print("busy" if e.errno == errno.EBUSY else "error %d" % e.errno)
elif action == "flood":  # write without pause until stdin closes
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    os.set_blocking(0, False)
    block = b"x" * 4096
    written = 0
    while True:
        try:
            if os.read(0, 1) == b"":
                break
        except BlockingIOError:
            pass
        try:
            written += os.write(fd, block)
        except BlockingIOError:
            pass
    print(written)
"""


def unprivileged(args):
    if os.geteuid() == 0:
        return ["setpriv", "--bounding-set", "-sys_admin", "--inh-caps", "-sys_admin"] + args
    return args


def program(path, action, count=1, **options):
    return subprocess.run(unprivileged([sys.executable, "-c", PROGRAM, path, action, str(count)]),
                          capture_output=True, text=True, timeout=120, **options)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def lease_once(registry, pair):
    """Leases the pair's master from the keeper as a tunnel does and lets it go; returns the seconds."""
    started = time.monotonic()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(TIMEOUT)
        conn.connect(os.path.join(registry, "keeper.sock"))
        conn.sendall(b"lease %d\n" % pair)
        reply, fds, _, _ = socket.recv_fds(conn, 512, 1)
        for fd in fds:
            os.close(fd)
    elapsed = time.monotonic() - started
    if not reply.startswith(b"ok ") or not fds:
        fail("the keeper answered %r to a lease" % reply)
    return elapsed


# ORV_STRESS_MEASURE=1 measures every case and reports what would fail instead of stopping at the first.
MEASURE_ONLY = os.environ.get("ORV_STRESS_MEASURE") == "1"
FAULTS = []


def expect(good, message):
    if good:
        return
    if not MEASURE_ONLY:
        fail(message)
    FAULTS.append(message)


def report(figure):
    print(figure, flush=True)


def counter_stream(count):
    return b"".join(struct.pack(">I", i) for i in range(count))


def runs(stream, session):
    """The lengths of the unbroken runs of `stream` that `session` is made of, in order."""
    lengths = []
    at = 0
    while len(session) - at >= 16:
        start = stream.find(session[at:at + 16])  # 16 bytes hold three whole counters: found once at most
        if start < 0:
            return None
        length = 16
        step = 4096
        while step:  # widen the run while it matches
            while session[at:at + length + step] == stream[start:start + length + step] and at + length < len(session):
                length = min(length + step, len(session) - at)
            step //= 2
        lengths.append(length)
        at += length
    return lengths


def unbroken(stream, session):
    """A session is an unbroken run of the stream, but for what the tunnel wrote in the instant between the
    program's close and the tunnel seeing it, which may reach the program's next open first."""
    lengths = runs(stream, session)
    return lengths is not None and (len(lengths) <= 1 or (len(lengths) == 2 and lengths[0] <= 16384))


def main():
    headless, relay_sim = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="orv-keeper-stress-") as folder:
        env, relay, config, path, registry = add_tunnel_with_pair(headless, relay_sim, folder)
        listed = subprocess.run([headless, "--config", config, "--list"], env=env, capture_output=True, text=True,
                                timeout=TIMEOUT).stdout.split()
        pair = int(listed[listed.index("pair") + 1])
        keeper = keeper_pid(registry)
        if keeper is None:
            fail("no pair keeper runs for " + registry)

        run = spawn([headless, "--config", config], env=env, stdout=subprocess.PIPE, text=True, bufsize=1)
        out = Lines(run, "headless")
        out.wait_for(lambda l: l == "tunnel 1 slot 1 client: Туннель открыт", "the tunnel to open")
        device = connect_device(relay.device_ports[KEY])

        def opened_count():
            return sum(1 for r in relay.records("settings") if r.get("text", "").startswith("PortOpened: True"))

        def last_report_open():
            reports = [r.get("text", "") for r in relay.records("settings") if r.get("text", "").startswith("PortOpened")]
            return bool(reports) and reports[-1].startswith("PortOpened: True")

        # 1. Close and reopen at once, over and over; then hold the port while the device sends a bulk flow.
        for _ in range(40):
            serial.Serial(path, 9600, timeout=0).close()
        cpu_before = cpu_seconds(keeper)
        held_from = time.monotonic()
        with serial.Serial(path, 9600, timeout=1) as port:
            deadline_wait(last_report_open, "the tunnel to report the port open")
            sent = counter_stream(BULK // 4)
            device.sendall(sent)
            got = bytearray()
            end = time.monotonic() + TIMEOUT
            try:
                while len(got) < len(sent) and time.monotonic() < end:
                    got.extend(port.read(len(sent) - len(got)))
            except serial.SerialException as e:
                report("the held port failed: %s" % e)
            held = time.monotonic() - held_from
        keeper_cpu = cpu_seconds(keeper) - cpu_before
        report("bulk after 40 reopens: %d of %d bytes received; keeper CPU %.3f s over %.2f s held"
               % (len(got), len(sent), keeper_cpu, held))
        expect(bytes(got) == sent, "a program that reopened then held the port lost bytes: %d of %d received"
               % (len(got), len(sent)))
        expect(keeper_cpu <= held / 2, "the keeper worked while a program held the port: %.3f s CPU in %.2f s"
               % (keeper_cpu, held))

        # 2. Open, hold 20 ms, close, reopen at once: never busy for a program that did not ask for it.
        cpu_before = cpu_seconds(keeper)
        cycles = program(path, "cycles", 50)
        cycles_cpu = cpu_seconds(keeper) - cpu_before
        if cycles.returncode != 0:
            fail("the cycling program failed: " + cycles.stderr)
        busy = int(cycles.stdout.strip())
        report("open/hold 20 ms/close cycles: %d of 50 refused as busy; keeper CPU %.3f s for the 50"
               % (busy, cycles_cpu))
        expect(not busy, "%d of 50 opens by a program that did not ask for exclusivity were refused as busy" % busy)

        # 3. TIOCEXCL keeps others out while set, and the port opens again after its holder closed.
        stuck = 0
        first_refused = 0
        for _ in range(20):
            exclusive = program(path, "exclusive")
            expect(exclusive.stdout.strip() == "second-open-busy", "while a program held the port with TIOCEXCL "
                   "another open gave: %r %s" % (exclusive.stdout, exclusive.stderr))
            if program(path, "open").stdout.strip() != "ok":
                first_refused += 1
                end = time.monotonic() + 2
                while program(path, "open").stdout.strip() != "ok":
                    if time.monotonic() > end:
                        stuck += 1
                        break
        report("TIOCEXCL then close: next open refused at once %d of 20, never opened again %d of 20"
               % (first_refused, stuck))
        expect(not stuck, "after a program that set TIOCEXCL closed, the port stayed busy (%d of 20)" % stuck)

        # 4. Sessions during a stream: each session gets an unbroken run of what the device sent.
        stream = counter_stream(4_000_000)
        streaming = threading.Event()
        streaming.set()

        def feed():
            at = 0
            while streaming.is_set() and at < len(stream):
                device.sendall(stream[at:at + 512])
                at += 512
                time.sleep(0.001)  # a device's pace, not a synchronisation

        sessions = []
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        failed = 0
        for _ in range(30):
            try:
                with serial.Serial(path, 9600, timeout=0.05) as port:
                    session = bytearray()
                    end = time.monotonic() + 0.2
                    while time.monotonic() < end:
                        session.extend(port.read(65536))
                    sessions.append(bytes(session))
            except serial.SerialException as e:
                failed += 1
                report("a session failed: %s" % e)
        streaming.clear()
        feeder.join(TIMEOUT)
        broken = [i for i, s in enumerate(sessions) if not unbroken(stream, s)]
        report("sessions during a stream: %d of 30 broken, %d failed, %d bytes received"
               % (len(broken), failed, sum(len(s) for s in sessions)))
        expect(not failed, "%d of 30 sessions failed" % failed)
        expect(not broken, "sessions %s received a broken run of the stream" % broken)
        expect(sum(len(s) for s in sessions) > 0, "no session received anything of the stream")

        code, _ = stop_with_sigterm(run, "the headless program")
        if code != 0:
            fail("the headless program ended with %d" % code)

        # 5. A writer that never pauses while nobody leases the pair: leases are still answered at once.
        flood = spawn(unprivileged([sys.executable, "-c", PROGRAM, path, "flood", "1"]), stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, text=True)
        deadline_wait(lambda: cpu_seconds(flood.pid) > 0.2, "the writer to get going")
        waits = []
        while len(waits) < LEASES and sum(waits) < 20:  # a keeper that starves leases is measured, not waited out
            waits.append(lease_once(registry, pair))
        waits.sort()
        flood.stdin.close()
        written = int(flood.stdout.read().strip() or 0)
        flood.wait(TIMEOUT)
        report("%d leases during a flood of %d bytes: median %.1f ms, slowest %.1f ms"
               % (len(waits), written, 1000 * waits[len(waits) // 2], 1000 * waits[-1]))
        expect(waits[-1] <= LEASE_BOUND, "a lease took %.0f ms while a program wrote without pause" % (1000 * waits[-1]))
        if not keeper_running(registry):
            fail("the keeper ended")

        # 6. A stop request ends an idle keeper, and it takes its socket with it.
        os.kill(keeper, signal.SIGTERM)
        deadline_wait(lambda: not keeper_running(registry), "the keeper to end on SIGTERM")
        if os.path.exists(os.path.join(registry, "keeper.sock")):
            fail("the keeper left its socket behind")

        relay.stop()
    for fault in FAULTS:
        print("would fail: " + fault)


if __name__ == "__main__":
    main()
