#!/usr/bin/env python3
"""Two builds of vksim reading the same large sessions, in the same run.

It writes a session of many short exchanges of every kind (fields to read,
little hex) and one of a few million USB packets, then runs
`vksim session info` (which parses every line and holds none) and
`vksim session diff FILE FILE` with each of the two builds in rounds of
base, new, new, base, and prints for each the new build's time and peak
resident size as ratios to the base's (median of the rounds, and range),
and the peak resident sizes themselves.
It measures; it does not judge.

  session_bench.py BASE_VKSIM NEW_VKSIM [--rounds N] [--exchanges N] [--only info|diff]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv):
    """Wall time and peak resident size (KB) of one run."""
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.execv(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    took = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 3):
        sys.exit("%s ended with %d" % (" ".join(argv), code))
    return took, usage.ru_maxrss


def mixed(path, n):
    lines = ["vksession 2", "net scanner 10.0.0.2 0102",
             "usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512",
             "tcp-connect 1 10.0.0.2 ok", "usb-open 001/002 ok", "usb-claim 001/002 0 ok"]
    block = "\n".join([
        "tcp-out 1 1b2a0300",
        "tcp-in 1 +60 000102030405060708090a0b0c0d0e0f",
        "usb-ctrl 001/002 c0 0c 0000 0000 000c 12 000102030405060708090a0b",
        "usb-out 001/002 02 ok 8 1b2a030000000000",
        "usb-in 001/002 81 512 ok 00010203",
        "usb-in 001/002 81 512 timeout",
        "usb-string 001/002 3 ok SN\\x200001",
        "udp-in 2 10.0.0.2:53550 +75 0a0b",
    ]) + "\n"
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
        for _ in range(n // 8):
            f.write(block)


def packets(path, n):
    with open(path, "w") as f:
        f.write("vksession 2\nusb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n")
        f.write("usb-open 001/002 ok\n")
        line = "usb-in 001/002 81 512 ok " + "5a" * 64 + "\n"
        for _ in range(n):
            f.write(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--exchanges", type=int, default=2000000)
    ap.add_argument("--only", choices=("info", "diff"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="session-bench.") as scratch:
        files = {"mixed": os.path.join(scratch, "mixed.vks"), "packets": os.path.join(scratch, "packets.vks")}
        mixed(files["mixed"], args.exchanges)
        packets(files["packets"], args.exchanges)
        for name, path in files.items():
            for mode, tail in (("info", [path]), ("diff", [path, path])):
                if args.only and mode != args.only:
                    continue
                seen = {"base": [], "new": []}
                for _ in range(args.rounds):
                    for arm in ("base", "new", "new", "base"):
                        seen[arm].append(run([getattr(args, arm), "session", mode] + tail))
                time_ratio = [n[0] / b[0] for n, b in zip(seen["new"], seen["base"])]
                rss_base = statistics.median(r[1] for r in seen["base"])
                rss_new = statistics.median(r[1] for r in seen["new"])
                print("%-7s %-4s (%d MB of text): time new/base %.3f (%.3f to %.3f); peak RSS base %d KB, new %d KB"
                      " (new/base %.3f)" % (name, mode, os.path.getsize(path) >> 20, statistics.median(time_ratio),
                                            min(time_ratio), max(time_ratio), rss_base, rss_new, rss_new / rss_base))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
