#!/usr/bin/python3
# Makes the station frames of dot11_lmac_test.cpp with scapy and prints them
# as the C++ hex table pasted there: BSSID 02:00:00:00:00:01, station
# 02:00:00:00:00:02, SSID "vevirare".
from scapy.all import (Dot11, Dot11Auth, Dot11AssoReq, Dot11ReassoReq, Dot11ProbeReq,
                       Dot11Deauth, Dot11Disas, Dot11Elt, Dot11QoS, LLC, SNAP, IP, UDP, Raw)

BSS, STA, DST = "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:99"


def mgmt(subtype, seq=1, addr1=BSS, fc=0):
    return Dot11(type=0, subtype=subtype, addr1=addr1, addr2=STA, addr3=BSS, SC=seq << 4,
                 FCfield=fc)


def elt(id, info):
    return Dot11Elt(ID=id, info=bytes(info))


ssid = elt(0, b"vevirare")
rates = elt(1, [0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24])
ext_rates = elt(50, [0x30, 0x48, 0x60, 0x6c])
# HT Capabilities: LDPC, 40 MHz, SGI 20/40, Rx STBC 1; 2 streams (MCS 0-15).
ht_cap = elt(45, bytes([0x6f, 0x01, 0x17]) + bytes([0xff, 0xff] + [0] * 14) + bytes(7))
# VHT Capabilities: max MPDU 11454, SGI 80; Rx and Tx maps 2 streams MCS 0-9.
vht_cap = elt(191, bytes([0x62, 0x00, 0x80, 0x03, 0xfa, 0xff, 0, 0, 0xfa, 0xff, 0, 0]))
wmm_info = elt(221, bytes([0x00, 0x50, 0xf2, 0x02, 0x00, 0x01, 0x00]))
rsn_psk = elt(48, bytes([1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0,
                         0x00, 0x0f, 0xac, 2, 0, 0]))
rsn_ft = elt(48, bytes([1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0,
                        0x00, 0x0f, 0xac, 4, 0, 0]))
assoc = Dot11AssoReq(cap=0x0431, listen_interval=10)

frames = {
    "auth_open": mgmt(11) / Dot11Auth(algo=0, seqnum=1, status=0),
    "auth_open_again": mgmt(11, seq=2) / Dot11Auth(algo=0, seqnum=1, status=0),
    "auth_open_t3": mgmt(11) / Dot11Auth(algo=0, seqnum=3, status=0),
    "auth_shared": mgmt(11) / Dot11Auth(algo=1, seqnum=1, status=0),
    "auth_broadcast": mgmt(11, addr1="ff:ff:ff:ff:ff:ff") / Dot11Auth(algo=0, seqnum=1),
    "assoc_req": mgmt(0, seq=3) / assoc / ssid / rates / ext_rates / ht_cap / vht_cap / wmm_info,
    "assoc_req_legacy": mgmt(0, seq=3) / assoc / ssid / elt(1, [0x02, 0x04, 0x0b, 0x16, 0x6c]),
    "assoc_req_rsn_psk": mgmt(0, seq=3) / assoc / ssid / rates / ext_rates / rsn_psk,
    "assoc_req_rsn_ft": mgmt(0, seq=3) / assoc / ssid / rates / ext_rates / rsn_ft,
    "assoc_req_norates": mgmt(0, seq=3) / assoc / ssid,
    "assoc_req_noht": mgmt(0, seq=3) / assoc / ssid / rates / ext_rates,
    "assoc_req_novht": mgmt(0, seq=3) / assoc / ssid / rates / ext_rates / ht_cap,
    "reassoc_req": mgmt(2, seq=3) / Dot11ReassoReq(cap=0x0431, listen_interval=10,
                                                   current_AP=BSS) / ssid / rates / ext_rates,
    "probe_wildcard": mgmt(4, addr1="ff:ff:ff:ff:ff:ff") / Dot11ProbeReq() / elt(0, b"") / rates,
    "probe_ssid": mgmt(4) / Dot11ProbeReq() / ssid / rates,
    "probe_other": mgmt(4) / Dot11ProbeReq() / elt(0, b"elsewhere") / rates,
    "probe_nossid": mgmt(4) / Dot11ProbeReq() / rates,
    "data": Dot11(type=2, subtype=0, FCfield="to-DS", addr1=BSS, addr2=STA, addr3=DST, SC=0x50)
            / LLC() / SNAP() / IP(src="10.0.0.2", dst="10.0.0.9") / UDP(sport=5000, dport=5001)
            / Raw(b"x" * 64),
    "data_fromds": Dot11(type=2, subtype=0, FCfield="from-DS", addr1=BSS, addr2=STA, addr3=DST)
                   / LLC() / SNAP() / Raw(b"y" * 8),
    "nullfunc": Dot11(type=2, subtype=4, FCfield="to-DS+pw-mgt", addr1=BSS, addr2=STA, addr3=BSS),
    "action_sa_query": mgmt(13) / Raw(bytes([8, 0, 0x12, 0x34])),
    "action_block_ack": mgmt(13) / Raw(bytes([3, 0, 1, 0x02, 0x10, 0x00, 0x00, 0x10])),
    "deauth": mgmt(12) / Dot11Deauth(reason=3),
    "disassoc": mgmt(10) / Dot11Disas(reason=8),
    # Malformed: cut or overrunning frames.
    "short15": bytes(mgmt(11) / Dot11Auth(algo=0, seqnum=1))[:15],
    "action_noack_24": mgmt(14),
    "mgmt_order_24": mgmt(11, fc="order"),
    "ies_overrun": bytes(mgmt(0, seq=3) / assoc / ssid / rates)[:-3],
}

print("const std::map<std::string, std::string> frames = {")
for name, f in frames.items():
    print(f'    {{"{name}", "{bytes(f).hex()}"}},')
print("};")
