#!/usr/bin/env python3
"""The pair keeper serves its own user only, tested with two users (run as root):

- a keeper run as `nobody` refuses a connection from root, who gets past the folder's and the socket's
  modes but not the keeper's check of its peer; `nobody` itself is served;
- root's registry folder keeps `nobody` from reaching root's keeper at all.

usage: pair_keeper_other_user_test.py <setupc>   (the keeper beside it); exits 77 when not run as root
"""
import os
import pwd
import socket
import subprocess
import sys
import tempfile
import time

INSTALL = ["install", "PortName=COM#,PluginMode=no,ExclusiveMode=no", "PortName=-,ExclusiveMode=yes,ri=ropen,PluginMode=no"]
TIMEOUT = 30.0
# A lease request, sent by whoever runs this snippet; prints what the keeper did with it.
LEASE = r"""
import socket, sys
try:
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(10)
    conn.connect(sys.argv[1])
    conn.sendall(b"lease 0\n")
    reply, fds, _, _ = socket.recv_fds(conn, 512, 1)
    print("served" if reply.startswith(b"ok ") and fds else "refused:%r" % reply)
except PermissionError:
    print("no-access")
except (ConnectionResetError, BrokenPipeError):
    print("refused:closed")
"""


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def as_nobody(args):
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--reset-env"] + args


def lease(socket_path, user=None):
    args = [sys.executable, "-c", LEASE, socket_path]
    out = subprocess.run(as_nobody(args) if user == "nobody" else args, capture_output=True, text=True,
                         timeout=TIMEOUT)
    if out.returncode != 0:
        fail("the lease request failed: " + out.stderr)
    return out.stdout.strip()


def install(setupc, data_home, user=None):
    env = dict(os.environ, XDG_DATA_HOME=data_home, HOME=os.path.dirname(data_home))
    args = [setupc] + INSTALL
    if user == "nobody":
        args = as_nobody(["env", "XDG_DATA_HOME=" + data_home, "HOME=" + os.path.dirname(data_home)] + args)
    out = subprocess.run(args, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    if out.returncode != 0:
        fail("setupc install%s failed: %s" % (" as " + user if user else "", out.stderr))
    registry = os.path.join(data_home, "Lindqvo", "OrvalisTunnel", "pairs")
    end = time.monotonic() + TIMEOUT
    while not os.path.exists(os.path.join(registry, "keeper.sock")):
        if time.monotonic() > end:
            fail("no keeper socket in " + registry)
        time.sleep(0.01)  # a poll interval, not a synchronisation
    return registry


def remove(setupc, data_home, user=None):
    args = [setupc, "remove", "0"]
    if user == "nobody":
        args = as_nobody(["env", "XDG_DATA_HOME=" + data_home, "HOME=" + os.path.dirname(data_home)] + args)
    subprocess.run(args, env=dict(os.environ, XDG_DATA_HOME=data_home), capture_output=True, timeout=TIMEOUT)


def main():
    if os.geteuid() != 0:
        print("needs root, to run a keeper as another user")
        sys.exit(77)
    setupc = sys.argv[1]
    nobody = pwd.getpwnam("nobody")
    # The tools must be reachable by nobody: a build folder under a private home may not be.
    probe = subprocess.run(as_nobody(["test", "-x", setupc]))
    if probe.returncode != 0:
        print("the build folder is not reachable by nobody")
        sys.exit(77)
    with tempfile.TemporaryDirectory(prefix="orv-keeper-users-") as folder:
        os.chmod(folder, 0o755)
        theirs = os.path.join(folder, "nobody", "data")
        os.makedirs(theirs)
        os.chown(os.path.dirname(theirs), nobody.pw_uid, nobody.pw_gid)
        os.chown(theirs, nobody.pw_uid, nobody.pw_gid)
        mine = os.path.join(folder, "root", "data")
        os.makedirs(mine)

        their_registry = install(setupc, theirs, "nobody")
        my_registry = install(setupc, mine)
        try:
            their_socket = os.path.join(their_registry, "keeper.sock")
            my_socket = os.path.join(my_registry, "keeper.sock")
            results = {
                "nobody's keeper, asked by nobody": (lease(their_socket, "nobody"), "served"),
                "nobody's keeper, asked by root": (lease(their_socket), "refused:b''"),
                "root's keeper, asked by nobody": (lease(my_socket, "nobody"), "no-access"),
                "root's keeper, asked by root": (lease(my_socket), "served"),
            }
        finally:
            remove(setupc, theirs, "nobody")
            remove(setupc, mine)
        wrong = ["%s: %s (wanted %s)" % (case, got, want) for case, (got, want) in results.items()
                 if not (got == want or (want == "refused:b''" and got.startswith("refused")))]
        if wrong:
            fail("; ".join(wrong))
    print("the keeper serves its own user only")


if __name__ == "__main__":
    main()
