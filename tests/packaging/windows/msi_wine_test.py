#!/usr/bin/env python3
"""The Windows installer (packaging/windows) under Wine, as a user meets it:
- `msiexec /i … /qn` installs into Program Files\\Orvalis Tunnel exactly the files it was made of (the folder
  `cmake --install` laid out, which holds everything the build puts beside the window program), registers
  its uninstall entry (name, publisher, version) and, with the window program, its Start menu entry;
- the installed programs run: every one prints the project's version, the headless program lists nothing
  for an empty settings file, and the build's end-to-end tests run against the installed programs
  (headless_wine_end_to_end_test.py: a tunnel added with the demo key, a pair installed by the installed
  pairinst.exe, bytes both ways, removed; with the window program window_wine_end_to_end_test.py, its first
  start on the virtual display with the Qt files of the install folder, which skips without a display);
- `msiexec /x … /qn` removes every file, the folder, the Start menu entry and the uninstall entry;
- upgrades: the same package with a higher fourth version field, then a higher third field, each replaces
  the installed one (one uninstall entry, the newest); the built package then refuses to go over the newer
  one; removing the newest leaves nothing.

Wine's desktop process and a console host started for an elevated program keep the output handles of the
program that started them: every Wine program here writes to files, and a holder keeps the desktop up
(started with no output of ours) while the end-to-end run uses pipes.

usage: msi_wine_test.py --wine W --msiinfo M --wixl X --msi F --programs DIR --source WXS --window yes|no
                        --stand-ins DIR --relay-sim R --version V --headless-test PY --window-test PY
                        [--built-window OrvalisTunnel.exe]
Exits with 77 (skipped) when Wine is missing.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from wine_pairs import TemporaryPrefix, windows_path  # noqa: E402

SKIPPED = 77
TIMEOUT = 120.0  # one Wine command (an installation, a program run), a cold prefix included
END_TO_END_TIMEOUT = 240.0
PRODUCT = "Orvalis Tunnel"
PUBLISHER = "Lindqvo"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
SHORTCUT_KEY = r"HKLM\Software\Lindqvo\Orvalis Tunnel"
# winemenubuilder would turn the Start menu entry into a menu entry in the Linux user's home.
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}
PROGRAMS = ["orvalis-tunnel-headless", "pairinst", "relay-check"]
WINDOW_PROGRAM = "OrvalisTunnel"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wine_env():
    return dict(os.environ, **WINE_ENV)


def run(command, cwd=None):
    """Runs a command with its output in files (see the module's note); returns (code, stdout, stderr) as text
    with Windows line ends made plain."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(command, env=wine_env(), cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                              timeout=TIMEOUT).returncode
        out.seek(0)
        err.seek(0)
        return (code, out.read().decode(errors="replace").replace("\r\n", "\n"),
                err.read().decode(errors="replace").replace("\r\n", "\n"))


class DesktopHolder:
    """Keeps Wine's desktop process up, started by a program of ours with no output to hold: a process that
    waits for its input is one of the desktop's users, and while one lives the desktop stays."""

    def __init__(self, wine):
        self.holder = subprocess.Popen([wine, "cmd.exe", "/c", "pause"], env=wine_env(), stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run([wine, "rundll32.exe", "user32.dll,MessageBeep"])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.holder.stdin.close()
        try:
            self.holder.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.holder.kill()
            self.holder.wait()


class Installer:
    def __init__(self, args, work):
        self.args = args
        self.wine = args.wine
        self.work = work
        self.logs = 0

    def msiexec(self, action, target):
        """msiexec /i or /x of an MSI file (or a product code) quietly; returns its exit code and its log."""
        self.logs += 1
        log = os.path.join(self.work, "msiexec-%d.log" % self.logs)
        package = windows_path(target) if os.path.exists(target) else target
        code, _, _ = run([self.wine, "msiexec", action, package, "/qn", "/l*v", windows_path(log)])
        text = ""
        if os.path.exists(log):
            with open(log, "rb") as f:
                text = f.read()
            text = text.decode("utf-16" if text.startswith(b"\xff\xfe") else "utf-8", errors="replace")
        return code, text

    def must(self, action, target, what):
        code, log = self.msiexec(action, target)
        if code != 0:
            fail("%s: msiexec %s ended with %d; its log ends:\n%s"
                 % (what, action, code, "\n".join(log.splitlines()[-25:])))
        return log

    def windows_folder(self, variable):
        """A folder named by a Windows environment variable, as a Linux path."""
        code, out, _ = run([self.wine, "cmd.exe", "/c", "echo %" + variable + "%"])
        folder = out.strip()
        if code != 0 or not re.match(r"^[A-Za-z]:\\", folder):
            fail("%%%s%% under Wine: %d %r" % (variable, code, out))
        return self.linux_path(folder)

    def linux_path(self, folder):
        """A Windows path as a Linux path (winepath)."""
        code, out, _ = run([self.wine, "winepath.exe", "-u", folder])
        if code != 0 or not out.strip().startswith("/"):
            fail("winepath -u %s: %d %r" % (folder, code, out))
        return out.strip()

    def product_code(self, msi):
        code, out, err = run([self.args.msiinfo, "export", msi, "Property"])
        found = re.search(r"^ProductCode\t(\{[0-9A-F-]{36}\})$", out, re.M)
        if code != 0 or not found:
            fail("msiinfo export %s Property: %d %r" % (msi, code, err))
        return found.group(1)

    def registry_values(self, key):
        """The values of a registry key as {name: data}, or None when the key is missing."""
        code, out, _ = run([self.wine, "reg", "query", key])
        if code != 0:
            return None
        values = {}
        for line in out.splitlines():
            found = re.match(r"^\s+(.+?)\s{4}(REG_\w+)\s{4}(.*)$", line) or re.match(r"^\s+(.+?)\s{4}(REG_\w+)$", line)
            if found:
                values[found.group(1)] = found.group(3) if found.lastindex >= 3 else ""
        return values

    def uninstall_entries(self):
        """The product codes whose uninstall entry is this product's."""
        code, out, _ = run([self.wine, "reg", "query", UNINSTALL_KEY])
        if code != 0:
            return set()
        codes = set()
        for line in out.splitlines():
            found = re.search(r"\\(\{[0-9A-Fa-f-]{36}\})\s*$", line)
            if found:
                values = self.registry_values(UNINSTALL_KEY + "\\" + found.group(1)) or {}
                if values.get("DisplayName") == PRODUCT:
                    codes.add(found.group(1).upper())
        return codes


def tree(folder):
    """{path relative to folder: SHA-256} of every file below folder."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return files


def qt_files_beside(program):
    """What the build put beside the window program for Qt: the DLLs, qt.conf and translations of its folder
    and the folders below that are no build folders of their own."""
    found = set()
    top = os.path.dirname(program)
    for root, dirs, names in os.walk(top):
        dirs[:] = [d for d in dirs if not os.path.exists(os.path.join(root, d, "cmake_install.cmake"))
                   and d != "CMakeFiles"]
        found.update(os.path.relpath(os.path.join(root, name), top) for name in names
                     if os.path.splitext(name)[1] in (".dll", ".qm", ".conf"))
    return found


def variant(args, work, version):
    """The same package with another version: its source with that version, built by wixl."""
    with open(args.source, encoding="utf-8") as f:
        source = f.read()
    changed, count = re.subn(r' Version="%s"' % re.escape(args.version), ' Version="%s"' % version, source)
    if count != 1:
        fail("the installer's source %s names its version %d times, not once" % (args.source, count))
    wxs = os.path.join(work, "orvalis-tunnel-%s.wxs" % version)
    msi = os.path.join(work, "orvalis-tunnel-%s-x64.msi" % version)
    with open(wxs, "w", encoding="utf-8") as f:
        f.write(changed)
    code, out, err = run([args.wixl, "--arch", "x64", "--output", msi, wxs], cwd=args.programs)
    if code != 0 or not os.path.exists(msi):
        fail("wixl for version %s: %d %s %s" % (version, code, out, err))
    return msi


def check_installed(installer, args, folder, shortcut, expected, code, version):
    installed = tree(folder) if os.path.isdir(folder) else {}
    if installed != expected:
        missing = sorted(set(expected) - set(installed))
        extra = sorted(set(installed) - set(expected))
        changed = sorted(p for p in set(expected) & set(installed) if expected[p] != installed[p])
        fail("%s holds other files than the package was made of: missing %s, extra %s, different %s"
             % (folder, missing, extra, changed))
    entries = installer.uninstall_entries()
    if entries != {code}:
        fail("uninstall entries of %s: %s, not the installed %s alone" % (PRODUCT, sorted(entries), code))
    values = installer.registry_values(UNINSTALL_KEY + "\\" + code)
    for name, value in (("DisplayName", PRODUCT), ("Publisher", PUBLISHER), ("DisplayVersion", version)):
        if values.get(name) != value:
            fail("the uninstall entry's %s is %r, not %r" % (name, values.get(name), value))
    if args.window == "yes":
        if not os.path.isfile(shortcut):
            fail("no Start menu entry at %s" % shortcut)
        with open(shortcut, "rb") as f:
            link = f.read()
        target = PRODUCT + "\\" + WINDOW_PROGRAM + ".exe"
        if target.encode() not in link and target.encode("utf-16-le") not in link:
            fail("the Start menu entry %s does not point at %s" % (shortcut, target))


def check_removed(installer, args, folder, shortcut):
    if os.path.exists(folder):
        fail("%s is still there after removal: %s" % (folder, sorted(tree(folder))))
    if os.path.exists(shortcut):
        fail("the Start menu entry %s is still there after removal" % shortcut)
    entries = installer.uninstall_entries()
    if entries:
        fail("uninstall entries left after removal: %s" % sorted(entries))
    values = installer.registry_values(SHORTCUT_KEY) or {}
    if "StartMenuShortcut" in values:
        fail("the Start menu entry's registry value is still in %s after removal" % SHORTCUT_KEY)


def check_programs(installer, args, folder, config):
    names = PROGRAMS + ([WINDOW_PROGRAM] if args.window == "yes" else [])
    for name in names:
        code, out, err = run([args.wine, os.path.join(folder, name + ".exe"), "--version"])
        if code != 0 or out != "%s %s\n" % (name, args.version):
            fail("installed %s.exe --version: %d %r %r" % (name, code, out, err))
    code, out, err = run([args.wine, os.path.join(folder, PROGRAMS[0] + ".exe"), "--config", windows_path(config),
                          "--list"])
    if code != 0 or out:
        fail("installed %s.exe --list on an empty settings file: %d %r %r" % (PROGRAMS[0], code, out, err))


def end_to_end(args, test, program):
    """An end-to-end test of the build's program run against the installed program instead."""
    step = time.monotonic()
    done = subprocess.run([sys.executable, test, args.wine, program, args.stand_ins, args.relay_sim],
                          stdin=subprocess.DEVNULL, timeout=END_TO_END_TIMEOUT)
    if done.returncode == SKIPPED:  # the window's test without a display or xdotool, as it says
        print("NOT RUN: %s against the installed %s" % (os.path.basename(test), os.path.basename(program)))
    elif done.returncode != 0:
        fail("%s against the installed %s: %d" % (os.path.basename(test), os.path.basename(program),
                                                  done.returncode))
    else:
        print("the installed %s end to end in %.1f s" % (os.path.basename(program), time.monotonic() - step))


def main():
    parser = argparse.ArgumentParser()
    for option in ("wine", "msiinfo", "wixl", "msi", "programs", "source", "stand-ins", "relay-sim", "version",
                   "headless-test", "window-test"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--window", choices=["yes", "no"], required=True)
    parser.add_argument("--built-window", help="the build's OrvalisTunnel.exe (with --window yes)")
    args = parser.parse_args()
    if args.window == "yes" and not args.built_window:
        parser.error("--window yes needs --built-window")
    if not os.access(args.wine, os.X_OK):
        print("SKIP: no Wine at %s" % args.wine)
        sys.exit(SKIPPED)
    if not os.access(args.relay_sim, os.X_OK):
        fail("no relay-sim for this machine at %s (build it in the release preset, or point ORV_HOST_RELAY_SIM "
             "at one)" % args.relay_sim)
    expected = tree(args.programs)
    for name in PROGRAMS + ([WINDOW_PROGRAM] if args.window == "yes" else []):
        if name + ".exe" not in expected:
            fail("the package was made without %s.exe (%s)" % (name, args.programs))
    if args.window == "yes":
        missing = sorted(qt_files_beside(args.built_window) - set(expected))
        if missing:
            fail("the install rules leave out what the build puts beside %s: %s" % (args.built_window, missing))
    print("the package: %s, %.1f MB, %d files" % (os.path.basename(args.msi), os.path.getsize(args.msi) / 1e6,
                                                  len(expected)))

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="orv-msi-wine-") as work, TemporaryPrefix(args.wine), \
            DesktopHolder(args.wine):
        installer = Installer(args, work)
        folder = os.path.join(installer.windows_folder("ProgramW6432"), PRODUCT)
        # What an earlier run that failed half way left in a prefix kept between runs.
        for code in installer.uninstall_entries():
            print("removing %s %s left from an earlier run" % (PRODUCT, code))
            installer.msiexec("/x", code)
        try:
            built_code = installer.product_code(args.msi)
            step = time.monotonic()
            log = installer.must("/i", args.msi, "installing")
            print("installed in %.1f s" % (time.monotonic() - step))
            # The Start menu as the installer found it: Windows takes the menu of all users for a package
            # installed per machine, Wine the installing user's.
            menu = re.search(r"^Property\(S\): ProgramMenuFolder = (.+?)\\?$", log, re.M)
            if not menu:
                fail("the installation's log names no ProgramMenuFolder")
            shortcut = os.path.join(installer.linux_path(menu.group(1)), PRODUCT + ".lnk")
            check_installed(installer, args, folder, shortcut, expected, built_code, args.version)
            config = os.path.join(work, "empty.ini")
            open(config, "w").close()
            check_programs(installer, args, folder, config)

            end_to_end(args, args.headless_test, os.path.join(folder, PROGRAMS[0] + ".exe"))
            if args.window == "yes":
                end_to_end(args, args.window_test, os.path.join(folder, WINDOW_PROGRAM + ".exe"))

            step = time.monotonic()
            installer.must("/x", args.msi, "removing")
            print("removed in %.1f s" % (time.monotonic() - step))
            check_removed(installer, args, folder, shortcut)

            # Upgrades, each over the one before: a higher fourth field (which Windows Installer does not
            # compare), a higher third field; then the built package over the newer one is refused.
            fields = (args.version.split(".") + ["0"] * 4)[:4]
            fourth = ".".join(fields[:3] + [str(int(fields[3]) + 1)])
            third = ".".join(fields[:2] + [str(int(fields[2]) + 1), fields[3]])
            installer.must("/i", args.msi, "installing again")
            for version in (fourth, third):
                msi = variant(args, work, version)
                installer.must("/i", msi, "upgrading to %s" % version)
                check_installed(installer, args, folder, shortcut, expected, installer.product_code(msi), version)
            code, _ = installer.msiexec("/i", args.msi)
            if code == 0:
                fail("the package of %s installed over the newer %s" % (args.version, third))
            check_installed(installer, args, folder, shortcut, expected, installer.product_code(msi), third)
            installer.must("/x", msi, "removing the upgraded package")
            check_removed(installer, args, folder, shortcut)
            print("upgraded to %s and %s, %s refused over them, removed" % (fourth, third, args.version))
        finally:
            for code in installer.uninstall_entries():
                installer.msiexec("/x", code)
    print("PASS in %.1f s" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
