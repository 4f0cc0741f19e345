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
  remic <hex>              an Ethernet frame of ours, changed: its MIC made anew
                           under the KCK with the algorithm its own Key
                           Information names, over all its bytes; answered
                           with "eapol <hex>"
  ft-air <bssid> [mdid]    FT-PSK: FT authentication with another AP over the air
                           (mdid: a Mobility Domain element with another MDID)
  ft-ds <bssid>            the same through the current AP (an FT Request)
  reassoc [bad-mic|cipher=tkip|bad-r1kh|bad-pmkr1name]
                           the FT reassociation to the AP of the last FT authentication
                           (bad-r1kh: naming another R1KH-ID; bad-pmkr1name: with
                           another PMKR1Name in the RSN element)
  quit
Every command is answered with zero or more lines, then a line ".":
  mgmt <hex>               an 802.11 management frame to the AP
  eapol <hex>              an Ethernet frame to the AP
  event <word> [...]       authenticated, associated <status>, refused
                           <status>, ptk-installed, gtk <index>, deauth <reason>,
                           tie <type> <value>, ft-auth <status>, reassociated <status>
                           <gtk index> <rsc> <gtk>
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
AKMS = {"psk": (IEEE, 2), "psk-sha256": (IEEE, 6), "wpa-psk": (WFA, 2), "ft-psk": (IEEE, 4)}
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


def aes_cmac(key, data):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


# The FT key hierarchy (IEEE 802.11 12.7.1.7).
def ft_r0(xxkey, ssid, mdid, r0kh, s0kh):
    ctx = bytes([len(ssid)]) + ssid + struct.pack("<H", mdid) + bytes([len(r0kh)]) + r0kh + s0kh
    d = kdf_sha256(xxkey, b"FT-R0", ctx, 48)
    return d[:32], hashlib.sha256(b"FT-R0N" + d[32:48]).digest()[:16]


def ft_r1(pmk_r0, pmkr0_name, r1kh, s1kh):
    return (kdf_sha256(pmk_r0, b"FT-R1", r1kh + s1kh, 32),
            hashlib.sha256(b"FT-R1N" + pmkr0_name + r1kh + s1kh).digest()[:16])


def ft_ptk(pmk_r1, snonce, anonce, bssid, sta, n):
    return kdf_sha256(pmk_r1, b"FT-PTK", snonce + anonce + bssid + sta, n)


def elements(data):
    out = []
    i = 0
    while i + 2 <= len(data) and i + 2 + data[i + 1] <= len(data):
        out.append(data[i:i + 2 + data[i + 1]])
        i += 2 + data[i + 1]
    return out


def subelements(fte):
    return {e[0]: e[2:] for e in elements(fte[2 + 82:])}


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
        self.ft = args.akm == "ft-psk"
        self.mdid = args.mdid
        self.r0kh = args.r0kh.encode()
        self.mde = bytes([54, 3]) + struct.pack("<H", self.mdid) + bytes([args.ft_cap])
        self.fte = None  # the AP's FT element of the initial association
        self.target = None  # the AP of an FT authentication
        self.pmkid_list = []
        self.cipher = CIPHERS[args.cipher]
        self.tk_len = 32 if args.cipher == "tkip" else 16
        if args.akm in ("psk-sha256", "ft-psk"):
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

    def element(self, akm_override=None, pairwise=None):
        oui = WFA if self.wpa else IEEE
        akm = self.akm_oui + bytes([self.akm_type])
        if akm_override is not None:
            akm = self.akm_oui + bytes([akm_override])
        body = (struct.pack("<H", 1) + oui + bytes([self.cipher]) + struct.pack("<H", 1) + oui +
                bytes([pairwise or self.cipher]) + struct.pack("<H", 1) + akm)
        if self.wpa:
            return bytes([221, len(body) + 4]) + WFA + b"\x01" + body
        body += b"\x00\x00"
        if self.pmkid_list:
            body += struct.pack("<H", len(self.pmkid_list)) + b"".join(self.pmkid_list)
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
        self.send_mgmt(bytes(frame) + self.ie + (self.mde if self.ft else b""))

    # ---- keys ----

    def derive_ptk(self):
        if self.ft:
            self.pmk_r0, self.pmkr0_name = ft_r0(self.pmk, self.ssid, self.mdid, self.r0kh,
                                                 self.sta)
            self.pmk_r1, self.pmkr1_name = ft_r1(self.pmk_r0, self.pmkr0_name, self.ap, self.sta)
            self.ptk = ft_ptk(self.pmk_r1, self.snonce, self.anonce, self.ap, self.sta,
                              32 + self.tk_len)
            return
        a, s = self.ap, self.sta
        na, ns = self.anonce, self.snonce
        data = min(a, s) + max(a, s) + min(na, ns) + max(na, ns)
        if self.version == 3:
            self.ptk = kdf_sha256(self.pmk, b"Pairwise key expansion", data, 32 + self.tk_len)
        else:
            self.ptk = prf(self.pmk, b"Pairwise key expansion", data, 64)

    def mic(self, frame, version=None):
        kck = self.ptk[:16]
        zeroed = frame[:81] + bytes(16) + frame[97:]
        version = self.version if version is None else version
        if version == 1:
            return hmac.new(kck, zeroed, hashlib.md5).digest()
        if version == 2:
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
            if self.anonce != nonce:
                self.anonce = nonce
            self.derive_ptk()
            if not self.wpa:
                # An FT initial association names the PMK-R1 it uses.
                kde = b"\xdd\x14" + IEEE + b"\x04" + (self.pmkr1_name if self.ft else self.pmkid)
                if kde not in key_data:  # not ours: another PSK, most likely
                    self.out.append("event pmkid-mismatch %s" % key_data.hex())
            data = self.ie_24
            if self.ft:
                self.pmkid_list = [self.pmkr1_name]
                self.ie = self.element()
                data = self.ie + self.mde + (self.fte or b"")
            self.send_eapol(self.eapol_key(INFO_TYPE | INFO_MIC, counter, self.snonce, data))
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
                if self.ft:
                    if self.pmkr1_name not in elts["rsn"]:
                        self.out.append("error 3/4 RSN element without PMKR1Name")
                    if elts.get("mde") != self.mde or elts.get("fte") != self.fte:
                        self.out.append("error 3/4 MDE or FTE differ")
                    for t in elts.get("ties", []):
                        self.out.append("event tie %u %u" % (t[2], struct.unpack("<I", t[3:7])[0]))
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
            elif eid == 54:
                found["mde"] = data[i:i + 2 + n]
            elif eid == 55:
                found["fte"] = data[i:i + 2 + n]
            elif eid == 56:
                found.setdefault("ties", []).append(data[i:i + 2 + n])
            elif eid == 0xdd and body[:4] == IEEE + b"\x01":
                found["gtk"] = body[4:]
            elif eid == 0xdd and n == 0:
                break  # padding
            i += 2 + n
        return found

    def remic(self, eth):
        f = eth[14:]
        version = struct.unpack(">H", f[5:7])[0] & 7
        f = f[:81] + self.mic(f, version) + f[97:]
        self.out.append("eapol " + (eth[:14] + f).hex())

    def request(self, pairwise, error, counter):
        info = INFO_REQUEST | INFO_MIC | INFO_SECURE
        if pairwise:
            info |= INFO_TYPE
        if error:
            info |= INFO_ERROR
        self.send_eapol(self.eapol_key(info, counter, bytes(32)))

    # ---- fast BSS transition ----

    def ft_elements(self, mdid=None):
        self.snonce = os.urandom(32)
        self.pmkid_list = [self.pmkr0_name]
        self.ie = self.element()
        mde = self.mde if mdid is None else self.mde[:2] + struct.pack("<H", mdid) + self.mde[4:]
        fte = bytes(2 + 16 + 32) + self.snonce + bytes([3, len(self.r0kh)]) + self.r0kh
        return self.ie + mde + bytes([55, len(fte)]) + fte

    def ft_air(self, target, mdid=None):
        self.target = mac(target)
        self.seq += 1
        hdr = Dot11(type=0, subtype=11, addr1=self.target, addr2=self.sta, addr3=self.target,
                    SC=self.seq << 4)
        self.send_mgmt(bytes(hdr) + struct.pack("<HHH", 2, 1, 0) + self.ft_elements(mdid))

    def ft_ds(self, target):
        self.target = mac(target)
        body = bytes([6, 1]) + self.sta + self.target + self.ft_elements()
        self.send_mgmt(bytes(self.dot11(13)) + body)

    def ft_response(self, status, ies):
        self.out.append("event ft-auth %u" % status)
        if status:
            return
        found = {e[0]: e for e in elements(ies)}
        fte = found.get(55)
        if fte is None or found.get(54) != self.mde or found.get(48) is None:
            self.out.append("error FT response elements")
            return
        if self.pmkr0_name not in found[48]:
            self.out.append("error FT response RSN element without PMKR0Name")
        sub = subelements(fte)
        if sub.get(1) != self.target or sub.get(3) != self.r0kh:
            self.out.append("error FT response R1KH-ID or R0KH-ID")
        if fte[2 + 2 + 16 + 32:2 + 2 + 16 + 64] != self.snonce:
            self.out.append("error FT response SNonce")
        self.anonce = fte[2 + 2 + 16:2 + 2 + 16 + 32]
        self.ap_fte = fte
        self.pmk_r1, self.pmkr1_name = ft_r1(self.pmk_r0, self.pmkr0_name, self.target, self.sta)
        self.ptk = ft_ptk(self.pmk_r1, self.snonce, self.anonce, self.target, self.sta,
                          32 + self.tk_len)

    def ft_mic(self, seq, ies, fte):
        zero = fte[:4] + bytes(16) + fte[20:]
        return aes_cmac(self.ptk[:16], self.sta + self.target + bytes([seq]) + ies + zero)

    def reassoc(self, how):
        name = self.pmkr1_name
        if how == "bad-pmkr1name":
            name = bytes([name[0] ^ 1]) + name[1:]
        self.pmkid_list = [name]
        rsn = self.element(pairwise=2 if how == "cipher=tkip" else None)
        self.pmkid_list = [self.pmkr1_name]
        r1kh = self.target
        if how == "bad-r1kh":
            r1kh = r1kh[:5] + bytes([r1kh[5] ^ 0x80])
        body = self.ap_fte[2:4] + bytes(16) + self.ap_fte[20:2 + 82]
        body = bytes([0, 3]) + body[2:]
        body += bytes([1, 6]) + r1kh + bytes([3, len(self.r0kh)]) + self.r0kh
        fte = bytes([55, len(body)]) + body
        mic = self.ft_mic(5, rsn + self.mde, fte)
        if how == "bad-mic":
            mic = bytes([mic[0] ^ 1]) + mic[1:]
        fte = fte[:4] + mic + fte[20:]
        self.seq += 1
        hdr = Dot11(type=0, subtype=2, addr1=self.target, addr2=self.sta, addr3=self.target,
                    SC=self.seq << 4)
        fixed = struct.pack("<HH", 0x0431, 10) + self.ap
        ssid = bytes([0, len(self.ssid)]) + self.ssid
        self.send_mgmt(bytes(hdr) + fixed + ssid + rsn + self.mde + fte)

    def reassoc_response(self, status, ies):
        if status:
            self.out.append("event reassociated %u" % status)
            return
        found = {e[0]: e for e in elements(ies)}
        fte, rsn = found.get(55), found.get(48)
        if fte is None or rsn is None or found.get(54) != self.mde:
            self.out.append("error reassociation response elements")
            return
        if self.pmkr1_name not in rsn:
            self.out.append("error reassociation RSN element without PMKR1Name")
        if fte[3] != 3 or self.ft_mic(6, rsn + self.mde, fte) != fte[4:20]:
            self.out.append("error reassociation response MIC")
            return
        gtk = subelements(fte).get(2)
        if gtk is None:
            self.out.append("error reassociation response without GTK")
            return
        key_id = gtk[0] & 3
        rsc = gtk[3:11]
        self.gtk = aes_key_unwrap(self.ptk[16:32], gtk[11:])[:gtk[2]]
        self.gtk_index = key_id
        self.ap = self.target
        self.out.append("event reassociated 0 %u %s %s" % (key_id, rsc.hex(), self.gtk.hex()))

    def handle_mgmt(self, raw):
        stype = raw[0] >> 4
        if raw[4:10] == self.sta and stype == 11 and struct.unpack("<H", raw[24:26])[0] == 2:
            alg, seq, status = struct.unpack("<HHH", raw[24:30])
            return self.ft_response(status, raw[30:])
        if raw[4:10] == self.sta and stype == 13 and raw[24:26] == b"\x06\x02":
            return self.ft_response(struct.unpack("<H", raw[38:40])[0], raw[40:])
        if raw[4:10] == self.sta and stype == 3:
            return self.reassoc_response(struct.unpack("<H", raw[26:28])[0], raw[30:])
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
            if self.ft and status == 0:
                self.fte = next((e for e in elements(raw[30:]) if e[0] == 55), None)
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
    p.add_argument("--mdid", type=int, default=1)
    p.add_argument("--r0kh", default="r0kh.example")
    p.add_argument("--ft-cap", type=int, default=1)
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
            elif cmd == "ft-air":
                st.ft_air(words[1], int(words[2]) if len(words) > 2 else None)
            elif cmd == "ft-ds":
                st.ft_ds(words[1])
            elif cmd == "reassoc":
                st.reassoc(words[1] if len(words) > 1 else "")
            elif cmd == "remic":
                st.remic(bytes.fromhex(words[1]))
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
