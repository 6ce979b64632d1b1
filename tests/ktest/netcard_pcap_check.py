#!/usr/bin/env python3
"""Finds the network-card test's UDP broadcast in QEMU's dump of the network.

usage: netcard_pcap_check.py DUMP.pcap "PAYLOAD PREFIX" PORT

Passes when one frame is an IPv4 broadcast from the card to UDP PORT whose
payload starts with the prefix, with a correct IPv4 header checksum and
IPv4 and UDP lengths that agree with the frame.
"""
import struct
import sys


def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise SystemExit("%s: no pcap header" % path)
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    at = 24
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        at += 16
        yield data[at:at + caplen]
        at += caplen


def checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def main():
    path, prefix, port = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
    seen = 0
    for frame in frames(path):
        seen += 1
        if len(frame) < 42 or frame[:6] != b"\xff" * 6 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0xF) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        if ip[9] != 17 or ip[16:20] != b"\xff\xff\xff\xff":
            continue
        udp = ip[ihl:]
        sport, dport, ulen = struct.unpack("!HHH", udp[:6])
        if dport != port or not udp[8:].startswith(prefix):
            continue
        problems = []
        if checksum(ip[:ihl]) != 0xFFFF:
            problems.append("IPv4 header checksum wrong")
        if total > len(ip) or ulen != total - ihl:
            problems.append("lengths disagree (IPv4 %d, UDP %d, frame %d)" % (total, ulen, len(frame)))
        if problems:
            raise SystemExit("probe found but " + "; ".join(problems))
        print("probe from %s to UDP %d: %r" % (frame[6:12].hex(":"), dport, bytes(udp[8:ulen]).rstrip(b"\0")))
        return 0
    raise SystemExit("no probe to UDP %d starting %r among %d frames in %s" % (port, prefix, seen, path))


if __name__ == "__main__":
    sys.exit(main())
