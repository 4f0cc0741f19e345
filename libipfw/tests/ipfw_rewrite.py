"""Rewrite cases for the firewall tests, built with scapy.

  pairs   prints one line per case: <family 4|6> <side s|d> <new address> <new port>
          <packet before, hex> <the same packet built with the new address and port, hex>
  npt PREFIXLEN N SEED  prints N lines: <internal prefix> <external prefix> <address>
          (text forms) for random addresses inside the internal prefix
  mss     prints one line per case: <family 4|6> <maximum MSS> <SYN with MSS 1460, hex>
          <the same SYN built with the maximum as its MSS, hex>, for the MSS option at
          every offset the option area allows, behind NOPs or behind a window scale
"""
import ipaddress
import logging
import random
import sys

logging.getLogger("scapy").setLevel(logging.ERROR)
from scapy.layers.inet import IP, TCP, UDP, ICMP  # noqa: E402
from scapy.layers.inet6 import IPv6, ICMPv6EchoRequest, ICMPv6PacketTooBig, ICMPv6DestUnreach  # noqa: E402
from scapy.packet import Raw  # noqa: E402

HOSTS = {4: ("10.0.0.1", "192.0.2.9", "198.51.100.254"), 6: ("fd00::1", "2001:db8::9", "2001:db8:ffff::fe")}
NEW = {4: "203.0.113.7", 6: "2001:db8:77::7"}
NEWPORT = 4242
PAYLOAD = b"0123456789abcdef"


def ip(fam, src, dst):
    return IP(src=src, dst=dst) if fam == 4 else IPv6(src=src, dst=dst)


def build(fam, kind, src, dst, sport, dport, router=None):
    """Forward packets go src->dst; errors are sent by a router to `dst`
    about a packet that `dst` had sent to `src`."""
    if kind == "tcp":
        return bytes(ip(fam, src, dst) / TCP(sport=sport, dport=dport, flags="S") / PAYLOAD)
    if kind == "udp":
        return bytes(ip(fam, src, dst) / UDP(sport=sport, dport=dport) / PAYLOAD)
    if kind == "udp0":
        return bytes(ip(fam, src, dst) / UDP(sport=sport, dport=dport, chksum=0) / PAYLOAD)
    if kind == "echo":
        return bytes(ip(fam, src, dst) / (ICMP(type=8) if fam == 4 else ICMPv6EchoRequest()) / PAYLOAD)
    # errors: the outer destination is the quoted source
    l4 = TCP(sport=dport, dport=sport, flags="S") if kind.endswith("tcp") else UDP(sport=dport, dport=sport)
    quoted = bytes(ip(fam, dst, src) / l4 / PAYLOAD)
    if fam == 4:
        err = ICMP(type=3, code=3)
    elif kind.startswith("ptb"):
        err = ICMPv6PacketTooBig(mtu=1280)
    else:
        err = ICMPv6DestUnreach(code=4)
    return bytes(ip(fam, router or HOSTS[fam][2], dst) / err / Raw(quoted))


def pairs():
    for fam in (4, 6):
        kinds = ["tcp", "udp", "udp0", "echo", "unreach_tcp", "unreach_udp"]
        if fam == 6:
            kinds += ["ptb_tcp", "ptb_udp"]
        src, dst, _ = HOSTS[fam]
        for side in "sd":
            for kind in kinds:
                error = kind.startswith(("unreach", "ptb"))
                before = build(fam, kind, src, dst, 1111, 2222)
                if error and side == "s":
                    # The outer source and the quoted destination change together.
                    after = build(fam, kind, NEW[fam], dst, NEWPORT, 2222, router=NEW[fam])
                elif side == "s":
                    after = build(fam, kind, NEW[fam], dst, NEWPORT, 2222)
                else:
                    after = build(fam, kind, src, NEW[fam], 1111, NEWPORT)
                print(fam, side, NEW[fam], NEWPORT, kind, before.hex(), after.hex())


def npt(prefixlen, n, seed):
    rnd = random.Random(seed)
    for _ in range(n):
        inside = ipaddress.IPv6Network((rnd.getrandbits(128), prefixlen), strict=False)
        outside = ipaddress.IPv6Network((rnd.getrandbits(128), prefixlen), strict=False)
        addr = ipaddress.IPv6Address(int(inside.network_address) | rnd.getrandbits(128 - prefixlen))
        print(inside.network_address, outside.network_address, addr)


def mss():
    maximum = 1200
    for fam in (4, 6):
        src, dst, _ = HOSTS[fam]
        leads = [[("NOP", None)] * k for k in range(37)]
        leads += [[("WScale", 7)] + [("NOP", None)] * k for k in range(34)]
        for lead in leads:
            def syn(value):
                opts = lead + [("MSS", value)]
                return bytes(ip(fam, src, dst) / TCP(sport=1234, dport=80, flags="S", options=opts) / PAYLOAD[:5])
            print(fam, maximum, syn(1460).hex(), syn(maximum).hex())


if __name__ == "__main__":
    if sys.argv[1] == "pairs":
        pairs()
    elif sys.argv[1] == "mss":
        mss()
    else:
        npt(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
