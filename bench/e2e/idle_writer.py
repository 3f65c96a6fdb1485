#!/usr/bin/env python3
"""Appends one JSON line to each of many files every INTERVAL seconds, for DURATION seconds.

usage: idle_writer.py DIR FILES INTERVAL DURATION

The files are DIR/f0000.log ... in turn, spread evenly over each interval, so the agent sees a
steady trickle instead of a burst every INTERVAL. Each line is appended with its own open and close,
as a rotating logger would, and written in one call so no reader sees half a line. At the end the
number of lines written goes to standard output.
"""
import json
import os
import sys
import time


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.split("\n\n")[1])
    directory, files = sys.argv[1], int(sys.argv[2])
    interval, duration = float(sys.argv[3]), float(sys.argv[4])
    step = interval / files
    start = time.monotonic()
    written = 0
    while True:
        due = start + written * step
        if due - start >= duration:
            break
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        n = written % files
        line = json.dumps({"seq": written, "file": n, "level": "info",
                           "message": "heartbeat from worker %d" % n}) + "\n"
        fd = os.open(os.path.join(directory, "f%04d.log" % n), os.O_WRONLY | os.O_APPEND)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)
        written += 1
    print(written)


if __name__ == "__main__":
    main()
