#!/usr/bin/env python3
"""Sends the lines of a file as UDP datagrams at a steady rate.

usage: udp_send.py HOST PORT FILE COUNT RATE

Sends COUNT datagrams (the file's lines, from the start again when it runs out) at RATE datagrams
a second, paced in slices of a millisecond, and prints "sent <n> in <s> s (<r>/s)". A sender that
cannot keep the rate says so in the rate it prints.
"""
import socket
import sys
import time


def main():
    host, port, path, count, rate = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
    with open(path, "rb") as f:
        lines = [l.rstrip(b"\n") for l in f]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    addr = (host, port)
    per_slice = max(1, int(rate / 1000))
    start = time.perf_counter()
    sent = 0
    n = len(lines)
    while sent < count:
        for _ in range(min(per_slice, count - sent)):
            s.sendto(lines[sent % n], addr)
            sent += 1
        # Wait for the slice this many datagrams are due in.
        due = start + sent / rate
        delay = due - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
    took = time.perf_counter() - start
    print(f"sent {sent} in {took:.2f} s ({sent / took:.0f}/s)")


if __name__ == "__main__":
    main()
