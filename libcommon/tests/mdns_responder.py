#!/usr/bin/python3
"""A scripted multicast-DNS responder for the lookup's system test.

responder IFACE [RELAY] [NAME=ADDR]...: answers on IFACE (port 5353,
224.0.0.251 and ff02::fb) for a fixed set of names and for each NAME given
(one A or AAAA record, ADDR); queries from an ephemeral port get a legacy
unicast reply that repeats the question (RFC 6762 section 6.7).  RELAY is
the address of a relay instance that answers "far.local".

relay: listens on UDP 5354 for "ADDR PORT ID QNAME-HEX" and sends the reply
itself from port 5353, so that it arrives through a router.

Writes "ready" on standard output once its sockets are open.
"""
import select
import socket
import struct
import sys

A, AAAA, CNAME = 1, 28, 5

# name -> (kind, records); kinds change the reply's header or sender.
NAMES = {
    "probe.local": ("ok", [(A, "10.77.0.2"), (AAAA, "2001:db8:77::2"), (AAAA, "fe80::77:2")]),
    "cname.local": ("ok", [(CNAME, "probe.local")]),
    "other.local": ("rename", [(A, "10.77.0.9")]),
    "badop.local": ("opcode", [(A, "10.77.0.9")]),
    "port.local": ("port", [(A, "10.77.0.9")]),
    "far.local": ("relay", [(A, "10.88.0.3")]),
}


def encode_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_name(msg, off):
    labels = []
    while True:
        n = msg[off]
        if n & 0xC0 == 0xC0:
            ptr = ((n & 0x3F) << 8) | msg[off + 1]
            rest, _ = read_name(msg, ptr)
            labels.append(rest)
            return ".".join(labels), off + 2
        off += 1
        if n == 0:
            return ".".join(labels), off
        labels.append(msg[off : off + n].decode(errors="replace"))
        off += n


def rdata(rtype, value):
    if rtype == A:
        return socket.inet_pton(socket.AF_INET, value)
    if rtype == AAAA:
        return socket.inet_pton(socket.AF_INET6, value)
    return encode_name(value)


def build_reply(qid, qname, question, kind, records, legacy):
    flags = 0x8400 | (0x0800 if kind == "opcode" else 0)
    owner = "elsewhere.local" if kind == "rename" else qname
    answers = b""
    for rtype, value in records:
        data = rdata(rtype, value)
        cls = 1 if legacy else 0x8001
        answers += encode_name(owner) + struct.pack("!HHIH", rtype, cls, 10, len(data)) + data
    qd = 1 if legacy else 0
    head = struct.pack("!HHHHHH", qid if legacy else 0, flags, qd, len(records), 0, 0)
    return head + (question if legacy else b"") + answers


def parse_query(msg):
    qid, flags, qd = struct.unpack("!HHH", msg[:6])
    if flags & 0x8000 or qd == 0:
        return None
    name, off = read_name(msg, 12)
    return qid, name.lower(), msg[12 : off + 4]


def open_socket(family, ifname, ifindex):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 255)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.bind(("0.0.0.0", 5353))
        mreq = socket.inet_aton("224.0.0.251") + struct.pack("=II", 0, ifindex)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    else:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, 255)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
        s.bind(("::", 5353))
        mreq = socket.inet_pton(socket.AF_INET6, "ff02::fb") + struct.pack("=I", ifindex)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
    if ifname:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
    return s


def responder(ifname, relay):
    ifindex = socket.if_nametoindex(ifname)
    socks = [open_socket(socket.AF_INET, ifname, ifindex), open_socket(socket.AF_INET6, ifname, ifindex)]
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select(socks, [], [])
        for s in ready:
            msg, src = s.recvfrom(9000)
            q = parse_query(msg)
            if not q or q[1] not in NAMES:
                continue
            qid, qname, question = q
            kind, records = NAMES[qname]
            legacy = src[1] != 5353
            reply = build_reply(qid, qname, question, kind, records, legacy)
            if kind == "relay":
                if relay and s.family == socket.AF_INET:
                    line = "%s %d %d %s" % (src[0], src[1], qid, question.hex())
                    other.sendto(line.encode(), (relay, 5354))
                continue
            if kind == "port":
                (other if s.family == socket.AF_INET else other6).sendto(reply, src)
                continue
            if legacy:
                s.sendto(reply, src)
            elif s.family == socket.AF_INET:
                s.sendto(reply, ("224.0.0.251", 5353))
            else:
                s.sendto(reply, ("ff02::fb", 5353, 0, ifindex))


def relay():
    ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctl.bind(("0.0.0.0", 5354))
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 255)
    out.bind(("0.0.0.0", 5353))
    print("ready", flush=True)
    while True:
        line, _ = ctl.recvfrom(2000)
        addr, port, qid, qhex = line.decode().split()
        question = bytes.fromhex(qhex)
        kind, records = NAMES["far.local"]
        out.sendto(build_reply(int(qid), "far.local", question, "ok", records, True), (addr, int(port)))


if __name__ == "__main__":
    if sys.argv[1] == "relay":
        relay()
    else:
        relays = [a for a in sys.argv[2:] if "=" not in a]
        for extra in (a for a in sys.argv[2:] if "=" in a):
            name, addr = extra.split("=", 1)
            NAMES[name.lower()] = ("ok", [(AAAA if ":" in addr else A, addr)])
        responder(sys.argv[1], relays[0] if relays else None)
