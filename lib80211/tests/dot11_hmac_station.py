# A client station for the high-level MAC system test, built on scapy and
# python3-cryptography alone: it sends 802.11 frames (plaintext and CCMP with
# a known temporal key) on a radiotap interface, Ethernet frames on the
# access point's Ethernet port, and reports what arrives on both.
#
# argv: radiotap-ifname ethernet-ifname tk-hex bssid sta lan
# Talks to the test host over stdin/stdout: it writes a command line
# ("AUTHORIZE", "DONE") and waits for "OK"; at the end it writes
# "ETH <payload hex>" for every frame that reached the Ethernet port from the
# station and "AIR <pn> <payload hex>" for every frame the access point sent.
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from scapy.all import AsyncSniffer, Ether, RadioTap, Raw, conf, sendp

conf.verb = 0

rt, et, tk_hex, bssid_s, sta_s, lan_s = sys.argv[1:7]
tk = bytes.fromhex(tk_hex)
mac = lambda s: bytes.fromhex(s.replace(":", ""))
bssid, sta, lan = mac(bssid_s), mac(sta_s), mac(lan_s)
MARK = 0x88B5  # local experimental EtherType


def command(word):
    print(word, flush=True)
    line = sys.stdin.readline().strip()
    if line != "OK":
        sys.exit("host answered %r to %s" % (line, word))


def aad_nonce(hdr, pn):
    fc0, fc1 = hdr[0], hdr[1]
    qos = fc0 & 0x80
    aad = bytes([fc0 & 0x8F, (fc1 & (0x47 if qos else 0xC7)) | 0x40])
    aad += hdr[4:22] + struct.pack("<H", struct.unpack("<H", hdr[22:24])[0] & 0x000F)
    prio = 0
    if qos:
        aad += bytes([hdr[24] & 0x0F, 0])
        prio = hdr[24] & 0x0F
    nonce = bytes([prio]) + hdr[10:16] + pn.to_bytes(6, "big")
    return aad, nonce


def protect(hdr, body, pn):
    hdr = bytes([hdr[0], hdr[1] | 0x40]) + hdr[2:]
    aad, nonce = aad_nonce(hdr, pn)
    p = pn.to_bytes(6, "little")
    ccmp = bytes([p[0], p[1], 0, 0x20, p[2], p[3], p[4], p[5]])
    return hdr + ccmp + AESCCM(tk, tag_length=8).encrypt(nonce, body, aad)


def unprotect(frame):
    hdrlen = 26 if frame[0] & 0x80 else 24
    hdr, ccmp = frame[:hdrlen], frame[hdrlen : hdrlen + 8]
    pn = int.from_bytes(bytes([ccmp[0], ccmp[1]]) + ccmp[4:8], "little")
    aad, nonce = aad_nonce(hdr, pn)
    return pn, AESCCM(tk, tag_length=8).decrypt(nonce, frame[hdrlen + 8 :], aad)


def up(seq, payload, pn=None):
    """A QoS Data frame from the station (ToDS), TID 0."""
    hdr = struct.pack("<HH", 0x0188, 0) + bssid + sta + lan + struct.pack("<H", seq << 4) + b"\0\0"
    body = b"\xaa\xaa\x03\x00\x00\x00" + struct.pack(">H", MARK) + payload
    return protect(hdr, body, pn) if pn else hdr + body


def air(frame):
    sendp(RadioTap() / Raw(frame), iface=rt)


started = threading.Barrier(3)
from_ap = AsyncSniffer(iface=rt, store=True, started_callback=started.wait,
                       lfilter=lambda p: bytes(p)[bytes(p)[2] + 10 : bytes(p)[2] + 16] == bssid)
to_lan = AsyncSniffer(iface=et, store=True, started_callback=started.wait,
                      lfilter=lambda p: Ether in p and p[Ether].src == sta_s)
from_ap.start()
to_lan.start()
started.wait(timeout=10)

# Associated, not yet authorized: plaintext is dropped, a protected frame
# waits for the key.
air(up(0, b"STA-PLAIN-BEFORE"))
air(up(1, b"STA-CCMP-1", pn=1))
command("AUTHORIZE")
c2 = up(2, b"STA-CCMP-2", pn=2)
air(c2)
air(up(3, b"STA-CCMP-3", pn=3))
air(c2[:22] + struct.pack("<H", 4 << 4) + c2[24:])  # replay of PN 2 under a new sequence number
air(up(5, b"STA-PLAIN-AFTER"))
air(up(6, b"STA-CCMP-4", pn=4))
for i in range(1, 4):
    sendp(Ether(dst=sta_s, src=lan_s, type=MARK) / Raw(b"AP-%d" % i), iface=et)
command("DONE")
deadline = time.time() + 5
while time.time() < deadline and (len(to_lan.results or []) < 4 or len(from_ap.results or []) < 3):
    time.sleep(0.05)
from_ap.stop()
to_lan.stop()

for p in to_lan.results:
    e = p[Ether]
    if e.type == MARK:
        print("ETH", bytes(e.payload).hex(), flush=True)
for p in from_ap.results:
    raw = bytes(p)
    frame = raw[raw[2] | raw[3] << 8 :]
    pn, body = unprotect(frame)
    print("AIR", pn, body[8:].hex(), flush=True)
