# An independent CCMP, TKIP and BIP for the cipher tests, written from IEEE
# 802.11 over python3-cryptography's AES-CCM, CMAC and ARC4 with its own TKIP
# key mixing, Michael and CRC-32 (zlib).  One case a line in (hex fields), one
# answer a line out: the protected or recovered frame, or FAIL.
#
#   ccmp-enc KEY PN KEYID SPP HDR BODY     ccmp-dec KEY SPP MPDU
#   tkip-enc KEY TSC KEYID HDR BODY        tkip-dec KEY MPDU  (MSDU = one MPDU)
#   bip-sign KEY IPN KEYID FRAME           bip-check KEY FRAME
import sys
import warnings
import zlib

warnings.simplefilter("ignore")
from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.exceptions import InvalidTag


def le16(b, o=0):
    return b[o] | b[o + 1] << 8


def header_info(h):
    fc = le16(h)
    data = (fc >> 2) & 3 == 2
    qos = data and bool(fc & 0x80)
    wds = data and fc & 0x300 == 0x300
    hlen = 24 + (6 if wds else 0) + (2 if qos else 0) + (4 if qos and fc & 0x8000 else 0)
    qoff = 30 if wds else 24
    tid = h[qoff] & 15 if qos else 0
    return fc, data, qos, wds, hlen, qoff, tid


# ---- CCMP ----

def ccmp_aad_nonce(h, pn, spp):
    fc, data, qos, wds, hlen, qoff, tid = header_info(h)
    if not data:
        mfc = fc & 0xC7FF
    elif qos:
        mfc = fc & 0x478F  # subtype bits 4-6, Retry, PM, More Data and Order masked
    else:
        mfc = fc & 0xC78F
    mfc |= 0x4000
    aad = bytes([mfc & 255, mfc >> 8]) + h[4:22] + bytes([h[22] & 15, 0])
    if wds:
        aad += h[24:30]
    if qos:
        aad += bytes([h[qoff] & (0x8F if spp else 0x0F), 0])
    flags = tid if data else 0x10
    nonce = bytes([flags]) + h[10:16] + pn.to_bytes(6, "big")
    return aad, nonce


def ccmp_enc(key, pn, keyid, spp, h, body):
    aad, nonce = ccmp_aad_nonce(h, pn, spp)
    p = pn.to_bytes(6, "little")
    ccmp = bytes([p[0], p[1], 0, keyid << 6 | 0x20, p[2], p[3], p[4], p[5]])
    return h + ccmp + AESCCM(key, tag_length=8).encrypt(nonce, body, aad)


def ccmp_dec(key, spp, m):
    hlen = header_info(m)[4]
    h, c = m[:hlen], m[hlen:hlen + 8]
    pn = int.from_bytes(bytes([c[0], c[1], c[4], c[5], c[6], c[7]]), "little")
    aad, nonce = ccmp_aad_nonce(h, pn, spp)
    try:
        return h + AESCCM(key, tag_length=8).decrypt(nonce, m[hlen + 8:], aad)
    except InvalidTag:
        return None


# ---- TKIP ----

def aes_sbox():
    def mul(a, b):
        r = 0
        while b:
            if b & 1:
                r ^= a
            a = (a << 1) ^ (0x11B if a & 0x80 else 0)
            b >>= 1
        return r
    box = []
    for x in range(256):
        inv = next((y for y in range(1, 256) if mul(x, y) == 1), 0)
        s = inv
        for k in range(1, 5):
            s ^= ((inv << k) | (inv >> (8 - k))) & 0xFF
        box.append(s ^ 0x63)
    return box, mul


_AES, _mul = aes_sbox()
# TKIP's 16-bit S-box: 2*S[x] in the high byte, 3*S[x] in the low byte.
TKIP_S = [_mul(s, 2) << 8 | _mul(s, 3) for s in _AES]
M = 0xFFFF


def tkip_s(v):
    return TKIP_S[v & 255] ^ (((TKIP_S[v >> 8] & 255) << 8) | (TKIP_S[v >> 8] >> 8))


def mk16(hi, lo):
    return hi << 8 | lo


def phase1(tk, ta, iv32):
    p = [iv32 & M, iv32 >> 16, mk16(ta[1], ta[0]), mk16(ta[3], ta[2]), mk16(ta[5], ta[4])]
    for i in range(8):
        j = 2 * (i & 1)
        p[0] = (p[0] + tkip_s(p[4] ^ mk16(tk[1 + j], tk[j]))) & M
        p[1] = (p[1] + tkip_s(p[0] ^ mk16(tk[5 + j], tk[4 + j]))) & M
        p[2] = (p[2] + tkip_s(p[1] ^ mk16(tk[9 + j], tk[8 + j]))) & M
        p[3] = (p[3] + tkip_s(p[2] ^ mk16(tk[13 + j], tk[12 + j]))) & M
        p[4] = (p[4] + tkip_s(p[3] ^ mk16(tk[1 + j], tk[j])) + i) & M
    return p


def rotr1(v):
    return ((v >> 1) | (v << 15)) & M


def phase2(tk, ttak, iv16):
    p = list(ttak) + [(ttak[4] + iv16) & M]
    k = lambda i: mk16(tk[2 * i + 1], tk[2 * i])
    for i in range(6):
        p[i] = (p[i] + tkip_s(p[(i + 5) % 6] ^ k(i))) & M
    p[0] = (p[0] + rotr1(p[5] ^ k(6))) & M
    p[1] = (p[1] + rotr1(p[0] ^ k(7))) & M
    for i in range(2, 6):
        p[i] = (p[i] + rotr1(p[i - 1])) & M
    key = [iv16 >> 8, ((iv16 >> 8) | 0x20) & 0x7F, iv16 & 255, ((p[5] ^ k(0)) >> 1) & 255]
    for v in p:
        key += [v & 255, v >> 8]
    return bytes(key)


def rol(v, n):
    return ((v << n) | (v >> (32 - n))) & 0xFFFFFFFF


def michael(key, data):
    l, r = int.from_bytes(key[:4], "little"), int.from_bytes(key[4:], "little")
    data = data + b"\x5a" + b"\0" * 4
    data += b"\0" * (-len(data) % 4)
    for o in range(0, len(data), 4):
        l ^= int.from_bytes(data[o:o + 4], "little")
        r ^= rol(l, 17)
        l = (l + r) & 0xFFFFFFFF
        r ^= ((l & 0xFF00FF00) >> 8) | ((l & 0x00FF00FF) << 8)
        l = (l + r) & 0xFFFFFFFF
        r ^= rol(l, 3)
        l = (l + r) & 0xFFFFFFFF
        r ^= rol(l, 30)
        l = (l + r) & 0xFFFFFFFF
    return l.to_bytes(4, "little") + r.to_bytes(4, "little")


def michael_hdr(key, h):
    fc, data, qos, wds, hlen, qoff, tid = header_info(h)
    tods, fromds = fc & 0x100, fc & 0x200
    da = h[16:22] if tods else h[4:10]
    sa = (h[24:30] if tods else h[16:22]) if fromds else h[10:16]
    return (key[16:24] if fromds else key[24:32]), da + sa + bytes([tid, 0, 0, 0])


def arc4(key, data):
    return Cipher(algorithms.ARC4(key), mode=None).encryptor().update(data)


def tkip_enc(key, tsc, keyid, h, body):
    mkey, mhdr = michael_hdr(key, h)
    msdu = body + michael(mkey, mhdr + body)
    rc4key = phase2(key, phase1(key, h[10:16], tsc >> 16), tsc & M)
    icv = zlib.crc32(msdu).to_bytes(4, "little")
    t = tsc.to_bytes(6, "little")
    iv = bytes([t[1], (t[1] | 0x20) & 0x7F, t[0], keyid << 6 | 0x20]) + t[2:]
    return h + iv + arc4(rc4key, msdu + icv)


def tkip_dec(key, m):
    hlen = header_info(m)[4]
    h, iv = m[:hlen], m[hlen:hlen + 8]
    tsc = iv[2] | iv[0] << 8 | int.from_bytes(iv[4:8], "little") << 16
    plain = arc4(phase2(key, phase1(key, h[10:16], tsc >> 16), tsc & M), m[hlen + 8:])
    msdu, icv = plain[:-4], plain[-4:]
    if zlib.crc32(msdu).to_bytes(4, "little") != icv or len(msdu) < 8:
        return None
    mkey, mhdr = michael_hdr(key, h)
    if michael(mkey, mhdr + msdu[:-8]) != msdu[-8:]:
        return None
    return h + msdu[:-8]


# ---- BIP ----

def bip_mic(key, frame):
    fc = le16(frame) & 0xC7FF
    c = cmac.CMAC(algorithms.AES(key))
    c.update(bytes([fc & 255, fc >> 8]) + frame[4:22] + frame[24:])
    return c.finalize()[:8]


def bip_sign(key, ipn, keyid, frame):
    mme = bytes([76, 16, keyid, 0]) + ipn.to_bytes(6, "little")
    return frame + mme + bip_mic(key, frame + mme + bytes(8))


def bip_check(key, frame):
    if len(frame) < 42 or frame[-18] != 76 or frame[-17] != 16:
        return None
    if bip_mic(key, frame[:-8] + bytes(8)) != frame[-8:]:
        return None
    return frame[:-18]


# The published key-mixing and Michael vectors first: a wrong oracle fails here.
tk = bytes(range(16))
assert phase1(tk, bytes.fromhex("102233445566"), 0) == [0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8]
assert phase2(tk, phase1(tk, bytes.fromhex("102233445566"), 0), 1).hex() == "00200190ffdc314389a9d9d074fd20aa"
tk = bytes.fromhex("63893b250840b8ae0bd0fa7e61d2783e")
assert phase2(tk, phase1(tk, bytes.fromhex("64f2eaeddc25"), 0x20DCFD43), 0xFFFF).hex() == "ff7fff93810fc6e58f5dd326251544ce"
assert michael(bytes(8), b"").hex() == "82925c1ca1d130b8"
assert michael(bytes.fromhex("d55e100510128986"), b"Michael").hex() == "0a942b124ecaa546"

for line in open(sys.argv[1]):
    f = line.split()
    op = f[0]
    b = lambda i: bytes.fromhex(f[i]) if f[i] != "-" else b""
    if op == "ccmp-enc":
        out = ccmp_enc(b(1), int(f[2]), int(f[3]), f[4] == "1", b(5), b(6))
    elif op == "ccmp-dec":
        out = ccmp_dec(b(1), f[2] == "1", b(3))
    elif op == "tkip-enc":
        out = tkip_enc(b(1), int(f[2]), int(f[3]), b(4), b(5))
    elif op == "tkip-dec":
        out = tkip_dec(b(1), b(2))
    elif op == "bip-sign":
        out = bip_sign(b(1), int(f[2]), int(f[3]), b(4))
    else:
        out = bip_check(b(1), b(2))
    print("FAIL" if out is None else out.hex())
