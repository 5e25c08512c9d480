#!/usr/bin/env python3
"""orvalis-tunnel-headless --add/--remove/--list as users run them: two --add at once (on two settings
files and on one) in a loop, --add and --remove without the setup utility, a save that fails as an
unprivileged user, a key too long or typed on a terminal, another user's names in the temporary folder,
and reads that create nothing.

usage: headless_pairs_end_to_end_test.py <orvalis-tunnel-headless> <relay-sim>
"""
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import termios
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_end_to_end_test import INITIAL_KEY, KEY, TIMEOUT, RelaySim, deadline_wait, fail  # noqa: E402

ROUNDS = 3
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


class Home:
    """A user's folders: settings files under config/, pairs under data/."""

    def __init__(self, folder, relay_port):
        self.folder = folder
        self.env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                        XDG_DATA_HOME=os.path.join(folder, "data"))
        self.relay_port = relay_port
        self.pairs_list = os.path.join(folder, "data", "Lindqvo", "OrvalisTunnel", "pairs", "pairs.list")

    def config(self, name):
        path = os.path.join(self.folder, "config", name, "settings.cfg")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("[Relay]\nDefaultServer=127.0.0.1:%d\nInitialKey=%s\n" % (self.relay_port, INITIAL_KEY))
        return path

    def pairs(self):
        if not os.path.exists(self.pairs_list):
            return set()
        return {int(line.split()[0]) for line in open(self.pairs_list) if line.strip()}


def run(binary, home, config, args, stdin="", prefix=()):
    return subprocess.run(list(prefix) + [binary, "--config", config] + args, input=stdin, env=home.env,
                          capture_output=True, text=True, timeout=TIMEOUT)


def saved_pairs(binary, home, config):
    listed = run(binary, home, config, ["--list"])
    if listed.returncode != 0:
        fail("--list: %d %s" % (listed.returncode, listed.stderr))
    return [int(line.split(" pair ")[1].split()[0]) for line in listed.stdout.splitlines()]


def adds_at_once(binary, home, configs):
    procs = [subprocess.Popen([binary, "--config", c, "--add"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=home.env, text=True) for c in configs]
    for proc in procs:
        proc.stdin.write(KEY + "\n")
        proc.stdin.close()
    results = []
    for proc in procs:
        try:
            proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            fail("an --add did not end")
        results.append((proc.returncode, proc.stdout.read(), proc.stderr.read()))
    return results


def concurrent_adds(binary, home):
    """Two --add at once: each gets a pair of its own, and every installed pair belongs to a saved tunnel."""
    for round_ in range(ROUNDS):
        two = [home.config("two-%d-a" % round_), home.config("two-%d-b" % round_)]
        one = home.config("one-%d" % round_)
        for configs in (two, [one, one]):
            for code, out, err in adds_at_once(binary, home, configs):
                if code != 0:
                    fail("a concurrent --add ended with %d: %s" % (code, err))
        saved = []
        for config in two + [one]:
            saved += saved_pairs(binary, home, config)
        if len(saved) != 4 or len(set(saved)) != 4:
            fail("round %d: tunnels share a pair or one was lost: %s" % (round_, saved))
        if set(saved) != home.pairs():
            fail("round %d: installed pairs %s, saved %s" % (round_, sorted(home.pairs()), saved))
        for config in two + [one, one]:
            removed = run(binary, home, config, ["--remove", "1"])
            if removed.returncode != 0:
                fail("--remove: %d %s" % (removed.returncode, removed.stderr))
        if home.pairs():
            fail("pairs left after removal: %s" % home.pairs())


def without_setup_utility(binary, home, folder):
    """A copy of the program with pairinst but no setupc beside it: the add fails with its reason and saves
    nothing; the removal removes the tunnel and says that its pair stayed."""
    lonely = os.path.join(folder, "no setupc")
    os.makedirs(lonely, exist_ok=True)
    for name in ("orvalis-tunnel-headless", "pairinst"):
        shutil.copy2(os.path.join(os.path.dirname(binary), name), lonely)
    copy = os.path.join(lonely, "orvalis-tunnel-headless")
    registry = os.path.join(home.folder, "data", "Lindqvo", "OrvalisTunnel", "registry.ini")
    add_without_setup_utility(binary, copy, home, registry)
    remove_without_setup_utility(binary, copy, home, registry)


def add_without_setup_utility(binary, copy, home, registry):
    config = home.config("lonely-add")
    run(binary, home, config, ["--list"])  # every start records the folder of the real setupc
    os.replace(registry, registry + ".saved")  # no usable setupc is recorded either
    added = run(copy, home, config, ["--add"], KEY + "\n")
    if added.returncode != 2 or "setup utility was not found" not in added.stderr or "tunnel 1 added" in added.stdout:
        fail("--add without setupc: %d %r %r" % (added.returncode, added.stdout, added.stderr))
    if "[Connections]" in open(config).read():
        fail("--add without setupc saved a tunnel")
    os.replace(registry + ".saved", registry)


def remove_without_setup_utility(binary, copy, home, registry):
    config = home.config("lonely-remove")
    if run(binary, home, config, ["--add"], KEY + "\n").returncode != 0:
        fail("--add with setupc failed")
    pair = saved_pairs(binary, home, config)[0]
    os.replace(registry, registry + ".saved")
    removed = run(copy, home, config, ["--remove", "1"])
    os.replace(registry + ".saved", registry)
    if removed.returncode != 4 or "port pair %d was not removed" % pair not in removed.stderr:
        fail("--remove without setupc: %d %r" % (removed.returncode, removed.stderr))
    if pair not in home.pairs():
        fail("the pair went although nothing could remove it")
    subprocess.run([os.path.join(os.path.dirname(binary), "setupc"), "remove", str(pair)], env=home.env, check=True,
                   capture_output=True, timeout=TIMEOUT)


def key_input(binary, home):
    """A key without end is refused after a few KiB; a key typed on a terminal is not echoed."""
    config = home.config("keys")
    proc = subprocess.Popen([binary, "--config", config, "--add"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=home.env)

    def endless():
        try:
            while True:
                proc.stdin.write(b"A" * 65536)
        except (BrokenPipeError, OSError):
            pass

    writer = threading.Thread(target=endless, daemon=True)
    writer.start()
    try:
        code = proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("an endless key was read without end")
    err = proc.stderr.read().decode()
    if code != 2 or "longer than 4096 bytes" not in err:
        fail("an endless key: %d %r" % (code, err))

    master, slave = pty.openpty()
    proc = subprocess.Popen([binary, "--config", config, "--add"], stdin=slave, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=home.env)
    deadline_wait(lambda: not termios.tcgetattr(slave)[3] & termios.ECHO, "echo off on the terminal")
    os.write(master, b"WRONG-KEY\n")
    code = proc.wait(timeout=TIMEOUT)
    err = proc.stderr.read().decode()
    os.close(slave)
    echoed = b""
    try:
        while True:
            chunk = os.read(master, 4096)
            if not chunk:
                break
            echoed += chunk
    except OSError:
        pass
    os.close(master)
    if code != 2 or "Ошибка в ключе туннеля" not in err:
        fail("a key typed on a terminal: %d %r" % (code, err))
    if b"WRONG-KEY" in echoed:
        fail("the key was echoed: %r" % echoed)


def reads_create_nothing(binary, home):
    missing = os.path.join(home.folder, "nowhere", "deeper", "settings.cfg")
    for args in (["--list"], ["--remove", "1"], []):
        run(binary, home, missing, args)
        if os.path.exists(os.path.join(home.folder, "nowhere")):
            fail("%s created the settings folder" % (args or "run"))


def as_nobody(binary, folder, relay_port):
    """As an unprivileged user: another user's names fill the temporary folder, and a save that fails takes
    its new pair back."""
    home = nobody_home(folder, relay_port)
    if home:
        add_beside_others_names(binary, home)
        add_into_read_only_folder(binary, home)


def nobody_home(folder, relay_port):
    probe = subprocess.run(NOBODY + ["true"], capture_output=True)
    if probe.returncode != 0:
        print("skipped the unprivileged cases: setpriv is not usable here")
        return None
    mine = os.path.join(folder, "nobody")
    os.makedirs(mine)
    os.chmod(folder, 0o755)
    home = Home(mine, relay_port)
    home.config("readonly")
    home.config("writable")
    tmp = os.path.join(folder, "shared-tmp")
    os.makedirs(tmp)
    os.chmod(tmp, 0o1777)
    # Someone else takes every name the installer's output file could have in the shared folder.
    subprocess.run(NOBODY + [sys.executable, "-c", "import os,sys\nfor n in range(1, 0x10000):\n"
                             " open(os.path.join(sys.argv[1], '~%X.TMP' % n), 'w').close()", tmp], check=True,
                   timeout=TIMEOUT)
    shutil.chown(mine, "nobody", "nogroup")
    for root, dirs, files in os.walk(mine):
        for name in dirs + files:
            shutil.chown(os.path.join(root, name), "nobody", "nogroup")
    home.env["TMPDIR"] = tmp
    return home


def add_beside_others_names(binary, home):
    writable = os.path.join(home.folder, "config", "writable", "settings.cfg")
    added = run(binary, home, writable, ["--add"], KEY + "\n", NOBODY)
    if added.returncode != 0:
        fail("--add beside another user's temporary names: %d %s" % (added.returncode, added.stderr))
    run(binary, home, writable, ["--remove", "1"], prefix=NOBODY)


def add_into_read_only_folder(binary, home):
    config = os.path.join(home.folder, "config", "readonly", "settings.cfg")
    before = home.pairs()

    os.chmod(os.path.dirname(config), 0o555)
    added = run(binary, home, config, ["--add"], KEY + "\n", NOBODY)
    if added.returncode != 2 or "was removed again" not in added.stderr:
        fail("--add into a read-only folder: %d %r" % (added.returncode, added.stderr))
    if home.pairs() != before:
        fail("the pair of a tunnel that was not saved stayed: %s, before %s" % (home.pairs(), before))


def main():
    headless, relay_sim = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="orv-headless-pairs-") as folder:
        relay = RelaySim(relay_sim, folder)
        home = Home(os.path.join(folder, "home"), relay.port)
        os.makedirs(home.folder)
        concurrent_adds(headless, home)
        without_setup_utility(headless, home, folder)
        key_input(headless, home)
        reads_create_nothing(headless, home)
        as_nobody(headless, folder, relay.port)
        relay.stop()
    print("PASS")


if __name__ == "__main__":
    main()
