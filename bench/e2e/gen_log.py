#!/usr/bin/env python3
"""Writes a deterministic JSON log for the end-to-end benchmark.

usage: gen_log.py LINES OUTPUT [SEED] [FORMAT]

With FORMAT json (the default) every line is one JSON object of about 300 bytes shaped like a web
service's access log: nested objects (service, host, http.request, user, trace), numbers, and a
free-text message. With FORMAT access every line is the same request as a plain-text access-log line
(client, user, time with its zone, request line, status, bytes, seconds, service, message), for the
parsing processors. The same LINES
and SEED always give the same bytes, so runs on different days compare like with like. The file is
written beside OUTPUT first and renamed into place, so an interrupted run leaves no partial file
under the final name.
"""
import os
import random
import sys

SERVICES = ["checkout", "catalog", "payments", "search", "accounts", "inventory"]
LEVELS = ["info"] * 14 + ["debug"] * 3 + ["warn"] * 2 + ["error"]
METHODS = ["GET"] * 12 + ["POST"] * 4 + ["PUT", "DELETE", "PATCH"]
PATHS = ["/api/orders/{n}", "/api/items/{n}", "/search", "/login", "/api/cart/{n}",
         "/img/p{n}.webp", "/healthz"]
STATUSES = [200] * 30 + [201, 204, 301, 304, 400, 401, 404, 404, 409, 500, 502, 503]
MESSAGES = [
    "order {n} done",
    "cache miss product:{n}",
    "session refreshed",
    "upstream retry {a}/3",
    "slow query: {d} ms & {n} rows",
    "paid <ref {n}> via \"acme\"",
]


def line(r, i):
    svc = r.choice(SERVICES)
    level = r.choice(LEVELS)
    method = r.choice(METHODS)
    n = r.randrange(1, 10_000_000)
    path = r.choice(PATHS).format(n=n)
    status = r.choice(STATUSES)
    duration = r.randrange(1, 250_000) / 100.0
    ms = i * 7 % 86_400_000  # spread over one day, one instant per line
    ts = "2024-03-%02dT%02d:%02d:%02d.%03dZ" % (1 + i // 5_000_000 % 28, ms // 3_600_000,
                                               ms // 60_000 % 60, ms // 1000 % 60, ms % 1000)
    msg = r.choice(MESSAGES).format(d=int(duration), n=n, a=r.randrange(1, 4))
    msg = msg.replace("\\", "\\\\").replace('"', '\\"')
    return (
        '{"@timestamp":"%s","level":"%s","service":{"name":"%s"},"host":{"name":"web-%02d"},'
        '"http":{"request":{"method":"%s"}},"url":"%s","status":%d,"duration_ms":%.2f,'
        '"user":{"id":"u-%06d"},"trace":{"id":"%032x"},"message":"%s"}\n'
        % (ts, level, svc, r.randrange(1, 40), method, path, status, duration,
           r.randrange(1_000_000), r.getrandbits(128), msg))


MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def access_line(r, i):
    method = r.choice(METHODS)
    n = r.randrange(1, 10_000_000)
    path = r.choice(PATHS).format(n=n)
    status = r.choice(STATUSES)
    duration = r.randrange(1, 250_000) / 100.0
    ms = i * 7 % 86_400_000
    ts = "%02d/%s/2024:%02d:%02d:%02d +0100" % (1 + i // 5_000_000 % 28, MONTHS[2],
                                                ms // 3_600_000, ms // 60_000 % 60,
                                                ms // 1000 % 60)
    msg = r.choice(MESSAGES).format(d=int(duration), n=n, a=r.randrange(1, 4)).replace('"', "'")
    return '10.%d.%d.%d - u-%06d [%s] "%s %s HTTP/1.1" %d %d %.3f "%s" "%s"\n' % (
        r.randrange(256), r.randrange(256), r.randrange(1, 255), r.randrange(1_000_000), ts,
        method, path, status, r.randrange(100, 90_000), duration / 1000, r.choice(SERVICES), msg)


def main():
    if len(sys.argv) not in (3, 4, 5):
        sys.exit(__doc__.split("\n\n")[1])
    lines = int(sys.argv[1])
    out = sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) >= 4 else 20240301
    make = {"json": line, "access": access_line}[sys.argv[4] if len(sys.argv) == 5 else "json"]
    r = random.Random(seed)
    tmp = out + ".part"
    with open(tmp, "w", encoding="ascii", newline="\n") as f:
        chunk = []
        for i in range(lines):
            chunk.append(make(r, i))
            if len(chunk) == 10_000:
                f.write("".join(chunk))
                chunk.clear()
        f.write("".join(chunk))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
