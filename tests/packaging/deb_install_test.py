#!/usr/bin/env python3
"""The Debian package as a user meets it, in a throw-away Debian system (a chroot made by debootstrap):
`apt-get install ./orvalis-tunnel_….deb` pulls in what the package depends on; every program answers
--version with the package's version; an ordinary user adds the demo tunnel with the installed headless
program against the installed relay-sim, runs it, and a program on the pair exchanges bytes both ways with
the demo device; the installed window starts offscreen for the first time and closes on SIGTERM; the
tunnel is removed; then the package is purged while the user's relay-sim still runs, and nothing of the
package is left but the user's own files.

The base system is made once and kept in the cache (~/.cache/orvalis-tunnel, or $ORV_CACHE_DIR), with
the packages apt downloads, so a later run installs without the network where nothing changed.

With the relay service's and the device agent's packages given too, both are installed beside it: the
installed relay makes its registry, adds a tunnel and serves it, the installed headless program's key
check passes against it as an ordinary user, the agent answers; purged, they leave only the registry.

usage: deb_install_test.py <orvalis-tunnel.deb> [<orvalis-relay.deb> <orvalis-device-agent.deb>]
       (as root: chroot and mounts; exits 77 otherwise)
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "headless"))
from headless_end_to_end_test import INITIAL_KEY, TIMEOUT, Lines, deadline_wait, handles_signal  # noqa: E402

DEMO_KEY = "DEMO-0000-0000-0001"
USER = "tester"
HOME = "/home/" + USER
PROGRAMS = ["OrvalisTunnel", "orvalis-tunnel-headless", "relay-check", "relay-sim"]
PAIR_TOOLS = ["pairinst", "setupc", "orv-pair-keeper"]
# What the package must put in place, besides the programs.
EXPECTED = [
    "/usr/libexec/orvalis-tunnel/" + tool for tool in PAIR_TOOLS
] + [
    "/usr/share/applications/com.lindqvo.OrvalisTunnel.desktop",
    "/usr/share/icons/hicolor/scalable/apps/com.lindqvo.OrvalisTunnel.svg",
    "/usr/share/icons/hicolor/48x48/apps/com.lindqvo.OrvalisTunnel.png",
    "/usr/share/metainfo/com.lindqvo.OrvalisTunnel.metainfo.xml",
    "/usr/lib/systemd/user/orvalis-tunnel-headless.service",
    "/usr/share/orvalis-tunnel/relay-sim/demo-scenario.json",
    "/usr/share/doc/orvalis-tunnel/copyright",
    "/usr/share/doc/orvalis-tunnel/changelog.gz",
] + ["/usr/share/man/man1/%s.1.gz" % program for program in PROGRAMS]
PAYLOAD = bytes(range(256)) * 64  # 16 KiB, every byte value

CHILDREN = []
LIBC = ctypes.CDLL(None, use_errno=True)  # loaded before any chroot
PR_SET_DUMPABLE = 4


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    for proc in CHILDREN:
        if proc.poll() is None:
            proc.kill()
    raise SystemExit(1)


def run(args, **options):
    """Runs a command of the test itself (outside the chroot); its failure fails the test."""
    result = subprocess.run(args, capture_output=True, text=True, **options)
    if result.returncode != 0:
        fail("%s ended with %d: %s%s" % (" ".join(args), result.returncode, result.stdout[-2000:],
                                         result.stderr[-2000:]))
    return result.stdout


class Chroot:
    """A Debian system in a temporary folder, with its own /proc and its own pseudo-terminals."""

    def __init__(self, base_tar, archives):
        self.root = tempfile.mkdtemp(prefix="orv-deb-root-")
        self.mounts = []
        run(["tar", "-xf", base_tar, "-C", self.root])
        os.chmod(self.root, 0o755)  # a system's root, not mkdtemp's private folder: its users walk through it
        # The same package sources as this machine, and its name servers.
        for name in ("etc/resolv.conf", "etc/apt/sources.list"):
            if os.path.exists("/" + name):
                shutil.copy("/" + name, os.path.join(self.root, name))
        sources = "/etc/apt/sources.list.d"
        for name in os.listdir(sources) if os.path.isdir(sources) else []:
            shutil.copy(os.path.join(sources, name), os.path.join(self.root, sources[1:], name))
        with open(os.path.join(self.root, "etc/apt/apt.conf.d/99orv-test"), "w") as f:
            # A mirror snapshot may be older than its index's validity period (signatures are still checked);
            # downloaded packages are kept for the next run; a throw-away system needs no syncs to disk.
            f.write('Acquire::Check-Valid-Until "false";\nBinary::apt::APT::Keep-Downloaded-Packages "true";\n'
                    'DPkg::Options { "--force-unsafe-io"; };\n')
        self._mount(["-t", "proc", "proc"], "proc")
        self._mount(["-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620", "devpts"], "dev/pts")
        ptmx = os.path.join(self.root, "dev/ptmx")
        if os.path.lexists(ptmx):
            os.remove(ptmx)
        os.symlink("pts/ptmx", ptmx)  # the chroot's own pseudo-terminals, not this machine's
        os.makedirs(archives, exist_ok=True)
        self._mount(["--bind", archives], "var/cache/apt/archives")

    def _mount(self, args, target):
        path = os.path.join(self.root, target)
        os.makedirs(path, exist_ok=True)
        run(["mount"] + args + [path])
        self.mounts.append(path)

    def path(self, inside):
        """The path, seen from outside, of `inside` (a path in the chroot; links followed inside it)."""
        path = inside
        for _ in range(8):
            outside = os.path.join(self.root, path.lstrip("/"))
            if not os.path.islink(outside):
                return outside
            target = os.readlink(outside)
            path = target if target.startswith("/") else os.path.join(os.path.dirname(path), target)
        fail("too many links at " + inside)

    def command(self, args, user=None):
        prefix = ["chroot"] + (["--userspec=%s:%s" % (user, user)] if user else []) + [self.root]
        env = ["env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8",
               "HOME=" + (HOME if user else "/root")]
        return prefix + env + args

    def run(self, args, user=None, stdin=None, expect=0):
        result = subprocess.run(self.command(args, user), input=stdin, capture_output=True, text=True,
                                timeout=600)
        if expect is not None and result.returncode != expect:
            fail("in the chroot, %s ended with %d (not %d): %s%s" % (" ".join(args), result.returncode, expect,
                                                                   result.stdout[-3000:], result.stderr[-3000:]))
        return result

    def as_user(self, user, work):
        """Runs `work` in a child of this process inside the chroot as `user` (the pair keeper counts only
        the opens of its own user's processes, as seen from its own root); its result, a text or None."""
        uid, gid = (int(field) for field in self.run(["id", "-u", user]).stdout.split() +
                    self.run(["id", "-g", user]).stdout.split())
        reader, writer = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(reader)
            try:
                os.chroot(self.root)
                os.chdir("/")
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
                # A change of user leaves the process undumpable, its /proc entries root's: the keeper
                # could not see its opens. A program the user starts (an exec) is dumpable again.
                LIBC.prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)
                result = work() or ""
            except BaseException as error:  # everything goes back to the test, nothing escapes the child
                result = "%s: %s" % (type(error).__name__, error)
            os.write(writer, result.encode())
            os._exit(0)
        os.close(writer)
        with os.fdopen(reader, "rb") as answer:
            said = answer.read().decode()
        os.waitpid(child, 0)
        return said or None

    def spawn(self, args, user=None, **options):
        proc = subprocess.Popen(self.command(args, user), **options)
        CHILDREN.append(proc)
        return proc

    def close(self):
        # Whatever still runs in the chroot (a pair keeper, a program a failed step left) ends first.
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if os.readlink("/proc/%s/root" % pid) == self.root:
                        os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
        for path in reversed(self.mounts):
            for _ in range(50):
                if subprocess.run(["umount", path], capture_output=True).returncode == 0:
                    break
                time.sleep(0.1)  # a killed process may still hold it for a moment
        with open("/proc/mounts") as f:
            left = [line.split()[1] for line in f if line.split()[1].startswith(self.root + "/")]
        if left:
            # Never remove a tree that still has something of this machine mounted in it.
            print("left in place, still mounted: %s" % left, file=sys.stderr)
            return
        shutil.rmtree(self.root, ignore_errors=True)


def base_system(cache):
    """The tar file of a minimal Debian system of this machine's release, made once."""
    release = re.search(r"(?m)^VERSION_CODENAME=(\S+)", open("/etc/os-release").read()).group(1)
    tar = os.path.join(cache, "debootstrap-%s-minbase.tar" % release)
    if os.path.exists(tar):
        return tar
    os.makedirs(cache, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="orv-debootstrap-")
    try:
        started = time.monotonic()
        run(["debootstrap", "--variant=minbase", release, folder, "http://deb.debian.org/debian"])
        os.chmod(folder, 0o755)
        run(["tar", "-cf", tar + ".part", "-C", folder, "."])
        os.replace(tar + ".part", tar)
        print("made the base system (%s) in %.0f s" % (release, time.monotonic() - started))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return tar


def installed_files(chroot):
    listed = chroot.run(["dpkg", "-L", "orvalis-tunnel"]).stdout.split("\n")
    return [path for path in listed if path and path != "/."]


def check_install(chroot, version):
    files = installed_files(chroot)
    for path in ["/usr/bin/" + program for program in PROGRAMS] + EXPECTED:
        if path not in files or not os.path.exists(chroot.path(path)):
            fail("the package did not install " + path)
    for program in PROGRAMS + ["/usr/libexec/orvalis-tunnel/pairinst"]:
        said = chroot.run([program, "--version"], user=USER).stdout
        if said != "%s %s\n" % (os.path.basename(program), version):
            fail("%s --version printed %r, the package is %s" % (program, said, version))
    return files


def first_window_start(chroot):
    """The installed window, offscreen, on a first start (no settings yet): it starts, shows its window and
    closes on SIGTERM with exit code 0."""
    window = chroot.spawn(["env", "QT_QPA_PLATFORM=offscreen", "OrvalisTunnel"], user=USER,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # It takes SIGTERM once the window is made, just before it is shown and the event loop starts.
    deadline_wait(lambda: window.poll() is not None or handles_signal(window.pid, signal.SIGTERM),
                  "the window to start")
    if window.poll() is not None:
        fail("the window ended at its first start with %d: %s" % (window.returncode, window.stdout.read()))
    window.send_signal(signal.SIGTERM)
    try:
        code = window.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        fail("the window did not close on SIGTERM")
    said = window.stdout.read()
    if code != 0 or "qt.qpa" in said or "Could not" in said:
        fail("the window's first start: exit code %d, it said: %s" % (code, said))
    print("the installed window started offscreen and closed on SIGTERM")


def echo_exchange(port_path):
    """What a user's program does with the pair's A side; a failure's text, or None. Bytes written before
    the tunnel sees the port open are dropped (a cable with nobody at the far end), so the first probe is
    repeated until it comes back."""
    with serial.Serial(port_path, 9600, timeout=0.2) as port:
        end = time.monotonic() + TIMEOUT
        while port.read(1) != b"\x55":
            if time.monotonic() > end:
                return "the demo device did not echo through the installed tunnel"
            port.reset_input_buffer()
            port.write(b"\x55")
        port.reset_input_buffer()
        port.timeout = TIMEOUT
        back = bytearray()
        writer = threading.Thread(target=port.write, args=(PAYLOAD,))
        writer.start()
        while len(back) < len(PAYLOAD):
            chunk = port.read(len(PAYLOAD) - len(back))
            if not chunk:
                break
            back.extend(chunk)
        writer.join(TIMEOUT)
    if bytes(back) != PAYLOAD:
        return "%d of %d bytes came back through the installed tunnel (or other bytes)" % (len(back), len(PAYLOAD))
    return None


def tunnel_end_to_end(chroot, relay):
    """The demo tunnel added, run and removed by the installed headless program as an ordinary user."""
    config_dir = chroot.path(HOME + "/.config/Lindqvo/OrvalisTunnel")
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "settings.cfg"), "w") as f:
        f.write("[Relay]\nDefaultServer=127.0.0.1:%d\nInitialKey=%s\n" % (relay.port, INITIAL_KEY))
    chroot.run(["chown", "-R", "%s:%s" % (USER, USER), HOME + "/.config"])

    chroot.run(["orvalis-tunnel-headless", "--add"], user=USER, stdin=DEMO_KEY + "\n")
    listed = chroot.run(["orvalis-tunnel-headless", "--list"], user=USER).stdout
    if not listed.startswith("1 com port COM"):
        fail("--list after --add: %r" % listed)

    tunnel = chroot.spawn(["orvalis-tunnel-headless"], user=USER, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, bufsize=1)
    out = Lines(tunnel, "headless")
    com = out.wait_for(lambda l: l.startswith("tunnel 1 com port: "), "the tunnel's COM port")
    port_path = com.split(" ")[-1]
    out.wait_for(lambda l: l == "tunnel 1 slot 1 client: Туннель открыт", "the open tunnel")
    deadline_wait(lambda: os.path.exists(chroot.path(port_path)), "the pair's A side " + port_path)

    # The demo device echoes every byte: a program of the user's, in the chroot, writes and reads it back.
    problem = chroot.as_user(USER, lambda: echo_exchange(port_path))
    if problem:
        fail(problem)
    tunnel.send_signal(signal.SIGTERM)
    if tunnel.wait(timeout=TIMEOUT) != 0:
        fail("the installed headless program ended with %d after SIGTERM" % tunnel.returncode)
    chroot.run(["orvalis-tunnel-headless", "--remove", "1"], user=USER)
    if chroot.run(["orvalis-tunnel-headless", "--list"], user=USER).stdout:
        fail("the tunnel was not removed")
    print("16 KiB through the installed tunnel and back, as user %s; the tunnel removed" % USER)


def relay_packages(chroot, relay_deb, agent_deb, version):
    """The relay service and the device agent installed from their packages and tried."""
    for deb in (relay_deb, agent_deb):
        shutil.copy(deb, os.path.join(chroot.root, "tmp"))
    chroot.run(["apt-get", "install", "-y", "-q"] + ["/tmp/" + os.path.basename(d) for d in (relay_deb, agent_deb)])
    for program in ("orvalis-relay", "orvalis-device-agent"):
        said = chroot.run([program, "--version"]).stdout
        if said != "%s %s\n" % (program, version):
            fail("%s --version: %r" % (program, said))
    for path in ("/etc/orvalis-relay/relay.conf", "/etc/orvalis-device-agent/agent.conf",
                 "/usr/lib/systemd/system/orvalis-relay.service", "/usr/lib/systemd/system/orvalis-device-agent.service",
                 "/usr/share/man/man1/orvalis-relay.1.gz", "/usr/share/man/man1/orvalis-device-agent.1.gz"):
        if not os.path.isfile(chroot.path(path)):
            fail(path + " is not installed")
    # The installed configuration with loopback ports of its own; the registry where the package puts it.
    with open(chroot.path("/etc/orvalis-relay/relay.conf")) as f:
        config = f.read()
    config = re.sub(r"(?m)^(client|device)_listen = .*$", r"\1_listen = 127.0.0.1:0", config)
    with open(chroot.path("/tmp/relay.conf"), "w") as f:
        f.write(config)
    admin = ["orvalis-relay", "--config", "/tmp/relay.conf"]
    chroot.run(admin + ["init"])
    key = chroot.run(admin + ["tunnel", "add", "meter", "--com-port"]).stdout.strip()
    chroot.run(admin + ["device", "set", "meter", "356938035643809"])
    relay = chroot.spawn(admin + ["serve"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    out = Lines(relay, "orvalis-relay")
    port = int(out.wait_for(lambda l: "clients on" in l, "its port").rsplit(":", 1)[1])
    settings = chroot.path(HOME + "/.config/Lindqvo/OrvalisTunnel/settings.cfg")
    with open(settings, "w") as f:
        f.write("[Relay]\nDefaultServer=127.0.0.1:%d\nInitialKey=%s\n" % (port, INITIAL_KEY))
    chroot.run(["orvalis-tunnel-headless", "--add"], user=USER, stdin=key + "\n")
    out.wait_for(lambda l: 'authorized for tunnel "meter"' in l, "the installed headless program's key check")
    chroot.run(["orvalis-tunnel-headless", "--remove", "1"], user=USER)
    relay.send_signal(signal.SIGTERM)
    if relay.wait(timeout=TIMEOUT) != 0:
        fail("the installed relay ended with %d after SIGTERM" % relay.returncode)
    if oct(os.stat(chroot.path("/var/lib/orvalis-relay")).st_mode & 0o777) != "0o700":
        fail("the registry's folder is open to others")

    chroot.run(["apt-get", "purge", "-y", "-q", "orvalis-relay", "orvalis-device-agent"])
    left = [path for path in ("/usr/bin/orvalis-relay", "/usr/bin/orvalis-device-agent", "/etc/orvalis-relay",
                              "/etc/orvalis-device-agent", "/usr/lib/systemd/system/orvalis-relay.service")
            if os.path.lexists(chroot.path(path))]
    if left:
        fail("left after the relay and agent packages were purged: %s" % left)
    if not os.path.exists(chroot.path("/var/lib/orvalis-relay/registry.sqlite")):
        fail("purging the package removed the registry, which is the admin's data")
    print("the installed relay served a tunnel to the installed headless program; the agent answers; purged")


def user_files(chroot):
    """The files of the user's own (settings, keys), relative to the chroot."""
    found = []
    for folder, _, names in os.walk(chroot.path(HOME)):
        found.extend(os.path.relpath(os.path.join(folder, name), chroot.root) for name in names)
    return sorted(found)


def main():
    if len(sys.argv) not in (2, 4):
        print(__doc__, file=sys.stderr)
        return 64
    package = os.path.abspath(sys.argv[1])
    service_packages = [os.path.abspath(path) for path in sys.argv[2:]]
    if os.geteuid() != 0:
        print("SKIP: the install test needs root (chroot and mounts)")
        return 77
    for tool in ("debootstrap", "chroot", "mount"):
        if not shutil.which(tool):
            fail(tool + " is missing (scripts/setup installs it)")
    version = run(["dpkg-deb", "--field", package, "Version"]).strip()
    cache = os.environ.get("ORV_CACHE_DIR") or os.path.join(os.path.expanduser("~"), ".cache", "orvalis-tunnel")
    chroot = Chroot(base_system(cache), os.path.join(cache, "deb-install-archives"))
    try:
        shutil.copy(package, os.path.join(chroot.root, "tmp"))
        started = time.monotonic()
        chroot.run(["apt-get", "update", "-q"])
        chroot.run(["apt-get", "install", "-y", "-q", "/tmp/" + os.path.basename(package)])
        print("installed with apt-get and its dependencies in %.0f s" % (time.monotonic() - started))
        chroot.run(["useradd", "--create-home", "--shell", "/bin/sh", USER])
        files = check_install(chroot, version)

        first_window_start(chroot)
        relay = chroot.spawn(["relay-sim", "--listen", "127.0.0.1:0", "--initial-key", INITIAL_KEY, "--scenario",
                              "/usr/share/orvalis-tunnel/relay-sim/demo-scenario.json"], user=USER,
                             stdout=subprocess.PIPE, text=True, bufsize=1)
        relay.out = Lines(relay, "relay-sim")
        relay.port = int(relay.out.wait_for(lambda l: "listening on 127.0.0.1:" in l, "its port").rsplit(":", 1)[1])
        tunnel_end_to_end(chroot, relay)
        if service_packages:
            relay_packages(chroot, *service_packages, version)

        mine = user_files(chroot)
        chroot.run(["apt-get", "purge", "-y", "-q", "orvalis-tunnel"])
        left = [path for path in files if os.path.lexists(chroot.path(path)) and not os.path.isdir(chroot.path(path))]
        left += [path for path in ("/usr/libexec/orvalis-tunnel", "/usr/share/orvalis-tunnel",
                                   "/usr/share/doc/orvalis-tunnel") if os.path.lexists(chroot.path(path))]
        if left:
            fail("left after the package was purged: %s" % left)
        if user_files(chroot) != mine or not any(path.endswith("settings.cfg") for path in mine):
            fail("the user's files changed with the package's removal: %s, now %s" % (mine, user_files(chroot)))
        # A program of the package that a user still runs goes on (its file is gone, not the process).
        if relay.poll() is not None:
            fail("the user's relay-sim ended when the package was removed")
        relay.send_signal(signal.SIGTERM)
        relay.wait(timeout=TIMEOUT)
        print("purged: nothing of the package is left; the user's files stayed: %s" % ", ".join(mine))
    finally:
        for proc in CHILDREN:
            if proc.poll() is None:
                proc.kill()
        chroot.close()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
