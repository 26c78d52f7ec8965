#!/usr/bin/env python3
"""make-capture-seeds.py [FOLDER]

Writes the seeds of the capture_import fuzz target that hold usbmon
completions stating more than their transfer held (into
fuzz/corpus/capture_import by default). Each seed is the target's input:
a first byte choosing the link type (5: usbmon with the 64-byte header,
link type 220), then each packet as a 2-byte little-endian length, a byte
(0: the packet had the length captured) and the packet's bytes.

The device enumerates as the scanner (its device and configuration
descriptors), then one bulk OUT of 16 bytes and one bulk IN of 32 bytes
asked; the seeds differ in what the completions state:
  usb_out_count_ffffffff  the OUT completion states 0xffffffff bytes moved
  usb_out_count_4096      the OUT completion states 4096 bytes moved
  usb_in_64_for_32        the IN completion delivers 64 bytes
"""
import os
import struct
import sys

LINK_USBMON_MMAPPED = 5  # the target's index of link type 220
EINPROGRESS = -115


def usbmon(urb, kind, transfer, endpoint, status, length, data=b"", setup=None, number=0):
    """One usbmon packet with the 64-byte header."""
    data_flag = 0 if data else (ord("<") if endpoint & 0x80 else ord(">"))
    head = struct.pack(
        "<QBBBBHBBqiiII8siiII",
        urb,
        ord(kind),
        transfer,
        endpoint,
        2,  # device address
        1,  # bus
        0 if setup else ord("-"),
        data_flag,
        1700000000,  # seconds
        number * 7000,  # microseconds: a packet every 7 ms
        status,
        length,
        len(data),
        setup or bytes(8),
        0,
        0,
        0,
        0,
    )
    return head + data


def control_in(urb, setup, reply, number):
    length = struct.unpack("<H", setup[6:8])[0]
    return [
        usbmon(urb, "S", 2, 0x80, EINPROGRESS, length, setup=setup, number=number),
        usbmon(urb, "C", 2, 0x80, 0, len(reply), reply, number=number + 1),
    ]


DEVICE = bytes.fromhex("120100020000004022 33100a000100000001".replace(" ", ""))
CONFIG = bytes.fromhex(
    "09022000010100803209040000 02ff000000070581020002 0007050202000200".replace(" ", "")
)


def capture(out_count, in_delivered):
    packets = control_in(1, bytes.fromhex("8006000100001200"), DEVICE, 1)
    packets += control_in(2, bytes.fromhex("8006000200002000"), CONFIG, 3)
    command = b"SCAN" + struct.pack("<III", 64, 48, 0)
    packets += [
        usbmon(3, "S", 3, 0x02, EINPROGRESS, len(command), command, number=5),
        usbmon(3, "C", 3, 0x02, 0, out_count, number=6),
        usbmon(4, "S", 3, 0x81, EINPROGRESS, 32, number=7),
        usbmon(4, "C", 3, 0x81, 0, in_delivered, bytes(range(in_delivered)), number=8),
    ]
    out = bytes([LINK_USBMON_MMAPPED])
    for p in packets:
        out += struct.pack("<HB", len(p), 0) + p
    return out


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "fuzz", "corpus", "capture_import")
    seeds = {
        "usb_out_count_ffffffff": capture(0xFFFFFFFF, 32),
        "usb_out_count_4096": capture(4096, 32),
        "usb_in_64_for_32": capture(16, 64),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
