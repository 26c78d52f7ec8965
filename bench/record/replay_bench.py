#!/usr/bin/env python3
"""Replay's memory and time against a baseline build, in the same run.

Records each session once (with BUILD's vksim: chart and noise scans over
both transports, plain and zstd as the recorder writes them, gzip made
from the plain text), builds the hostile files (a zstd run-length bomb of
empty lines, one of a single long line, gzip of zeros), then replays every
file with the baseline build's vksim and with BUILD's, alternating, and
prints for each:
- the peak resident size of vksim replay (its own, read from
  /proc/PID/status while it runs) and of the replayed program (vkscan,
  from wait4), baseline and BUILD, and over USB the program's peak under
  `vksim usb` for the same scan (what the replayer inside it adds);
- the replay job's wall time, BUILD against the baseline (median of the
  pair ratios of the rounds).
It measures; it does not judge.

  replay_bench.py BUILD_DIR BASELINE_BUILD_DIR [--rounds N] [--only net|usb|bombs]
                  [--sizes 2480x3508,4960x7016] [--images chart,noise]
"""
import argparse
import gzip
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from peak_rss import PEAK


def tool(build, name):
    return os.path.join(build, "tools", name, name)


def device(transport):
    return "net:10.77.0.2" if transport == "net" else "usb:2"


def scan(build, transport, size, png):
    return [sys.executable, "-c", PEAK, tool(build, "vkscan"), "scan", device(transport), "--size", size, "-o", png]


def run_watched(argv, timeout=1800):
    """Runs argv; returns (returncode, stdout, stderr, its own peak RSS in kB, seconds)."""
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    hwm = [0]

    def watch():
        path = "/proc/%d/status" % p.pid
        while p.poll() is None:
            try:
                with open(path) as f:
                    m = re.search(r"VmHWM:\s+(\d+)", f.read())
                    if m:
                        hwm[0] = max(hwm[0], int(m.group(1)))
            except OSError:
                pass
            time.sleep(0.01)

    t = threading.Thread(target=watch)
    t.start()
    out, err = p.communicate(timeout=timeout)
    t.join()
    return p.returncode, out, err, hwm[0], time.monotonic() - start


def program_peak(err):
    m = re.search(r"peak-rss-kb (\d+)", err)
    return int(m.group(1)) if m else 0


def record(build, transport, size, image, out, compress, scratch):
    rec = [tool(build, "vksim"), "record", "--quiet", "--out", out] + (["--compress"] if compress else []) + ["--"]
    argv = [tool(build, "vksim"), transport, "--quiet", "--image", image, "--"] + rec + scan(
        build, transport, size, os.path.join(scratch, "rec.png"))
    rc, out_, err, _, _ = run_watched(argv)
    if rc != 0:
        sys.exit("recording failed (%d): %s\n%s%s" % (rc, " ".join(argv), out_, err))
    return program_peak(err)


def zstd_frame(head, byte, runs, tail):
    f = bytearray(b"\x28\xb5\x2f\xfd\x00\x58")

    def block(size, kind, last):
        h = size << 3 | kind << 1 | (1 if last else 0)
        f.extend(bytes([h & 0xFF, h >> 8 & 0xFF, h >> 16 & 0xFF]))

    block(len(head), 0, False)
    f.extend(head)
    for _ in range(runs):
        block(128 << 10, 1, False)
        f.append(byte)
    block(len(tail), 0, True)
    f.extend(tail)
    return bytes(f)


def bombs(scratch):
    dev = b"usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n"
    files = {
        "bomb-blank-lines.vks.zst": zstd_frame(b"vksession 2\n" + dev, 0x0A, 4096, b"\n"),
        "bomb-long-line.vks.zst": zstd_frame(b"vksession 2\n" + dev + b"usb-open 001/002 ok ", 0x61, 4096, b"\n"),
    }
    out = []
    for name, data in files.items():
        path = os.path.join(scratch, name)
        with open(path, "wb") as f:
            f.write(data)
        out.append(path)
    path = os.path.join(scratch, "bomb-zeros.vks.gz")
    with gzip.open(path, "wb", compresslevel=9) as f:
        zeros = bytes(1 << 20)
        for _ in range(1024):
            f.write(zeros)
    out.append(path)
    return out


# The same in C for a refused file: a forked Python child would carry
# Python's own resident pages into the figure until it execs.
PEAK_C = r"""
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int st = 0;
    struct rusage ru;
    wait4(pid, &st, 0, &ru);
    fprintf(stderr, "tree-rss-kb %ld\n", ru.ru_maxrss);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
"""


def peak_tool(scratch):
    exe = os.path.join(scratch, "peak")
    if not os.path.exists(exe):
        src = exe + ".c"
        with open(src, "w") as f:
            f.write(PEAK_C)
        subprocess.run(["cc", "-O1", "-o", exe, src], check=True)
    return exe


def replay(build, path, transport, size, scratch):
    command = scan(build, transport, size, os.path.join(scratch, "replayed.png")) if transport else ["/bin/true"]
    argv = [tool(build, "vksim"), "replay", path, "--quiet", "--"] + command
    if not transport:
        # A hostile file is refused (or played to /bin/true) quicker than
        # /proc is looked at: the largest of vksim and its children, from
        # wait4, is vksim's own.
        argv = [peak_tool(scratch)] + argv
    rc, out, err, own, seconds = run_watched(argv)
    if not transport:
        m = re.search(r"tree-rss-kb (\d+)", err)
        own = int(m.group(1)) if m else 0
        err = re.sub(r"tree-rss-kb \d+\n?", "", err)
    return {"rc": rc, "vksim_kb": own, "program_kb": program_peak(err), "seconds": seconds,
            "said": err.strip().splitlines()[-1][:100] if err.strip() else ""}


def mb(kb):
    return "%.1f" % (kb / 1024.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("baseline")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--only", choices=["net", "usb", "bombs"])
    ap.add_argument("--sizes", default="2480x3508,4960x7016")
    ap.add_argument("--images", default="chart,noise")
    args = ap.parse_args()
    builds = [("before", args.baseline), ("after", args.build)]
    with tempfile.TemporaryDirectory(prefix="vk_replay_bench.") as scratch:
        cases = []
        for transport in ("net", "usb"):
            if args.only and args.only != transport:
                continue
            # The USB simulator is slow: the smaller size only.
            for size in args.sizes.split(",") if transport == "net" else args.sizes.split(",")[:1]:
                for image in args.images.split(","):
                    stem = os.path.join(scratch, "%s-%s-%s" % (transport, size, image))
                    under_sim = record(args.build, transport, size, image, stem + ".vks", False, scratch)
                    record(args.build, transport, size, image, stem + ".vks.zst", True, scratch)
                    with open(stem + ".vks", "rb") as src, gzip.open(stem + ".vks.gz", "wb", compresslevel=6) as dst:
                        shutil.copyfileobj(src, dst)
                    for ext in (".vks", ".vks.zst", ".vks.gz"):
                        cases.append((stem + ext, transport, size, under_sim))
        if args.only in (None, "bombs"):
            for path in bombs(scratch):
                cases.append((path, None, None, 0))
        print("%-36s %9s | %-15s %-15s | %-15s %-15s | %s" %
              ("session (file MB)", "", "vksim MB", "", "program MB", "", "time after/before"))
        print("%-36s %9s | %-7s %-7s | %-7s %-7s %-7s | %s" %
              ("", "", "before", "after", "before", "after", "sim", ""))
        ratios = []
        for path, transport, size, under_sim in cases:
            runs = {"before": [], "after": []}
            for _ in range(args.rounds):
                for name, build in builds:
                    runs[name].append(replay(build, path, transport, size, scratch))
            b, a = runs["before"], runs["after"]
            ratio = statistics.median(x["seconds"] / y["seconds"] for x, y in zip(a, b))
            if transport:
                ratios.append(ratio)
            label = "%s (%.1f)" % (os.path.basename(path), os.path.getsize(path) / 1e6)
            progs = ("%-7s %-7s %-7s" % (mb(max(x["program_kb"] for x in b)), mb(max(x["program_kb"] for x in a)),
                                         mb(under_sim) if transport == "usb" else "-")) if transport else "-"
            print("%-46s | %-7s %-7s | %-23s | %.3f  [before rc %d, after rc %d: %s]" %
                  (label, mb(max(x["vksim_kb"] for x in b)), mb(max(x["vksim_kb"] for x in a)), progs, ratio,
                   b[-1]["rc"], a[-1]["rc"], a[-1]["said"]))
            sys.stdout.flush()
        if ratios:
            print("replay job time after/before over the recorded sessions: median %.3f, largest %.3f" %
                  (statistics.median(ratios), max(ratios)))


if __name__ == "__main__":
    main()
