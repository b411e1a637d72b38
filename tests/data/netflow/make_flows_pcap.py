#!/usr/bin/env python3
"""Writes flows.pcap: a few IPv4 and IPv6 TCP and UDP conversations on Ethernet,
replayed by softflowd in the collector's end-to-end test. Run it again only to
change the capture; the test reads the committed file."""

import ipaddress
import struct

BASE = 1700000000


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def transport(proto, sport, dport, payload, flags):
    if proto == 6:
        return struct.pack("!HHIIBBHHH", sport, dport, 1000, 0, 5 << 4, flags, 65535, 0, 0) + payload
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def ipv4(src, dst, proto, body):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 1, 0, 64, proto, 0,
                         ipaddress.ip_address(src).packed, ipaddress.ip_address(dst).packed)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return 0x0800, header + body


def ipv6(src, dst, proto, body):
    header = struct.pack("!IHBB16s16s", 6 << 28, len(body), proto, 64,
                         ipaddress.ip_address(src).packed, ipaddress.ip_address(dst).packed)
    return 0x86DD, header + body


def frame(ethertype, packet):
    return b"\x02\0\0\0\0\x02" + b"\x02\0\0\0\0\x01" + struct.pack("!H", ethertype) + packet


# (milliseconds after BASE, family, src, dst, proto, sport, dport, payload bytes, TCP flags)
PACKETS = [
    (0, 4, "10.1.1.1", "10.2.2.2", 6, 40000, 80, 0, 0x02),
    (15, 4, "10.2.2.2", "10.1.1.1", 6, 80, 40000, 0, 0x12),
    (30, 4, "10.1.1.1", "10.2.2.2", 6, 40000, 80, 120, 0x18),
    (250, 4, "10.2.2.2", "10.1.1.1", 6, 80, 40000, 900, 0x18),
    (400, 4, "10.1.1.1", "10.2.2.2", 6, 40000, 80, 0, 0x10),
    (50, 4, "10.1.1.1", "10.3.3.3", 17, 5353, 53, 33, 0),
    (1050, 4, "10.1.1.1", "10.3.3.3", 17, 5353, 53, 41, 0),
    (100, 6, "2001:db8::1", "2001:db8:0:0:1::2", 6, 40001, 443, 0, 0x02),
    (130, 6, "2001:db8:0:0:1::2", "2001:db8::1", 6, 443, 40001, 0, 0x12),
    (700, 6, "2001:db8::1", "2001:db8:0:0:1::2", 6, 40001, 443, 517, 0x18),
    (200, 6, "fd00::10", "fd00::20", 17, 123, 123, 48, 0),
]


def main():
    out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)]
    for ms, family, src, dst, proto, sport, dport, size, flags in sorted(PACKETS, key=lambda p: p[0]):
        body = transport(proto, sport, dport, bytes(size), flags)
        ethertype, packet = (ipv4 if family == 4 else ipv6)(src, dst, proto, body)
        data = frame(ethertype, packet)
        seconds, millis = divmod(ms, 1000)
        out.append(struct.pack("<IIII", BASE + seconds, millis * 1000, len(data), len(data)) + data)
    with open("flows.pcap", "wb") as f:
        f.write(b"".join(out))


if __name__ == "__main__":
    main()
