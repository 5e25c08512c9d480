"""com0com stood in under Wine, for the end-to-end tests of the Windows programs.

A pair n is
- its registry records, written by the setup utility's stand-in (setupc.exe, tests/support/wine_c0c_setupc.cpp),
  which the program's device scan lists as the A side COM<n> and the B side CNCB<n>;
- its B side CNCB<n>, a serial device of the driver's stand-in (wine_c0c.sys, tests/support/wine_c0c_driver.c,
  loaded by Wine's winedevice), with the driver's status escapes; its far end is a raw Linux
  pseudo-terminal that the prefix's device link cncbwire<n> points at;
- its A side COM<n>, a second raw pseudo-terminal that the device link com<n> points at, for the program
  (a Windows program opens COM<n>, a Linux one Pair.com_path); a thread copies bytes between the two
  masters both ways (a null modem without line settings). When the test plays the program itself, no thread
  runs: it reads what the tunnel wrote and writes to the tunnel through Pair.receive and Pair.send.

Which numbers a test may get is settled here (claims: creating the cncbwire<n> link); which one an
installation takes is the stand-in's choice among them (the first without records), so the test learns it
from the program (its COM name).

    with WinePairs(wine, stand_in_folder, count=1, play_program=True) as pairs:
        subprocess.run([wine, program, ...], env=pairs.env())
        pair = pairs.by_com_name("COM100")

The driver runs while the prefix's server does; WinePairs keeps the server up while it lives (a Wine program
waiting for its input), so the driver is there for the whole test. A prefix booted under the server that
still runs cannot start it (that session's services are left half restarted): scripts/wine-prefix boots it
and lets that server end.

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
DRIVER_START_TIMEOUT = 30.0  # the driver starts at once, or while another run starts it
PORTS_KEY = r"HKLM\System\CurrentControlSet\Enum\COM0COM\PORT"
COM0COM_KEY = r"HKLM\SOFTWARE\com0com"
DRIVER_SERVICE = "OrvWineC0c"
DRIVER_FILE = "wine_c0c.sys"
BRIDGE_BACKLOG = 1 << 20  # bytes one direction holds while its reader is slow; then it stops reading
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
WINE_PREFIX_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine-prefix")


class WineError(Exception):
    pass


def _wine_env():
    if not os.environ.get("WINEPREFIX"):
        raise WineError("WINEPREFIX is not set")
    return dict(os.environ, **WINE_ENV)


def wine_command(wine, args, check=True):
    """Runs `wine args...` in the prefix of WINEPREFIX; returns the completed process (text output).
    The output goes through files, not pipes: a command that starts the prefix's server hands its descriptors
    on to the server and its services, which would hold a pipe open for as long as they run."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run([wine] + args, env=_wine_env(), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                              timeout=COMMAND_TIMEOUT).returncode
        out.seek(0)
        err.seek(0)
        done = subprocess.CompletedProcess(args, code, out.read().decode(errors="replace"),
                                           err.read().decode(errors="replace"))
    if check and done.returncode != 0:
        raise WineError("%s ended with %d: %s" % (" ".join(args), done.returncode, done.stderr.strip()))
    return done


def devices_folder():
    """The prefix's device folder ($WINEPREFIX/dosdevices)."""
    return os.path.join(os.environ.get("WINEPREFIX", ""), "dosdevices")


def wineserver(wine):
    """The server program beside `wine`, else the one on PATH."""
    beside = os.path.join(os.path.dirname(wine), "wineserver64")
    return beside if os.path.exists(beside) else shutil.which("wineserver") or "wineserver"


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
            # Booted as the test run's prefix is: the dialog font, and the boot's server ended (the services of
            # the session that booted the prefix cannot start a driver: the next session can).
            subprocess.run([WINE_PREFIX_SCRIPT], env=_wine_env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
        if not os.path.isdir(devices_folder()):
            raise WineError("the Wine prefix %s did not boot" % os.environ["WINEPREFIX"])

    def close(self):
        if self.folder:
            subprocess.run([wineserver(self.wine), "-k"], env=_wine_env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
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


def start_driver(wine, folder):
    """Loads the driver in `folder` as a kernel service of the prefix, unless it runs already; the service
    is created once per prefix, so runs sharing a prefix may all do it."""
    path = windows_path(os.path.join(folder, DRIVER_FILE))
    if wine_command(wine, ["sc", "create", DRIVER_SERVICE, "type=", "kernel", "start=", "demand", "binpath=", path],
                    check=False).returncode != 0:
        wine_command(wine, ["sc", "config", DRIVER_SERVICE, "binpath=", path], check=False)
    end = time.monotonic() + DRIVER_START_TIMEOUT
    while True:
        wine_command(wine, ["sc", "start", DRIVER_SERVICE], check=False)  # fails while it runs already
        state = wine_command(wine, ["sc", "query", DRIVER_SERVICE], check=False).stdout
        if "RUNNING" in state:
            return
        if time.monotonic() > end:
            # Seen when the prefix was booted under the server that still runs: that session's services
            # cannot start a driver (a server started after the boot can).
            raise WineError("the driver %s did not start (restart the prefix's server after booting the prefix): %s"
                            % (path, " ".join(state.split())))
        time.sleep(0.2)  # a poll interval while another run starts it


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
        self.cncb_master, self.cncb_slave = cncb  # the far end of the tunnel's side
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
    """`count` claimed pair numbers with their pseudo-terminals, and the stand-ins in `folder` (setupc.exe
    registered as com0com's installation, the driver loaded). play_program: the test is the program on every
    pair (Pair.send/receive), no bridge runs."""

    def __init__(self, wine, folder, count=1, play_program=False):
        self.wine = wine
        self.pairs = []
        self.bridge = None
        # The driver lives as long as the prefix's server, which ends a few seconds after its last program:
        # a program that waits for its input keeps it (and the driver) up until close().
        self.holder = subprocess.Popen([wine, "cmd.exe", "/c", "pause"], env=_wine_env(), stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            register_setup_utility(wine, folder)
            start_driver(wine, folder)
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
            # Creating the link is the claim, as wine_com_port_peer.py claims its COM names. (A link named
            # cncb<n> would hide the driver's CNCB<n>: Wine looks in the device folder first.)
            cncb_link = os.path.join(devices, "cncbwire%d" % number)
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
        """Stops the bridge, removes every pair's records and links, lets the prefix's server go. False when
        the bridge or the holding program did not stop in time, or the bridge had failed."""
        stopped = True
        if self.bridge:
            stopped = self.bridge.stop(timeout) and self.bridge.failure is None
            self.bridge = None
        for pair in self.pairs:
            remove_records(self.wine, pair.number)
            pair.close()
        self.pairs = []
        if self.holder:
            self.holder.stdin.close()
            try:
                self.holder.wait(timeout)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()
                stopped = False
            self.holder = None
        return stopped

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
