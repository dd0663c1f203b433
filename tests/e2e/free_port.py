#!/usr/bin/env python3
"""Prints a loopback port that is free now, for a test host to listen on.

Picked at random below the range the kernel hands out for outgoing connections and port 0:
a port from that range can be taken by any client's connection between this check and the
host's listen, which made tests fail with "already listens on port" on a busy machine."""
import random
import socket


def free_port():
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first = int(f.read().split()[0])
            if first > 12000:
                low = first
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200):
        port = random.randrange(10000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    print(free_port())
