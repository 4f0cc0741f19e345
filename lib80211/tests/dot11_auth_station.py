#!/usr/bin/python3
"""A WPA/RSN PSK station (supplicant) computed from first principles.

It talks to an access point over a line protocol on standard input and
output, so that any transport can carry it: a test fixture in the same
process tree, or a helper that moves the frames to and from a real daemon.

Input lines (one command each):
  start                    send Open System Authentication, then associate
  mgmt <hex>               an 802.11 management frame from the AP
  eapol <hex>              an Ethernet frame (EtherType 0x888e) from the AP
  request <pairwise> <error> <counter>
                           send an EAPOL-Key request (MIC under the PTK)
  keys                     report the keys: "keys <ptk hex> <gtk hex or ->"
  quit
Every command is answered with zero or more lines, then a line ".":
  mgmt <hex>               an 802.11 management frame to the AP
  eapol <hex>              an Ethernet frame to the AP
  event <word> [...]       authenticated, associated <status>, refused
                           <status>, ptk-installed, gtk <index>, deauth <reason>
  error <text>             something the AP sent did not check out
"""

import argparse
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap
import warnings

warnings.filterwarnings("ignore")
from scapy.layers.dot11 import (Dot11, Dot11Auth, Dot11AssoReq, Dot11AssoResp,  # noqa: E402
                                Dot11Deauth, Dot11Elt)

IEEE = b"\x00\x0f\xac"
WFA = b"\x00\x50\xf2"
AKMS = {"psk": (IEEE, 2), "psk-sha256": (IEEE, 6), "wpa-psk": (WFA, 2)}
CIPHERS = {"ccmp": 4, "tkip": 2}
INFO_TYPE, INFO_INSTALL, INFO_ACK, INFO_MIC = 1 << 3, 1 << 6, 1 << 7, 1 << 8
INFO_SECURE, INFO_ERROR, INFO_REQUEST, INFO_ENC = 1 << 9, 1 << 10, 1 << 11, 1 << 12


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def prf(key, label, data, n):
    out = b""
    i = 0
    while len(out) < n:
        out += hmac.new(key, label + b"\x00" + data + bytes([i]), hashlib.sha1).digest()
        i += 1
    return out[:n]


def kdf_sha256(key, label, context, n):
    out = b""
    i = 1
    while len(out) < n:
        msg = struct.pack("<H", i) + label + context + struct.pack("<H", n * 8)
        out += hmac.new(key, msg, hashlib.sha256).digest()
        i += 1
    return out[:n]


def rc4(key, data, skip=256):
    enc = Cipher(algorithms.ARC4(key), mode=None).encryptor()
    enc.update(bytes(skip))
    return enc.update(data)


class Station:
    def __init__(self, args):
        self.sta = mac(args.sta)
        self.ap = mac(args.bssid)
        self.ssid = args.ssid.encode()
        self.akm_oui, self.akm_type = AKMS[args.akm]
        self.wpa = args.akm == "wpa-psk"
        self.cipher = CIPHERS[args.cipher]
        self.tk_len = 32 if args.cipher == "tkip" else 16
        if args.akm == "psk-sha256":
            self.version = 3
        elif args.cipher == "tkip":
            self.version = 1
        else:
            self.version = 2
        self.pmk = hashlib.pbkdf2_hmac("sha1", args.passphrase.encode(), self.ssid, 4096, 32)
        name = b"PMK Name" + self.ap + self.sta
        digest = hashlib.sha256 if args.akm == "psk-sha256" else hashlib.sha1
        self.pmkid = hmac.new(self.pmk, name, digest).digest()[:16]
        self.snonce = os.urandom(32)
        self.anonce = None
        self.ptk = None
        self.gtk = None
        self.gtk_index = None
        self.request_counter = 0
        self.ie = self.element()
        self.ie_24 = self.element(args.ie_akm) if args.ie_akm is not None else self.ie
        self.seq = 0
        self.out = []

    # ---- elements and frames ----

    def element(self, akm_override=None):
        oui = WFA if self.wpa else IEEE
        akm = self.akm_oui + bytes([self.akm_type])
        if akm_override is not None:
            akm = self.akm_oui + bytes([akm_override])
        body = (struct.pack("<H", 1) + oui + bytes([self.cipher]) + struct.pack("<H", 1) + oui +
                bytes([self.cipher]) + struct.pack("<H", 1) + akm)
        if self.wpa:
            return bytes([221, len(body) + 4]) + WFA + b"\x01" + body
        body += b"\x00\x00"
        return bytes([48, len(body)]) + body

    def send_mgmt(self, frame):
        self.out.append("mgmt " + bytes(frame).hex())

    def dot11(self, subtype):
        self.seq += 1
        return Dot11(type=0, subtype=subtype, addr1=self.ap, addr2=self.sta, addr3=self.ap,
                     SC=self.seq << 4)

    def start(self):
        self.send_mgmt(self.dot11(11) / Dot11Auth(algo=0, seqnum=1, status=0))

    def associate(self):
        frame = (self.dot11(0) / Dot11AssoReq(cap=0x0431, listen_interval=10) /
                 Dot11Elt(ID=0, info=self.ssid) / Dot11Elt(ID=1, info=b"\x82\x84\x8b\x96"))
        self.send_mgmt(bytes(frame) + self.ie)

    # ---- keys ----

    def derive_ptk(self):
        a, s = self.ap, self.sta
        na, ns = self.anonce, self.snonce
        data = min(a, s) + max(a, s) + min(na, ns) + max(na, ns)
        if self.version == 3:
            self.ptk = kdf_sha256(self.pmk, b"Pairwise key expansion", data, 32 + self.tk_len)
        else:
            self.ptk = prf(self.pmk, b"Pairwise key expansion", data, 64)

    def mic(self, frame):
        kck = self.ptk[:16]
        zeroed = frame[:81] + bytes(16) + frame[97:]
        if self.version == 1:
            return hmac.new(kck, zeroed, hashlib.md5).digest()
        if self.version == 2:
            return hmac.new(kck, zeroed, hashlib.sha1).digest()[:16]
        c = cmac.CMAC(algorithms.AES(kck))
        c.update(zeroed)
        return c.finalize()

    # ---- EAPOL-Key ----

    def eapol_key(self, info, counter, nonce, key_data=b"", with_mic=True):
        desc = 254 if self.wpa else 2
        info |= self.version
        body = (bytes([desc]) + struct.pack(">HH", info, 0) + counter.to_bytes(8, "big") + nonce +
                bytes(16 + 8 + 8) + bytes(16) + struct.pack(">H", len(key_data)) + key_data)
        frame = bytes([1, 3]) + struct.pack(">H", len(body)) + body
        if with_mic:
            frame = frame[:81] + self.mic(frame) + frame[97:]
        return frame

    def send_eapol(self, frame):
        self.out.append("eapol " + (self.ap + self.sta + b"\x88\x8e" + frame).hex())

    def handle_eapol(self, eth):
        if len(eth) < 14 + 99 or eth[12:14] != b"\x88\x8e":
            self.out.append("error short or foreign EAPOL frame")
            return
        if eth[0:6] != self.sta or eth[6:12] != self.ap:
            self.out.append("error EAPOL addresses")
            return
        f = eth[14:]
        desc = f[4]
        info, key_len = struct.unpack(">HH", f[5:9])
        counter = int.from_bytes(f[9:17], "big")
        nonce = f[17:49]
        rsc = f[65:73]
        kdl = struct.unpack(">H", f[97:99])[0]
        key_data = f[99:99 + kdl]
        if desc != (254 if self.wpa else 2) or info & 7 != self.version:
            self.out.append("error descriptor %u version %u" % (desc, info & 7))
            return
        if not info & INFO_ACK:
            self.out.append("error no Key Ack")
            return
        if info & INFO_TYPE and not info & INFO_MIC:
            # 1/4
            if key_len != self.tk_len:
                self.out.append("error 1/4 key length %u" % key_len)
            if not self.wpa:
                kde = b"\xdd\x14" + IEEE + b"\x04" + self.pmkid
                if kde not in key_data:  # not ours: another PSK, most likely
                    self.out.append("event pmkid-mismatch %s" % key_data.hex())
            if self.anonce != nonce:
                self.anonce = nonce
            self.derive_ptk()
            self.send_eapol(self.eapol_key(INFO_TYPE | INFO_MIC, counter, self.snonce, self.ie_24))
            return
        if self.ptk is None:
            self.out.append("error keyed message before 1/4")
            return
        if self.mic(f[:99 + kdl]) != f[81:97]:
            self.out.append("error bad MIC from AP")
            return
        kek = self.ptk[16:32]
        if info & INFO_TYPE:
            # 3/4
            if nonce != self.anonce:
                self.out.append("error 3/4 ANonce differs")
                return
            want = INFO_INSTALL | INFO_MIC | (0 if self.wpa else INFO_SECURE | INFO_ENC)
            if info & want != want:
                self.out.append("error 3/4 Key Information %04x" % info)
                return
            if not self.wpa:
                plain = aes_key_unwrap(kek, key_data)
                elts = self.parse_kdes(plain)
                if elts.get("rsn") is None or elts["rsn"][0] != 48:
                    self.out.append("error 3/4 without RSN element")
                gtk = elts.get("gtk")
                if gtk is None:
                    self.out.append("error 3/4 without GTK KDE")
                else:
                    self.gtk_index = gtk[0] & 3
                    self.gtk = gtk[2:]
                    self.out.append("event gtk %u %s" % (self.gtk_index, rsc.hex()))
                secure = INFO_SECURE
            else:
                if not key_data.startswith(b"\xdd") or key_data[2:6] != WFA + b"\x01":
                    self.out.append("error 3/4 without WPA element")
                secure = 0
            self.send_eapol(self.eapol_key(INFO_TYPE | INFO_MIC | secure, counter, bytes(32)))
            self.out.append("event ptk-installed")
            return
        # group 1/2
        if self.wpa:
            iv = f[49:65]
            if self.version == 1:
                gtk = rc4(iv + kek, key_data)
            else:
                gtk = aes_key_unwrap(kek, key_data)
            self.gtk = gtk[:key_len]
            self.gtk_index = (info >> 4) & 3
        else:
            elts = self.parse_kdes(aes_key_unwrap(kek, key_data))
            gtk = elts.get("gtk")
            if gtk is None:
                self.out.append("error group 1/2 without GTK KDE")
                return
            self.gtk_index = gtk[0] & 3
            self.gtk = gtk[2:]
        self.out.append("event gtk %u %s" % (self.gtk_index, rsc.hex()))
        index_bits = info & (3 << 4) if self.wpa else 0
        self.send_eapol(self.eapol_key(INFO_MIC | INFO_SECURE | index_bits, counter, bytes(32)))

    @staticmethod
    def parse_kdes(data):
        found = {}
        i = 0
        while i + 2 <= len(data):
            eid, n = data[i], data[i + 1]
            body = data[i + 2:i + 2 + n]
            if eid == 48:
                found["rsn"] = data[i:i + 2 + n]
            elif eid == 0xdd and body[:4] == IEEE + b"\x01":
                found["gtk"] = body[4:]
            elif eid == 0xdd and n == 0:
                break  # padding
            i += 2 + n
        return found

    def request(self, pairwise, error, counter):
        info = INFO_REQUEST | INFO_MIC | INFO_SECURE
        if pairwise:
            info |= INFO_TYPE
        if error:
            info |= INFO_ERROR
        self.send_eapol(self.eapol_key(info, counter, bytes(32)))

    def handle_mgmt(self, raw):
        frame = Dot11(raw)
        if frame.addr1 != ":".join("%02x" % b for b in self.sta):
            return
        if frame.haslayer(Dot11Auth):
            auth = frame[Dot11Auth]
            if auth.status != 0:
                self.out.append("event refused %u" % auth.status)
            elif auth.seqnum == 2:
                self.out.append("event authenticated")
                self.associate()
        elif frame.haslayer(Dot11AssoResp):
            status = frame[Dot11AssoResp].status
            self.out.append("event %s %u" % ("associated" if status == 0 else "refused", status))
        elif frame.haslayer(Dot11Deauth):
            self.out.append("event deauth %u" % frame[Dot11Deauth].reason)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sta", required=True)
    p.add_argument("--bssid", required=True)
    p.add_argument("--ssid", required=True)
    p.add_argument("--passphrase", required=True)
    p.add_argument("--akm", choices=sorted(AKMS), default="psk")
    p.add_argument("--cipher", choices=sorted(CIPHERS), default="ccmp")
    p.add_argument("--ie-akm", type=int, default=None,
                   help="announce this AKM type in 2/4 (a station whose elements change)")
    args = p.parse_args()
    st = Station(args)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        try:
            if cmd == "start":
                st.start()
            elif cmd == "mgmt":
                st.handle_mgmt(bytes.fromhex(words[1]))
            elif cmd == "eapol":
                st.handle_eapol(bytes.fromhex(words[1]))
            elif cmd == "request":
                st.request(int(words[1]), int(words[2]), int(words[3]))
            elif cmd == "keys":
                st.out.append("keys %s %s" % (st.ptk.hex() if st.ptk else "-",
                                              st.gtk.hex() if st.gtk else "-"))
            elif cmd == "quit":
                break
            else:
                st.out.append("error unknown command " + cmd)
        except Exception as e:  # report, keep serving
            st.out.append("error %s: %s" % (type(e).__name__, e))
        for o in st.out:
            print(o)
        st.out = []
        print(".", flush=True)


if __name__ == "__main__":
    main()
