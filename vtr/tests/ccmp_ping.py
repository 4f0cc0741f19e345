#!/usr/bin/python3
"""A station's CCMP-protected ICMP echo request, and the opening of the
protected data frames an AP sends back; independent of our code.

  seal <tk> <bssid> <sta> <dst mac> <src ip> <dst ip> <pn>
      prints the 802.11 data frame (to DS) carrying the echo request
  answer <tk> <bssid> <sta> <dst mac> <request ip packet> <pn>
      prints the frame carrying the echo reply to an echo request
  open <tk> <frame>
      prints the Ethernet type and payload of a protected data frame
"""
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESCCM

SNAP = bytes.fromhex("aaaa03000000")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def icmp_ip(src, dst, kind, ident, seq, payload):
    """An IPv4 packet (addresses as 4 bytes) carrying an ICMP echo message."""
    icmp = struct.pack("!BBHHH", kind, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0, src, dst)
    return ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:] + icmp


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def aad_nonce(hdr, pn):
    aad = bytes([hdr[0] & 0x8f, hdr[1] & 0xc7]) + bytes(hdr[4:22]) + bytes([hdr[22] & 0x0f, 0])
    if hdr[0] & 0x80:
        aad += bytes([hdr[24] & 0x0f, 0])
    prio = hdr[24] & 0x0f if hdr[0] & 0x80 else 0
    return aad, bytes([prio]) + bytes(hdr[10:16]) + pn


def seal(tk, bssid, sta, dst, src_ip, dst_ip, pn):
    packet = icmp_ip(socket.inet_aton(src_ip), socket.inet_aton(dst_ip), 8, 0x33, 1, b"road")
    return protect(tk, bssid, sta, dst, packet, pn)


def answer(tk, bssid, sta, dst, request, pn):
    q = bytes.fromhex(request)
    h = (q[0] & 0x0f) * 4
    ident, seq = struct.unpack("!HH", q[h + 4:h + 8])
    packet = icmp_ip(q[16:20], q[12:16], 0, ident, seq, q[h + 8:])
    return protect(tk, bssid, sta, dst, packet, pn)


def protect(tk, bssid, sta, dst, packet, pn):
    seq = int(pn) << 4
    pn = int(pn).to_bytes(6, "big")
    body = SNAP + b"\x08\x00" + packet
    hdr = bytes([0x08, 0x41, 0, 0]) + mac(bssid) + mac(sta) + mac(dst) + bytes([seq & 0xff, seq >> 8])
    aad, nonce = aad_nonce(hdr, pn)
    ccmp = bytes([pn[5], pn[4], 0, 0x20, pn[3], pn[2], pn[1], pn[0]])
    print((hdr + ccmp + AESCCM(tk, tag_length=8).encrypt(nonce, body, aad)).hex())


def open_frame(tk, frame):
    h = 26 if frame[0] & 0x80 else 24
    c = frame[h:h + 8]
    pn = bytes([c[7], c[6], c[5], c[4], c[1], c[0]])
    aad, nonce = aad_nonce(frame[:h], pn)
    body = AESCCM(tk, tag_length=8).decrypt(nonce, frame[h + 8:], aad)
    if body[:6] != SNAP:
        raise SystemExit("no SNAP header")
    print(body[6:8].hex(), body[8:].hex())


if __name__ == "__main__":
    a = sys.argv[1:]
    if a[0] == "seal":
        seal(bytes.fromhex(a[1]), *a[2:8])
    elif a[0] == "answer":
        answer(bytes.fromhex(a[1]), *a[2:7])
    elif a[0] == "open":
        open_frame(bytes.fromhex(a[1]), bytes.fromhex(a[2]))
    else:
        raise SystemExit("unknown command")
