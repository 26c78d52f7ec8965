"""A python3-sane host for the tests (run with /usr/bin/python3, through
run_frontend.sh, under vksim). One action per run:

  list                                   one line per device: name|vendor|model|type
  scan DEVICE MODE DPI TLX TLY BRX BRY OUT
                                         sets the options, scans, writes the raw
                                         pixels to OUT, prints "WIDTHxHEIGHT SAMPLES"
  cycles N                               N rounds of init, get_devices, open, close,
                                         exit; prints what changed in the process's
                                         descriptors and mappings ("no new fds",
                                         "same mappings" when nothing grew), then
                                         whether both transport libraries were mapped
                                         while the scanner was open and none of their
                                         mappings was left after each exit
"""
import os
import sys

import sane


def descriptors():
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            out.append((int(fd), os.readlink("/proc/self/fd/" + fd)))
        except FileNotFoundError:  # the listing's own descriptor, closed by now
            pass
    return sorted(out)


def mappings():
    """The file-backed mappings (path and permissions) and the count of all."""
    files = []
    count = 0
    with open("/proc/self/maps") as maps:
        for line in maps:
            count += 1
            fields = line.split()
            if len(fields) >= 6 and fields[5].startswith("/"):
                files.append((fields[5], fields[1]))
    return sorted(files), count


# The transport libraries that vkref loads, by the start of their file names.
TRANSPORTS = ("libvelkor_net.so", "libtevi_usb.so")


def transport_mappings():
    """The count of mappings of each transport library, in TRANSPORTS' order."""
    counts = [0] * len(TRANSPORTS)
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6:
                name = os.path.basename(fields[5])
                for i, prefix in enumerate(TRANSPORTS):
                    if name.startswith(prefix):
                        counts[i] += 1
    return counts


def list_devices():
    sane.init()
    for name, vendor, model, kind in sane.get_devices():
        print("%s|%s|%s|%s" % (name, vendor, model, kind))
    sane.exit()


def scan(device, mode, dpi, tlx, tly, brx, bry, out):
    sane.init()
    dev = sane.open(device)
    dev.mode = mode
    dev.resolution = int(dpi)
    dev.tl_x = float(tlx)
    dev.tl_y = float(tly)
    dev.br_x = float(brx)
    dev.br_y = float(bry)
    dev.start()
    # The raw bytes, without the image module: data, width, height, samples, bytes a sample.
    data, width, height, samples, size = dev.dev.snap(False, False, None)
    with open(out, "wb") as f:
        f.write(bytes(data))
    print("%dx%d %d" % (width, height, samples))
    dev.close()
    sane.exit()


def one_cycle():
    """One round; returns the transports' mapping counts while the scanner
    was open and after the exit."""
    sane.init()
    devices = sane.get_devices()
    while_open = [0] * len(TRANSPORTS)
    if devices:
        dev = sane.open(devices[0][0])
        while_open = transport_mappings()
        dev.close()
    sane.exit()
    return while_open, transport_mappings()


def cycles(n):
    # The first round loads what stays for the life of any process that
    # scanned once (the libraries the front-end itself links, their caches).
    rounds = [one_cycle()]
    fds, (files, count) = descriptors(), mappings()
    for _ in range(n):
        rounds.append(one_cycle())
    fds_after, (files_after, count_after) = descriptors(), mappings()
    # A descriptor open at the baseline may close later (a socket the
    # process had before its first round was seen to, on a loaded machine):
    # only one the baseline lacks is a leak.
    new_fds = sorted(set(fds_after) - set(fds))
    print("no new fds" if not new_fds else "fds %s -> %s, new %s" % (fds, fds_after, new_fds))
    if files == files_after and count == count_after:
        print("same mappings")
    else:
        gone = sorted(set(files) - set(files_after))
        new = sorted(set(files_after) - set(files))
        print("mappings %d -> %d, gone %s, new %s" % (count, count_after, gone, new))
    # vkref unloads both transports at its exit: none of their mappings stays.
    unmapped = [i for i, (open_, _) in enumerate(rounds) if 0 in open_]
    left = [i for i, (_, after) in enumerate(rounds) if any(after)]
    if not unmapped and not left:
        print("transports mapped while open, unmapped after exit")
    for what, found in (("not mapped while open", unmapped), ("left mapped after exit", left)):
        if found:
            first = rounds[found[0]]
            print("transports %s in %d of %d rounds, the first round %d: %s" % (
                what, len(found), len(rounds), found[0] + 1,
                ", ".join("%s %d while open, %d after exit" % (name, o, a)
                          for name, o, a in zip(TRANSPORTS, first[0], first[1]))))


def main(argv):
    action = argv[1]
    if action == "list":
        list_devices()
    elif action == "scan":
        scan(*argv[2:10])
    elif action == "cycles":
        cycles(int(argv[2]))
    else:
        print("unknown action " + action, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
