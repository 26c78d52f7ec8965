#!/usr/bin/env python3
"""Recorded scan jobs against unrecorded ones, in the same run.

For each transport, size and image (the chart, or noise that does not
compress) it runs vkscan under the simulator in rounds of
unrecorded, recorded, recorded into zstd, recorded into zstd, recorded,
unrecorded (so every recorded run has an unrecorded one on either side) and
prints, as ratios against the unrecorded runs of the same rounds:
- the session's size against the image bytes, plain and zstd;
- the recorded scan's throughput (the image bytes over vkscan's own read
  time) against the unrecorded one: median of the pair ratios, and range;
- the recorded program's peak resident size minus the unrecorded one's
  (median and largest difference).
It measures; it does not judge.

  record_bench.py BUILD_DIR [--rounds N] [--only net|usb] [--sizes 2480x3508,4960x7016]
                  [--images chart,noise] [--rate BYTES/S]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

from peak_rss import PEAK


def run_job(build, transport, size, image, record, scratch, rate):
    vksim = os.path.join(build, "tools/vksim/vksim")
    vkscan = os.path.join(build, "tools/vkscan/vkscan")
    device = "net:10.77.0.2" if transport == "net" else "usb:2"
    png = os.path.join(scratch, "job.png")
    scan = [vkscan, "scan", device, "--size", size, "-o", png]
    out = None
    if record:
        out = os.path.join(scratch, "s.vks.zst" if record == "zstd" else "s.vks")
        scan = [vksim, "record", "--quiet", "--out", out, "--"] + scan
    limit = ["--rate", str(rate)] if rate else []
    argv = [vksim, transport, "--quiet", "--image", image] + limit + ["--", sys.executable, "-c", PEAK] + scan
    p = subprocess.run(argv, capture_output=True, text=True, timeout=900)
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (p.returncode, " ".join(argv), p.stdout, p.stderr))
    m = re.search(r"image, (\d+) bytes in ([0-9.]+) s", p.stdout)
    rss = re.search(r"peak-rss-kb (\d+)", p.stderr)
    if not m or not rss:
        sys.exit("no figures in: %s%s" % (p.stdout, p.stderr))
    result = {
        "bytes": int(m.group(1)),
        "seconds": float(m.group(2)),
        "rss_kb": int(rss.group(1)),
        "session": os.path.getsize(out) if out else 0,
    }
    for f in (png, out):
        if f and os.path.exists(f):
            os.remove(f)
    return result


def summary(build, transport, size, image, rounds, scratch, rate):
    runs = {"": [], "plain": [], "zstd": []}
    order = ["", "plain", "zstd", "zstd", "plain", ""]
    for _ in range(rounds):
        round_runs = [(arm, run_job(build, transport, size, image, arm, scratch, rate)) for arm in order]
        for arm, r in round_runs:
            runs[arm].append(r)
    base = runs[""]
    image_bytes = base[0]["bytes"]
    line = "%-4s %-10s %-6s%s" % (transport, size, image, " at %d B/s" % rate if rate else "")
    figures = []
    for arm in ("plain", "zstd"):
        rec = runs[arm]
        # Pairs in the order they ran: each recorded run with the unrecorded
        # run of the same half-round.
        pairs = list(zip(base, rec))
        tput = [(b["seconds"] / r["seconds"]) for b, r in pairs]
        drss = [(r["rss_kb"] - b["rss_kb"]) / 1024.0 for b, r in pairs]
        size_ratio = statistics.median(r["session"] for r in rec) / image_bytes
        figures.append(
            "%s: session %.4fx image, throughput %.3f (%.3f-%.3f), peak RSS +%.1f MB (max +%.1f)"
            % (arm, size_ratio, statistics.median(tput), min(tput), max(tput), statistics.median(drss), max(drss))
        )
    mbs = statistics.median(b["bytes"] / b["seconds"] / 1e6 for b in base)
    print("%s unrecorded %.1f MB/s, %.1f MB peak RSS; %d pairs per arm" %
          (line, mbs, statistics.median(b["rss_kb"] for b in base) / 1024.0, len(base)))
    for f in figures:
        print("    " + f)
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", choices=["net", "usb"])
    ap.add_argument("--sizes", default="2480x3508,4960x7016")
    ap.add_argument("--images", default="chart,noise")
    ap.add_argument("--rate", type=int, default=0, help="the simulators' image rate (default: no limit)")
    args = ap.parse_args()
    sizes = args.sizes.split(",")
    with tempfile.TemporaryDirectory(prefix="vk_record_bench.") as scratch:
        for transport in ("net", "usb"):
            if args.only and args.only != transport:
                continue
            # The USB simulator is slow: the smaller size only.
            for size in sizes if transport == "net" else sizes[:1]:
                for image in args.images.split(","):
                    summary(args.build, transport, size, image, args.rounds, scratch, args.rate)


if __name__ == "__main__":
    main()
