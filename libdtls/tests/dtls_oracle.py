# An independent DTLS 1.2 reader for captured datagrams: it derives the keys
# from the hellos and the PSK (or decrypts the RSA premaster with the
# server's private key), checks both Finished messages and decrypts every
# application-data record with python3-cryptography's AES-CCM.
#
# stdin: JSON {"psk": hex | null, "rsa_priv": hex DER PKCS#1 | null,
#              "client": [hex datagram, ...], "server": [hex datagram, ...]}
# stdout: JSON {"suite": int, "client_app": [hex], "server_app": [hex],
#               "finished": [bool client, bool server], "master": hex}
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding


def prf(secret, label, seed, n):
    out, a = b"", label + seed
    a = hmac.new(secret, a, hashlib.sha256).digest()
    while len(out) < n:
        out += hmac.new(secret, a + label + seed, hashlib.sha256).digest()
        a = hmac.new(secret, a, hashlib.sha256).digest()
    return out[:n]


def records(datagram):
    while len(datagram) >= 13:
        n = int.from_bytes(datagram[11:13], "big")
        yield datagram[:13], datagram[13:13 + n]
        datagram = datagram[13 + n:]


def messages(body):
    while len(body) >= 12:
        flen = int.from_bytes(body[9:12], "big")
        yield body[:12], body[12:12 + flen]
        body = body[12 + flen:]


def main():
    req = json.load(sys.stdin)
    sides = {k: [bytes.fromhex(d) for d in req[k]] for k in ("client", "server")}
    # Reassemble the epoch-0 handshake messages of each side by message_seq.
    hs = {"client": {}, "server": {}}
    for side, grams in sides.items():
        for g in grams:
            for h, body in records(g):
                if h[0] != 22 or h[3:5] != b"\0\0":
                    continue
                for mh, frag in messages(body):
                    if mh[0] == 3:
                        continue
                    seq = int.from_bytes(mh[4:6], "big")
                    length = int.from_bytes(mh[1:4], "big")
                    off = int.from_bytes(mh[6:9], "big")
                    m = hs[side].setdefault(seq, [mh[0], bytearray(length)])
                    m[1][off:off + len(frag)] = frag
    ch_seq, ch = [(s, m) for s, m in sorted(hs["client"].items()) if m[0] == 1][-1]
    sh = [m for s, m in sorted(hs["server"].items()) if m[0] == 2][0]
    client_random = bytes(ch[1][2:34])
    server_random = bytes(sh[1][2:34])
    sid_len = sh[1][34]
    suite = int.from_bytes(sh[1][35 + sid_len:37 + sid_len], "big")
    cke = [m for m in hs["client"].values() if m[0] == 16][0][1]
    if suite in (0xC0A4, 0xC0A8):
        psk = bytes.fromhex(req["psk"])
        n = len(psk).to_bytes(2, "big")
        premaster = n + bytes(len(psk)) + n + psk
    else:
        key = serialization.load_der_private_key(bytes.fromhex(req["rsa_priv"]), None)
        premaster = key.decrypt(bytes(cke), padding.PKCS1v15())
    master = prf(premaster, b"master secret", client_random + server_random, 48)
    kb = prf(master, b"key expansion", server_random + client_random, 40)
    keys = {"client": (kb[0:16], kb[32:36]), "server": (kb[16:32], kb[36:40])}
    tag = 8 if suite in (0xC0A0, 0xC0A8) else 16

    out = {"suite": suite, "client_app": [], "server_app": [], "finished": [False, False],
           "master": master.hex()}
    finished = {}
    for side, grams in sides.items():
        k, salt = keys[side]
        aead = AESCCM(k, tag_length=tag)
        for g in grams:
            for h, body in records(g):
                if h[3:5] == b"\0\0":
                    continue
                nonce = salt + body[:8]
                if body[:8] != h[3:11]:
                    raise SystemExit("explicit nonce differs from the header")
                plain_len = len(body) - 8 - tag
                aad = h[3:11] + h[0:3] + plain_len.to_bytes(2, "big")
                plain = aead.decrypt(nonce, body[8:], aad)
                if h[0] == 23:
                    out[side + "_app"].append(plain.hex())
                elif h[0] == 22:
                    finished[side] = plain
    # Finished: PRF(master, label, SHA-256(handshake messages))[0..11].
    def frame(seq, t, body):
        body = bytes(body)
        return bytes([t]) + len(body).to_bytes(3, "big") + seq.to_bytes(2, "big") + \
            b"\0\0\0" + len(body).to_bytes(3, "big") + body

    hashed = frame(ch_seq, 1, ch[1])
    for seq, (t, body) in sorted(hs["server"].items()):
        if t in (2, 11, 14):
            hashed += frame(seq, t, body)
    for seq, (t, body) in sorted(hs["client"].items()):
        if t == 16:
            hashed += frame(seq, t, body)
    cf = finished.get("client")
    if cf:
        want = prf(master, b"client finished", hashlib.sha256(hashed).digest(), 12)
        out["finished"][0] = cf[12:] == want
        hashed += cf
        sf = finished.get("server")
        if sf:
            want = prf(master, b"server finished", hashlib.sha256(hashed).digest(), 12)
            out["finished"][1] = sf[12:] == want
    json.dump(out, sys.stdout)


main()
