"""com0com stood in under Wine, for the end-to-end tests of the Windows programs.

There is no driver: a pair n is
- its registry records, written by the setup utility's stand-in (tests/support/wine_c0c_setupc.cpp,
  built as setupc.exe), which the program's device scan lists as the A side COM<n> and the B side CNCB<n>;
- two raw Linux pseudo-terminals that Wine's device folder maps to those names (the links
  $WINEPREFIX/dosdevices/cncb<n> and com<n>), with a thread copying bytes between their masters both ways
  (a null modem without line settings), unless the test plays the program on the pair itself: then it
  reads and writes the CNCB side's master (Pair.send, Pair.receive) and no thread runs.

Which numbers a test may get is settled here (claims); which one an installation takes is the stand-in's
choice among them (the first without records), so the test learns it from the program (its COM name).

    with WinePairs(wine, setupc_folder, count=1, play_program=True) as pairs:
        subprocess.run([wine, program, ...], env=pairs.env())
        pair = pairs.by_com_name("COM100")

Every wait is bounded; close() removes the links, the records and the threads.
"""
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time
import tty

FIRST_PAIR, LAST_PAIR = 100, 255  # far from the COM names Wine maps to /dev/ttyS*
COMMAND_TIMEOUT = 120.0  # a Wine command, the prefix's first start included
PORTS_KEY = r"HKLM\System\CurrentControlSet\Enum\COM0COM\PORT"
COM0COM_KEY = r"HKLM\SOFTWARE\com0com"
BRIDGE_BACKLOG = 1 << 20  # bytes one direction holds while its reader is slow; then it stops reading
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


class WineError(Exception):
    pass


def _wine_env():
    if not os.environ.get("WINEPREFIX"):
        raise WineError("WINEPREFIX is not set")
    return dict(os.environ, **WINE_ENV)


def wine_command(wine, args, check=True):
    """Runs `wine args...` in the prefix of WINEPREFIX; returns the completed process (text output)."""
    done = subprocess.run([wine] + args, env=_wine_env(), capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
    if check and done.returncode != 0:
        raise WineError("%s ended with %d: %s" % (" ".join(args), done.returncode, done.stderr.strip()))
    return done


def devices_folder():
    """The prefix's device folder ($WINEPREFIX/dosdevices)."""
    return os.path.join(os.environ.get("WINEPREFIX", ""), "dosdevices")


class TemporaryPrefix:
    """A throw-away prefix in WINEPREFIX when none is set (scripts/test sets one for the whole run), booted,
    and its server ended and folder removed at the end; with WINEPREFIX set, only boots it when it never was."""

    def __init__(self, wine):
        self.wine = wine
        self.folder = None
        if not os.environ.get("WINEPREFIX"):
            self.folder = tempfile.mkdtemp(prefix="orv-wine-")
            os.environ["WINEPREFIX"] = self.folder
        if not os.path.isdir(devices_folder()):
            wine_command(wine, ["wineboot", "--init"], check=False)
        if not os.path.isdir(devices_folder()):
            raise WineError("the Wine prefix %s did not boot" % os.environ["WINEPREFIX"])

    def close(self):
        if self.folder:
            server = os.path.join(os.path.dirname(self.wine), "wineserver64")
            if not os.path.exists(server):
                server = shutil.which("wineserver") or "wineserver"
            subprocess.run([server, "-k"], env=_wine_env(), capture_output=True, timeout=COMMAND_TIMEOUT)
            shutil.rmtree(self.folder, ignore_errors=True)
            del os.environ["WINEPREFIX"]
            self.folder = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def windows_path(path):
    """The Windows name of a Linux path in the prefix: Z: is the root unless the prefix says otherwise."""
    path = os.path.abspath(path)
    if os.path.realpath(os.path.join(devices_folder(), "z:")) == "/":
        return "Z:" + path.replace("/", "\\")
    raise WineError("the prefix has no Z: drive at /")


def register_setup_utility(wine, folder):
    """Records `folder` (with setupc.exe) as com0com's installation folder; the same value each time, so
    runs sharing a prefix may all do it. Returns the Windows path recorded."""
    recorded = windows_path(folder)
    wine_command(wine, ["reg", "add", COM0COM_KEY, "/v", "Install_Dir", "/t", "REG_SZ", "/d", recorded, "/f"])
    return recorded


def records_present(wine, number):
    """Which of pair `number`'s registry records exist: a set of "CNCA", "CNCB"."""
    return {side for side in ("CNCA", "CNCB")
            if wine_command(wine, ["reg", "query", "%s\\%s%d" % (PORTS_KEY, side, number)], check=False).returncode == 0}


def remove_records(wine, number):
    for side in ("CNCA", "CNCB"):
        wine_command(wine, ["reg", "delete", "%s\\%s%d" % (PORTS_KEY, side, number), "/f"], check=False)


def _raw_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    os.set_blocking(master, False)
    return master, slave


class Pair:
    """One claimed pair number: its two pseudo-terminals and their links."""

    def __init__(self, number, cncb, com):
        self.number = number
        self.com_name = "COM%d" % number
        self.cncb_name = "CNCB%d" % number
        self.cncb_master, self.cncb_slave = cncb  # the tunnel's side
        self.com_master, self.com_slave = com  # the program's side
        self.com_path = os.ttyname(self.com_slave)  # for a Linux program on the A side (pyserial)
        self.links = []

    def send(self, data, timeout):
        """Writes `data` towards the tunnel (playing the program); False when it did not all go in time."""
        end = time.monotonic() + timeout
        while data:
            left = end - time.monotonic()
            if left <= 0:
                return False
            _, writable, _ = select.select([], [self.cncb_master], [], left)
            if writable:
                try:
                    data = data[os.write(self.cncb_master, data):]
                except BlockingIOError:
                    pass
        return True

    def receive(self, count, timeout):
        """What the tunnel wrote (playing the program): up to `count` bytes, fewer when the time ran out."""
        got = bytearray()
        end = time.monotonic() + timeout
        while len(got) < count:
            left = end - time.monotonic()
            if left <= 0:
                break
            readable, _, _ = select.select([self.cncb_master], [], [], left)
            if readable:
                try:
                    got.extend(os.read(self.cncb_master, count - len(got)))
                except BlockingIOError:
                    pass
        return bytes(got)

    def close(self):
        for link in self.links:
            try:
                os.unlink(link)
            except FileNotFoundError:
                pass
        for fd in (self.cncb_master, self.cncb_slave, self.com_master, self.com_slave):
            os.close(fd)


class _Bridge(threading.Thread):
    """Copies bytes between the masters of every pair both ways until stopped."""

    def __init__(self, pairs):
        super().__init__(daemon=True)
        self.routes = {}
        for pair in pairs:
            self.routes[pair.com_master] = pair.cncb_master
            self.routes[pair.cncb_master] = pair.com_master
        self.pending = {fd: b"" for fd in self.routes}  # bytes waiting to be written to fd
        self.stop_read, self.stop_write = os.pipe()
        self.failure = None

    def run(self):
        try:
            self._copy()
        except OSError as error:
            self.failure = error

    def _copy(self):
        while True:
            # A direction whose backlog is full stops reading from its source until it drains.
            readers = [fd for fd, to in self.routes.items() if len(self.pending[to]) < BRIDGE_BACKLOG]
            writers = [fd for fd, data in self.pending.items() if data]
            readable, writable, _ = select.select(readers + [self.stop_read], writers, [])
            if self.stop_read in readable:
                return
            for fd in readable:
                try:
                    self.pending[self.routes[fd]] += os.read(fd, 65536)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:  # EIO: nobody holds the slave now; our own copy keeps that from lasting
                    pass
            for fd in writable:
                try:
                    self.pending[fd] = self.pending[fd][os.write(fd, self.pending[fd]):]
                except (BlockingIOError, InterruptedError):
                    pass

    def stop(self, timeout):
        os.write(self.stop_write, b"x")
        self.join(timeout)
        os.close(self.stop_read)
        os.close(self.stop_write)
        return not self.is_alive()


class WinePairs:
    """`count` claimed pair numbers with their pseudo-terminals, and the setup utility's stand-in in
    `setupc_folder` registered as com0com's installation. play_program: the test is the program on every
    pair (Pair.send/receive on the CNCB side), no bridge runs."""

    def __init__(self, wine, setupc_folder, count=1, play_program=False):
        self.wine = wine
        self.pairs = []
        self.bridge = None
        try:
            register_setup_utility(wine, setupc_folder)
            for _ in range(count):
                self._claim()
            if not play_program:
                self.bridge = _Bridge(self.pairs)
                self.bridge.start()
        except BaseException:
            self.close()
            raise

    def _claim(self):
        devices = devices_folder()
        cncb, com = _raw_pty(), _raw_pty()
        for number in range(FIRST_PAIR, LAST_PAIR + 1):
            # Creating the link is the claim, as wine_com_port_peer.py claims its COM names.
            cncb_link = os.path.join(devices, "cncb%d" % number)
            try:
                os.symlink(os.ttyname(cncb[1]), cncb_link)
            except FileExistsError:
                continue
            com_link = os.path.join(devices, "com%d" % number)
            try:
                os.symlink(os.ttyname(com[1]), com_link)
            except FileExistsError:  # another test's port: the pair's A side must be ours too
                os.unlink(cncb_link)
                continue
            pair = Pair(number, cncb, com)
            pair.links = [cncb_link, com_link]
            self.pairs.append(pair)
            # Records a run that ended early left behind would take the number from the stand-in.
            remove_records(self.wine, number)
            return
        for fd in cncb + com:
            os.close(fd)
        raise WineError("no free pair number in %s" % devices)

    def env(self, extra=None):
        """The environment for the Windows program: the prefix, quiet Wine, the claimed numbers."""
        env = _wine_env()
        env["ORV_WINE_PAIR_NUMBERS"] = ",".join(str(pair.number) for pair in self.pairs)
        env.update(extra or {})
        return env

    def by_com_name(self, name):
        """The pair whose A side is `name` ("COM100"), or None."""
        return next((pair for pair in self.pairs if pair.com_name == name), None)

    def close(self, timeout=10.0):
        """Stops the bridge, removes every pair's records and links. False when the bridge did not stop in time
        or had failed."""
        stopped = True
        if self.bridge:
            stopped = self.bridge.stop(timeout) and self.bridge.failure is None
            self.bridge = None
        for pair in self.pairs:
            remove_records(self.wine, pair.number)
            pair.close()
        self.pairs = []
        return stopped

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
