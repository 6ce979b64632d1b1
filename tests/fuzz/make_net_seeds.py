#!/usr/bin/env python3
"""Seeds for the Ethernet log's receive-path fuzz target: a flag byte, then
frames as a 16-bit little-endian length and the frame's bytes. The frames
are well-formed ones of each kind the stack takes (ARP request, echo
request, TCP SYN, UDP to the log port, DHCP OFFER and ACK), so that the
fuzzer starts from inputs that pass every check."""
import os
import struct
import sys

OWN = bytes([10, 0, 2, 15])
HOST = bytes([10, 0, 2, 2])
LEASE = bytes([10, 0, 2, 16])
OWN_MAC = bytes([0x52, 0x54, 0x00, 0x12, 0x34, 0x56])
HOST_MAC = bytes([0x52, 0x55, 0x0A, 0x00, 0x02, 0x02])
BROADCAST_MAC = b"\xff" * 6
XID = 0x51564C31


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def eth(dst, kind, payload):
    return dst + HOST_MAC + struct.pack("!H", kind) + payload


def ipv4(src, dst, proto, segment):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(segment), 0x1234, 0, 64, proto, 0, src, dst)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + segment


def udp(src, dst, sport, dport, payload):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    pseudo = src + dst + struct.pack("!BBH", 0, 17, len(seg))
    seg = seg[:6] + struct.pack("!H", checksum(pseudo + seg) or 0xFFFF) + seg[8:]
    return ipv4(src, dst, 17, seg)


def tcp(src, dst, sport, dport, seq, flags):
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 0x50, flags, 0x7210, 0, 0)
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(seg))
    seg = seg[:16] + struct.pack("!H", checksum(pseudo + seg)) + seg[18:]
    return ipv4(src, dst, 6, seg)


def icmp_echo(src, dst):
    seg = struct.pack("!BBHHH", 8, 0, 0, 0x77, 1) + b"ping" * 8
    seg = seg[:2] + struct.pack("!H", checksum(seg)) + seg[4:]
    return ipv4(src, dst, 1, seg)


def arp_request():
    return eth(BROADCAST_MAC, 0x0806,
               struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, HOST_MAC, HOST, b"\0" * 6, OWN))


def dhcp(kind):
    fixed = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 2, 1, 6, 0, XID, 0, 0x8000, b"\0" * 4, LEASE, b"\0" * 4,
                        b"\0" * 4, OWN_MAC, b"", b"") + bytes([0x63, 0x82, 0x53, 0x63])
    options = bytes([53, 1, kind, 54, 4]) + HOST + bytes([1, 4, 255, 255, 255, 0, 3, 4]) + HOST + \
        bytes([51, 4, 0, 0, 0x0E, 0x10, 255])
    return eth(BROADCAST_MAC, 0x0800, udp(HOST, b"\xff" * 4, 67, 68, fixed + options))


def seed(flags, frames):
    out = bytes([flags])
    for f in frames:
        out += struct.pack("<H", len(f)) + f
    return out


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "arp": seed(0, [arp_request()]),
        "ping": seed(4, [eth(OWN_MAC, 0x0800, icmp_echo(HOST, OWN))]),
        "syn": seed(0, [eth(OWN_MAC, 0x0800, tcp(HOST, OWN, 40000, 22, 0x11223344, 0x02))]),
        "udp": seed(6, [eth(OWN_MAC, 0x0800, udp(HOST, OWN, 37477, 37477, b"hello"))]),
        "dhcp": seed(1, [dhcp(2), dhcp(5)]),
        "mixed": seed(5, [arp_request(), dhcp(5), eth(OWN_MAC, 0x0800, icmp_echo(HOST, OWN))]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
