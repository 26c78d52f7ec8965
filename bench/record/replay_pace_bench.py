#!/usr/bin/env python3
"""Replay's pace against the recording's, in one run.

For each transport, rate (0: unpaced), image (the chart, or noise that does
not compress) and session form (plain, zstd) it records one vkscan job
under the simulator, replays it strictly and loosely, and prints the
ratios of vkscan's own transfer time (its "bytes in S s"):
- strict replay / recorded (the pace promise: within 5 %, pauses included);
- loose replay / recorded (limited by the program and the replayer);
- for an unpaced session also strict replay / an unrecorded live scan of
  the same run (a replay should be no slower than the live scan); an
  unpaced job's transfer is short, so it takes --repeat rounds (a
  recording, its replays, a live scan) and prints the medians of the
  rounds' ratios.
It measures; it does not judge.

  replay_pace_bench.py BUILD_DIR [--only net|usb] [--size 2480x3508]
                       [--rates 4000000,20000000,120000000,0] [--images chart,noise]
                       [--usb-size 1240x1754] [--repeat 5]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile


def transfer_seconds(p, argv):
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (p.returncode, " ".join(argv), p.stdout, p.stderr))
    m = re.search(r"image, (\d+) bytes in ([0-9.]+) s", p.stdout)
    if not m:
        sys.exit("no figures in: %s%s" % (p.stdout, p.stderr))
    return float(m.group(2))


def run(argv):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=900)
    return transfer_seconds(p, argv)


def measure(build, scratch, transport, size, rate, image, form, repeat):
    vksim = os.path.join(build, "tools/vksim/vksim")
    vkscan = os.path.join(build, "tools/vkscan/vkscan")
    device = "net:10.77.0.2" if transport == "net" else "usb:2"
    png = os.path.join(scratch, "job.png")
    scan = [vkscan, "scan", device, "--size", size, "-o", png]
    session = os.path.join(scratch, "s.vks.zst" if form == "zstd" else "s.vks")
    sim = [vksim, transport, "--quiet", "--image", image] + (["--rate", str(rate)] if rate else [])
    # A short unpaced transfer is noisy: the medians of a few rounds, each
    # a recording, its strict and loose replays and a live scan, so that
    # each replay is set against its own recording and a machine getting
    # busier or quieter meanwhile weighs on all of them alike.
    n = 1 if rate else repeat
    record = sim + ["--", vksim, "record", "--quiet", "--out", session, "--"] + scan
    rounds = []
    for _ in range(n):
        recorded = run(record)
        strict = run([vksim, "replay", "--quiet", "--strict", session, "--"] + scan)
        loose = run([vksim, "replay", "--quiet", "--loose", session, "--"] + scan)
        live = run(sim + ["--"] + scan) if not rate else None
        rounds.append((recorded, strict, loose, live))
    recorded = statistics.median(r[0] for r in rounds)
    strict_ratio = statistics.median(r[1] / r[0] for r in rounds)
    loose_ratio = statistics.median(r[2] / r[0] for r in rounds)
    live_ratio = statistics.median(r[1] / r[3] for r in rounds) if not rate else None
    os.remove(session)
    line = "%-4s %-10s %-12s %-6s %-5s recorded %7.3f s  strict/recorded %.3f  loose/recorded %.3f" % (
        transport, size, "%d B/s" % rate if rate else "unpaced", image, form, recorded, strict_ratio, loose_ratio)
    if live_ratio:
        line += "  strict/live %.3f" % live_ratio
    print(line)
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--only", choices=["net", "usb"])
    ap.add_argument("--size", default="2480x3508")
    ap.add_argument("--usb-size", default="1240x1754", help="the USB simulator is slow: a smaller scan")
    ap.add_argument("--rates", default="4000000,20000000,120000000,0")
    ap.add_argument("--images", default="chart,noise")
    ap.add_argument("--repeat", type=int, default=5, help="runs of each unpaced job (median)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vk_replay_pace.") as scratch:
        for transport in ("net", "usb"):
            if args.only and args.only != transport:
                continue
            # Over USB the simulator's own rate.
            rates = [int(r) for r in args.rates.split(",")] if transport == "net" else [0]
            size = args.size if transport == "net" else args.usb_size
            for rate in rates:
                for image in args.images.split(","):
                    for form in ("plain", "zstd"):
                        measure(args.build, scratch, transport, size, rate, image, form, args.repeat)


if __name__ == "__main__":
    main()
