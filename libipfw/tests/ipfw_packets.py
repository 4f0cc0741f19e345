"""Packets for the firewall matcher tests, built with scapy.

  build        reads scapy expressions, one a line, and prints each packet in hex
  packets SEED N  prints N random packets (the P lines below)
  ref SEED N   prints N random rules and N random packets with the verdict of
               an independent reference matcher for every pair:
                 R <rule text>
                 P <inbound 0|1> <hex>
                 E <one character per packet: 1 match, 0 no match, x cannot judge>
"""
import ipaddress
import logging
import random
import sys

logging.getLogger("scapy").setLevel(logging.ERROR)
from scapy.all import *  # noqa: E402,F401,F403
from scapy.layers.inet import IP, TCP, UDP, ICMP, IPOption_RR, IPOption_LSRR, IPOption_SSRR, IPOption_Timestamp  # noqa: E402
from scapy.layers.inet6 import IPv6, IPv6ExtHdrFragment, IPv6ExtHdrHopByHop, IPv6ExtHdrDestOpt, IPv6ExtHdrRouting, ICMPv6EchoRequest, ICMPv6EchoReply, ICMPv6ND_NS, ICMPv6ND_NA, ICMPv6Unknown  # noqa: E402
from scapy.layers.dns import DNS, DNSQR  # noqa: E402
from scapy.packet import Raw  # noqa: E402

load_layer("tls")
from scapy.layers.tls.all import TLS, TLSClientHello, TLSApplicationData, TLS_Ext_ServerName, ServerName  # noqa: E402


def client_hello(name=None):
    ext = [TLS_Ext_ServerName(servernames=[ServerName(servername=name.encode())])] if name else []
    return TLS(msg=[TLSClientHello(ext=ext)])


def dns_tcp(dns):
    b = bytes(dns)
    return Raw(len(b).to_bytes(2, "big") + b)


def build():
    for line in sys.stdin:
        line = line.strip()
        if line:
            print(bytes(eval(line)).hex())


# ---- the reference matcher ----

OWN4 = "192.0.2.1"
OWN6 = "2001:db8::1"
NETS4 = ["10.0.0.0/8", "10.1.0.0/16", "192.0.2.0/24", "192.0.2.1/32", "0.0.0.0/0"]
NETS6 = ["2001:db8::/32", "2001:db8::/64", "2001:db8:1::/48", "2001:db8::1/128", "::/0"]
ADDRS4 = ["10.1.2.3", "10.2.0.1", "192.0.2.1", "192.0.2.77", "198.51.100.9"]
ADDRS6 = ["2001:db8::1", "2001:db8::99", "2001:db8:1::5", "2001:db9::1"]
PORTS = [53, 80, 443, 1000, 5353, 40000]
TCPFLAGS = {"fin": 0x01, "syn": 0x02, "rst": 0x04, "psh": 0x08, "ack": 0x10, "urg": 0x20}


def rand_part(rng, v6):
    kind = rng.randrange(4)
    if kind == 0:
        return ("any", None), "any"
    if kind == 1:
        return ("assigned", None), "assigned"
    net = ipaddress.ip_network(rng.choice(NETS6 if v6 else NETS4))
    return ("net", net), str(net)


def rand_ports(rng):
    ranges = []
    for _ in range(rng.randrange(1, 3)):
        lo = rng.choice(PORTS)
        hi = lo if rng.randrange(2) else lo + rng.randrange(0, 3000)
        ranges.append((lo, hi))
    return ranges, ",".join(str(lo) if lo == hi else "%d-%d" % (lo, hi) for lo, hi in ranges)


def rand_rule(rng):
    v6 = rng.randrange(2) == 1
    r = {"v6": v6, "out": rng.randrange(2) == 1}
    r["proto"] = rng.choice([0, 6, 17, 58 if v6 else 1])
    text = "permit %s %s" % ("out" if r["out"] else "in", r["proto"] or "ip")
    for side in ("src", "dst"):
        neg = rng.randrange(4) == 0
        part, ptext = rand_part(rng, v6)
        r[side] = part
        r[side + "_not"] = neg
        text += " %s %s%s" % ("from" if side == "src" else "to", "!" if neg else "", ptext)
        r[side + "_ports"] = []
        if rng.randrange(3) == 0:
            r[side + "_ports"], ptext = rand_ports(rng)
            text += " " + ptext
    for word in ("frag", "established", "setup"):
        r[word] = rng.randrange(6) == 0
        if r[word]:
            text += " " + word
    r["flags_set"], r["flags_clear"] = 0, 0
    if rng.randrange(4) == 0:
        items = []
        for name in rng.sample(sorted(TCPFLAGS), rng.randrange(1, 3)):
            if rng.randrange(2):
                r["flags_clear"] |= TCPFLAGS[name]
                items.append("!" + name)
            else:
                r["flags_set"] |= TCPFLAGS[name]
                items.append(name)
        text += " tcpflags " + ",".join(items)
    r["tcpflags"] = bool(r["flags_set"] or r["flags_clear"])
    r["icmp"] = None
    if rng.randrange(4) == 0:
        types = rng.sample([0, 3, 8, 11, 128, 129, 135], 2)
        r["icmp"] = types
        text += (" icmp6types " if v6 else " icmptypes ") + ",".join(map(str, types))
    return r, text


def rand_packet(rng):
    v6 = rng.randrange(2) == 1
    addrs = ADDRS6 if v6 else ADDRS4
    src, dst = rng.choice(addrs), rng.choice(addrs)
    later = rng.randrange(5) == 0
    proto = rng.choice([6, 17, 58 if v6 else 1, 47])
    sport, dport = rng.choice(PORTS), rng.choice(PORTS)
    if proto == 6:
        l4 = TCP(sport=sport, dport=dport, flags=rng.randrange(64))
    elif proto == 17:
        l4 = UDP(sport=sport, dport=dport)
    elif proto == 1:
        l4 = ICMP(type=rng.choice([0, 3, 8, 11, 40]))
    elif proto == 58:
        l4 = ICMPv6Unknown(type=rng.choice([1, 3, 128, 129, 135, 144]), msgbody=b"\x00" * 20)
    else:
        l4 = Raw(b"\x00" * 8)
    if v6:
        if later:
            pkt = IPv6(src=src, dst=dst) / IPv6ExtHdrFragment(offset=20, m=0, nh=proto) / Raw(bytes(l4))
        elif rng.randrange(3) == 0:
            pkt = IPv6(src=src, dst=dst) / IPv6ExtHdrDestOpt() / l4
        else:
            pkt = IPv6(src=src, dst=dst, nh=proto) / l4
    else:
        if later:
            pkt = IP(src=src, dst=dst, proto=proto, frag=20) / Raw(bytes(l4))
        else:
            pkt = IP(src=src, dst=dst, proto=proto, flags=rng.choice([0, 1])) / l4
    return pkt, rng.randrange(2)


def part_ok(part, addr, v6):
    kind, net = part
    if kind == "any":
        return True
    if kind == "assigned":
        return addr == (OWN6 if v6 else OWN4)
    return ipaddress.ip_address(addr) in net


def in_ranges(port, ranges):
    return not ranges or any(lo <= port <= hi for lo, hi in ranges)


def dissect(raw):
    return IPv6(raw) if raw[0] >> 4 == 6 else IP(raw)


def reference(r, pkt, inbound):
    """1, 0 or 'x' for one rule on one packet, from scapy's own dissection."""
    v6 = isinstance(pkt, IPv6)
    if r["out"] == bool(inbound):
        return 0
    for side, addr in (("src", pkt.src), ("dst", pkt.dst)):
        if part_ok(r[side], addr, v6) == r[side + "_not"]:
            return 0
    if v6:
        frag = pkt.getlayer(IPv6ExtHdrFragment)
        offset = frag.offset if frag else 0
        proto = frag.nh if frag else (pkt[IPv6ExtHdrDestOpt].nh if IPv6ExtHdrDestOpt in pkt else pkt.nh)
    else:
        offset, proto = pkt.frag, pkt.proto
    if r["frag"] and offset == 0:
        return 0
    if r["proto"] and r["proto"] != proto:
        return 0
    ports = r["src_ports"] or r["dst_ports"]
    if proto == 6:
        if offset:
            return "x" if ports or r["established"] or r["setup"] or r["tcpflags"] else 1
        t = pkt[TCP]
        if not in_ranges(t.sport, r["src_ports"]) or not in_ranges(t.dport, r["dst_ports"]):
            return 0
        f = int(t.flags)
        if r["established"] and not f & 0x14:
            return 0
        if r["setup"] and f & 0x12 != 0x02:
            return 0
        if f & r["flags_set"] != r["flags_set"] or f & r["flags_clear"]:
            return 0
        return 1
    if proto == 17:
        if offset:
            return "x" if ports else 1
        u = pkt[UDP]
        return int(in_ranges(u.sport, r["src_ports"]) and in_ranges(u.dport, r["dst_ports"]))
    icmp_proto = 58 if v6 else 1
    if proto == icmp_proto and r["icmp"] is not None and r["v6"] == v6:
        if offset:
            return "x"
        l4 = pkt.payload
        while isinstance(l4, (IPv6ExtHdrDestOpt, IPv6ExtHdrFragment)):
            l4 = l4.payload
        t = bytes(l4)[0]
        if v6:
            return int(any((t & 15) + (16 if t & 128 else 0) == (w & 15) + (16 if w & 128 else 0) for w in r["icmp"]))
        return int(any(t & 31 == w & 31 for w in r["icmp"]))
    if proto == icmp_proto and r["icmp"] is not None:
        # icmptypes on an IPv6 packet (or icmp6types on IPv4) is no condition.
        return 1
    return 1


def ref(seed, n, with_rules=True):
    rng = random.Random(seed)
    rules = [rand_rule(rng) for _ in range(n)]
    packets = [rand_packet(rng) for _ in range(n)]
    raws = [(bytes(p), inbound) for p, inbound in packets]
    for raw, inbound in raws:
        print("P %d %s" % (inbound, raw.hex()))
    if not with_rules:
        return
    for _, text in rules:
        print("R " + text)
    seen = [(dissect(raw), inbound) for raw, inbound in raws]
    for r, _ in rules:
        print("E " + "".join(str(reference(r, pkt, inbound)) for pkt, inbound in seen))


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build()
    else:
        ref(int(sys.argv[2]), int(sys.argv[3]), sys.argv[1] == "ref")
