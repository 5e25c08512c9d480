#!/usr/bin/env python3
"""Bytes through `relay-check --exchange` to an echoing relay service and back, in MB/s, against a
plain TCP echo over the same loopback measured in the same run."""
import argparse
import os
import socket
import subprocess
import threading
import time

CHUNK = 1 << 16


def payload(megabytes):
    block = os.urandom(1 << 20)
    return block * megabytes


def feed(write, data, done):
    view = memoryview(data)
    for at in range(0, len(view), CHUNK):
        write(view[at:at + CHUNK])
    done()


def collect(read, size):
    parts, got = [], 0
    while got < size:
        part = read(CHUNK)
        if not part:
            break
        parts.append(part)
        got += len(part)
    return b"".join(parts)


def through_relay(args, data):
    command = [args.relay_check, "--exchange", "--server", args.server, "--initial-key", args.initial_key,
               "--key", args.key]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    start = time.monotonic()
    writer = threading.Thread(target=feed, args=(process.stdin.write, data, process.stdin.close))
    writer.start()
    echoed = collect(lambda n: os.read(process.stdout.fileno(), n), len(data))
    elapsed = time.monotonic() - start
    writer.join()
    process.wait(timeout=60)
    if echoed != data:
        raise SystemExit("relay exchange: %d of %d bytes came back intact" % (len(echoed), len(data)))
    return elapsed


def plain_echo(data):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def echo():
        connection, _ = listener.accept()
        with connection:
            while True:
                part = connection.recv(CHUNK)
                if not part:
                    break
                connection.sendall(part)

    server = threading.Thread(target=echo)
    server.start()
    client = socket.create_connection(listener.getsockname())
    start = time.monotonic()
    writer = threading.Thread(target=feed, args=(client.sendall, data, lambda: client.shutdown(socket.SHUT_WR)))
    writer.start()
    echoed = collect(client.recv, len(data))
    elapsed = time.monotonic() - start
    writer.join()
    client.close()
    server.join()
    listener.close()
    if echoed != data:
        raise SystemExit("plain echo: bytes lost")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--relay-check", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--initial-key", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--megabytes", type=int, default=32)
    args = parser.parse_args()
    data = payload(args.megabytes)
    relay = through_relay(args, data)
    plain = plain_echo(data)
    relay_rate = args.megabytes / relay
    plain_rate = args.megabytes / plain
    print("relay-check --exchange: %d MiB echoed in %.2f s: %.1f MiB/s" % (args.megabytes, relay, relay_rate))
    print("plain TCP echo:         %d MiB echoed in %.2f s: %.1f MiB/s" % (args.megabytes, plain, plain_rate))
    print("ratio relay / plain: %.3f" % (relay_rate / plain_rate))


if __name__ == "__main__":
    main()
