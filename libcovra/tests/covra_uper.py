#!/usr/bin/python3
"""An independent unaligned-PER writer for the controller protocol module.

Written from the module's text (X.691, UNALIGNED variant), it shares nothing
with asn1c.  Each sample value is written twice: as the UPER octets and as
asn1c's canonical XER text (which the test parses with the generated
decoder, so that both sides agree on what each field is).

  covra_uper.py samples     name hex xml, one line per sample message
  covra_uper.py largest     name hex, the largest datagram (<= 4096 octets)
                            of every message that carries a table
"""
import sys

MAX_DATAGRAM = 4096


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def octets(self, data):
        for b in data:
            self.put(b, 8)

    def length(self, n):
        if n < 128:
            self.put(n, 8)
        elif n < 16384:
            self.put(0x8000 | n, 16)
        else:
            raise ValueError("fragmented lengths are not needed here")

    def tobytes(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def nbits(count):
    """Bits for a constrained whole number with `count` values."""
    return (count - 1).bit_length() if count > 1 else 0


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Int:
    def __init__(self, lo=None, hi=None):
        self.lo, self.hi = lo, hi

    def uper(self, w, v):
        if self.lo is None:
            n = 1
            while not -(1 << (8 * n - 1)) <= v < (1 << (8 * n - 1)):
                n += 1
            w.length(n)
            w.octets((v & ((1 << (8 * n)) - 1)).to_bytes(n, "big"))
        else:
            assert self.lo <= v <= self.hi, (v, self.lo, self.hi)
            w.put(v - self.lo, nbits(self.hi - self.lo + 1))

    def xer(self, v):
        return str(v)


class Bool:
    def uper(self, w, v):
        w.put(1 if v else 0, 1)

    def xer(self, v):
        return "<true/>" if v else "<false/>"


class Enum:
    def __init__(self, **values):
        self.values = {k.replace("_", "-"): n for k, n in values.items()}
        self.order = sorted(self.values.values())

    def uper(self, w, v):
        w.put(self.order.index(self.values[v]), nbits(len(self.order)))

    def xer(self, v):
        return "<%s/>" % v


class Octets:
    def __init__(self, lo=None, hi=None):
        self.lo, self.hi = lo, hi

    def uper(self, w, v):
        if self.lo is None:
            w.length(len(v))
        else:
            assert self.lo <= len(v) <= self.hi
            w.put(len(v) - self.lo, nbits(self.hi - self.lo + 1))
        w.octets(v)

    def xer(self, v):
        return "".join("%02X" % b for b in v)


class BitString:
    def uper(self, w, v):
        w.length(len(v))
        for c in v:
            w.put(int(c), 1)

    def xer(self, v):
        return v


class Alpha2:
    def uper(self, w, v):
        assert len(v) == 2 and v.isupper()
        for c in v:
            w.put(ord(c) - 65, 5)

    def xer(self, v):
        return v


class IA5:
    def uper(self, w, v):
        w.length(len(v))
        for c in v:
            w.put(ord(c), 7)

    def xer(self, v):
        return esc(v)


class UTF8:
    def uper(self, w, v):
        data = v.encode()
        w.length(len(data))
        w.octets(data)

    def xer(self, v):
        return esc(v)


class Seq:
    def __init__(self, *members, ext=True):
        # (name, type, presence) with presence "", "opt" or ("default", value)
        self.members = [m if len(m) == 3 else (m[0], m[1], "") for m in members]
        self.ext = ext

    def uper(self, w, v):
        if self.ext:
            w.put(0, 1)
        for name, t, presence in self.members:
            if presence == "opt":
                w.put(1 if name in v else 0, 1)
            elif presence:
                w.put(1 if name in v and v[name] != presence[1] else 0, 1)
        for name, t, presence in self.members:
            if name not in v or (presence and presence != "opt" and v[name] == presence[1]):
                assert presence, name
                continue
            typ(t).uper(w, v[name])

    def xer(self, v):
        out = []
        for name, t, presence in self.members:
            if name not in v and presence and presence != "opt":
                v = dict(v, **{name: presence[1]})  # the decoder fills defaults in
            if name in v:
                out.append("<%s>%s</%s>" % (name, typ(t).xer(v[name]), name))
        return "".join(out)


class Choice:
    def __init__(self, *alts, ext=True):
        self.alts = alts
        self.ext = ext

    def uper(self, w, v):
        name, value = v
        index = [a[0] for a in self.alts].index(name)
        if self.ext:
            w.put(0, 1)
        w.put(index, nbits(len(self.alts)))
        typ(dict(self.alts)[name]).uper(w, value)

    def xer(self, v):
        name, value = v
        return "<%s>%s</%s>" % (name, typ(dict(self.alts)[name]).xer(value), name)


class SeqOf:
    def __init__(self, elem, lo=None, hi=None, tag=None):
        self.elem, self.lo, self.hi = elem, lo, hi
        self.tag = tag or elem

    def uper(self, w, v):
        if self.lo is None:
            w.length(len(v))
        else:
            assert self.lo <= len(v) <= self.hi
            w.put(len(v) - self.lo, nbits(self.hi - self.lo + 1))
        for e in v:
            typ(self.elem).uper(w, e)

    def xer(self, v):
        t = typ(self.elem)
        if isinstance(t, Enum):
            return "".join(t.xer(e) for e in v)
        return "".join("<%s>%s</%s>" % (self.tag, t.xer(e), self.tag) for e in v)


def typ(t):
    return TYPES[t] if isinstance(t, str) else t


U8, U16, U32 = Int(0, 255), Int(0, 65535), Int(0, 4294967295)
I8 = Int(-128, 127)
MAC, UUID = Octets(6, 6), Octets(16, 16)

TYPES = {
    "StatusCode": Enum(success=0, echo=1, failure=2, busy=3, missing=4, expired=5),
    "Environment": Enum(auto=0, any=1, indoor=2, outdoor=3),
    "ActionCode": Enum(firmware_upgrade=0, system_reboot=1, factory_default=2),
    "FrequencyBand": Enum(band_tv_white_spaces=0, band_900_mhz=1, band_2_4_ghz=2,
                          band_3_6_ghz=3, band_5_ghz=4, band_60_ghz=5),
    "ChannelTuning": Enum(auto=0, adaptive=1),
    "ChannelWidth": Enum(auto=0, bw_20_mhz=1, bw_40_mhz=2, bw_80_mhz=3, bw_160_mhz=4),
    "PowerControl": Enum(auto=0, adaptive=1),
    "BandSteering": Enum(none=0, priority_based=1, load_balance=2),
    "FlowEvent": Enum(start=0, stop=1, update=2),
    "FlowReason": Enum(none=0, client_request=1, network_request=2, client_timeout=3,
                       network_timeout=4, auth_failure=5),
    "Visibility": Enum(hidden=1, unicast=2, broadcast=3),
}
T = TYPES
T["PortAddress"] = Seq(
    ("inet", Choice(("ip", Octets(4, 4)), ("ipv6", Octets(16, 16)), ext=False)),
    ("port", Int(1, 65535)), ext=False)
T["Port"] = Seq(("address", "PortAddress"), ("load", U16))
T["ChannelPolicy"] = Seq(("channelTable", SeqOf(U16, tag="Unsigned16")),
                         ("channelTuning", "ChannelTuning"), ("channelWidth", "ChannelWidth"))
T["PowerPolicy"] = Seq(("powerLimit", Int(), "opt"), ("powerControl", "PowerControl"))
T["FrequencyBandTable"] = SeqOf("FrequencyBand", 1, 6)
T["ClientPolicy"] = Seq(("bandSteering", "BandSteering"),
                        ("preferredBands", "FrequencyBandTable", "opt"),
                        ("minSignalLevel", I8, "opt"))
T["Service"] = Seq(("serviceId", UUID), ("visibility", "Visibility"), ("timeout", Int(1, 4294967295)),
                   ("clientPolicy", "ClientPolicy"), ("essTemplate", Octets()),
                   ("bssIndices", BitString()))
T["MacGroup"] = Seq(("base", MAC), ("mask", MAC))
T["Selector"] = Choice(("clientGroup", "MacGroup"), ("serviceName", Octets(0, 32)),
                       ("serviceId", UUID))
T["Index"] = Seq(("primary", "Selector"), ("trigger", "Selector", "opt"), ("lifetime", U32))
T["Binding"] = Seq(("indexTable", SeqOf("Index")), ("service", "Service", "opt"))
T["SignalStatistics"] = Seq(("minimum", I8), ("maximum", I8), ("average", I8), ext=False)
T["RateStatistics"] = Seq(("minimum", U32), ("maximum", U32), ("average", U32), ext=False)
T["Unsigned64"] = Seq(("high", U32), ("low", U32), ext=False)

BODIES = [
    ("status", Seq(("statusCode", "StatusCode"))),
    ("deviceRegister", Seq(("deviceId", MAC), ("sessionId", U32), ("firmwareId", UTF8()),
                           ("modelName", UTF8()), ("resetCount", U32),
                           ("reservedText", IA5(), "opt"), ("environment", "Environment"))),
    ("deviceAccept", Seq(("controlPort", "PortAddress"), ("epochId", U32),
                         ("environment", "Environment"), ("countryId", Alpha2(), "opt"),
                         ("keepalive", Int(1, 4294967295), "opt"), ("firmwareUrl", UTF8(), "opt"),
                         ("firmwareId", UTF8(), "opt"), ("loginKey", IA5(), "opt"))),
    ("deviceConfigure", Seq(("deviceId", MAC), ("epochId", U32), ("environment", "Environment"),
                            ("countryId", Alpha2(), "opt"), ("keepalive", U32, "opt"),
                            ("firmwareUrl", UTF8(), "opt"), ("firmwareId", UTF8(), "opt"),
                            ("loginKey", IA5(), "opt"))),
    ("deviceUnregister", Seq(("deviceId", MAC), ("sessionId", U32))),
    ("deviceAction", Seq(("deviceId", MAC), ("actionCode", "ActionCode"))),
    ("radioRegister", Seq(("radioId", MAC), ("sessionId", U32), ("deviceId", MAC),
                          ("versionId", UTF8()), ("driverName", UTF8()),
                          ("supportedModes", BitString()), ("supportedBands", "FrequencyBandTable"),
                          ("frequencyBand", "FrequencyBand"), ("bssCount", Int(1, 255)),
                          ("phyTemplate", Octets()))),
]
RADIO_POLICY = [("epochId", U32), ("informInterval", Int(1, 4294967295), "opt"),
                ("flowLimit", Int(1, 65535), "opt"), ("frequencyBand", "FrequencyBand", "opt"),
                ("channelPolicy", "ChannelPolicy"), ("powerPolicy", "PowerPolicy"),
                ("enabledModes", BitString()), ("requiredModes", BitString())]
BODIES += [
    ("radioAccept", Seq(("controlPort", "PortAddress"), *RADIO_POLICY)),
    ("radioConfigure", Seq(("radioId", MAC), *RADIO_POLICY)),
    ("radioUnregister", Seq(("radioId", MAC), ("sessionId", U32))),
    ("radioInform", Seq(("radioId", MAC), ("sessionId", U32), ("cpuLoad", U16),
                        ("countryId", Alpha2(), "opt"), ("frequency", Int(1, 65535)),
                        ("channelWidth", "ChannelWidth"), ("powerLevel", Int()))),
    ("serviceRegister", Seq(("serviceId", UUID), ("sessionId", U32), ("deviceId", MAC),
                            ("versionId", UTF8()), ("essTemplate", Octets()))),
    ("serviceAccept", Seq(("controlPort", "PortAddress"), ("epochId", U32),
                          ("informInterval", U32, "opt"))),
    ("serviceConfigure", Seq(("serviceId", UUID), ("epochId", U32), ("informInterval", U32, "opt"))),
    ("serviceUnregister", Seq(("serviceId", UUID), ("sessionId", U32))),
    ("serviceInform", Seq(("serviceId", UUID), ("sessionId", U32),
                          ("portTable", SeqOf("Port")))),
    ("bindingNotify", Seq(("serviceId", UUID), ("sessionId", U32), ("clientId", MAC),
                          ("clientName", UTF8(), "opt"), ("radioId", MAC, "opt"),
                          ("frequencyBand", "FrequencyBand"))),
    ("bindingRequest", Seq(("radioId", MAC), ("sessionId", U32), ("clientId", MAC),
                           ("signalLevel", I8), ("requestDelay", U32, ("default", 0)),
                           ("serviceName", Octets(0, 32), "opt"))),
    ("bindingInstall", Seq(("radioId", MAC), ("bindingTable", SeqOf("Binding")))),
    ("bindingRemove", Seq(("radioId", MAC), ("primary", "Selector", "opt"))),
    ("flowRequest", Seq(("radioId", MAC), ("bssId", MAC), ("clientId", MAC), ("serviceId", UUID),
                        ("sessionId", U32), ("portTable", SeqOf("PortAddress")))),
    ("flowInstall", Seq(("radioId", MAC), ("bssId", MAC), ("clientId", MAC), ("serviceId", UUID),
                        ("sessionId", U32), ("sessionKey", Octets(32, 32)),
                        ("dataPort", "PortAddress"), ("timeout", Int(1, 65535)),
                        ("keepalive", Int(1, 65535)), ("frequencyBand", "FrequencyBand"))),
    ("flowRemove", Seq(("bssId", MAC), ("clientId", MAC), ("sessionId", U32))),
]
FLOW_HEAD = [("radioId", MAC), ("bssId", MAC), ("clientId", MAC), ("sessionId", U32),
             ("linkId", Int(1, 4294967295)), ("serviceId", UUID), ("flowEvent", "FlowEvent"),
             ("flowReason", "FlowReason", ("default", "none")), ("duration", U32),
             ("packetsDown", U32)]
BODIES += [
    ("flowRadioInform", Seq(*FLOW_HEAD, ("droppedDown", U32), ("packetsUp", U32),
                            ("octetsDown", "Unsigned64"), ("octetsUp", "Unsigned64"),
                            ("recvSignal", "SignalStatistics"), ("recvRate", "RateStatistics"),
                            ("sendRate", "RateStatistics"), ("throughput", "RateStatistics"))),
    ("flowServiceInform", Seq(*FLOW_HEAD, ("packetsUp", U32), ("droppedUp", U32),
                              ("octetsDown", "Unsigned64"), ("octetsUp", "Unsigned64"),
                              ("authCached", Bool()), ("authMethod", Octets(4, 4)),
                              ("cipherSuite", Octets(4, 4)))),
    ("flowInformAccept", Seq(("informInterval", Int(1, 4294967295), "opt"))),
]
CANNED = Seq(("server", "PortAddress"), ("payload", Octets()))
BODIES += [("cannedRequest", CANNED), ("cannedResponse", CANNED)]
T["Covra-PDU"] = Choice(*BODIES)
MESSAGE = Seq(("version", Int()), ("request", Bool()), ("response", Bool()), ("identity", U32),
              ("pdu", "Covra-PDU"))


def message(kind, body, request=True, response=False, identity=0x12345678):
    return {"version": 0, "request": request, "response": response, "identity": identity,
            "pdu": (kind, body)}


def encode(value):
    w = Bits()
    MESSAGE.uper(w, value)
    return w.tobytes()


def xer(value):
    return "<Covra-Message>%s</Covra-Message>" % MESSAGE.xer(value)


MAC1, MAC2, MAC3 = bytes.fromhex("001122334455"), bytes.fromhex("02aabbccddee"), bytes(6)
UUID1 = bytes.fromhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0")
PORT4 = {"inet": ("ip", bytes([192, 0, 2, 7])), "port": 4000}
PORT6 = {"inet": ("ipv6", bytes.fromhex("20010db8000000000000000000000001")), "port": 65535}
U64 = {"high": 1, "low": 0xffffffff}
SERVICE = {"serviceId": UUID1, "visibility": "broadcast", "timeout": 300,
           "clientPolicy": {"bandSteering": "load-balance",
                            "preferredBands": ["band-5-ghz", "band-2-4-ghz"],
                            "minSignalLevel": -75},
           "essTemplate": bytes([0, 4]) + b"home", "bssIndices": "1010000001"}
POLICY = {"epochId": 7, "informInterval": 60, "flowLimit": 128, "frequencyBand": "band-5-ghz",
          "channelPolicy": {"channelTable": [36, 40, 44, 48, 149], "channelTuning": "adaptive",
                            "channelWidth": "bw-80-mhz"},
          "powerPolicy": {"powerLimit": -300, "powerControl": "adaptive"},
          "enabledModes": "111111", "requiredModes": "000011"}
FLOW = {"radioId": MAC1, "bssId": MAC2, "clientId": MAC3, "sessionId": 99, "linkId": 1,
        "serviceId": UUID1, "flowEvent": "update", "flowReason": "auth-failure",
        "duration": 3600, "packetsDown": 5, "packetsUp": 6, "octetsDown": U64,
        "octetsUp": {"high": 0, "low": 1500}}

SAMPLES = [
    ("status-echo", message("status", {"statusCode": "echo"})),
    ("status-success", message("status", {"statusCode": "success"}, False, True)),
    ("deviceRegister", message("deviceRegister", {
        "deviceId": MAC1, "sessionId": 0xfffffffe, "firmwareId": "1.2.3",
        "modelName": "Z\u00e9lm AP \u2713", "resetCount": 3, "environment": "outdoor"})),
    ("deviceRegister-reserved", message("deviceRegister", {
        "deviceId": MAC1, "sessionId": 1, "firmwareId": "", "modelName": "m", "resetCount": 0,
        "reservedText": "kept <&>", "environment": "auto"})),
    ("deviceAccept", message("deviceAccept", {
        "controlPort": PORT6, "epochId": 2, "environment": "indoor", "countryId": "US",
        "keepalive": 30, "firmwareUrl": "http://fw.example/x", "firmwareId": "2.0",
        "loginKey": "secret"}, False, True)),
    ("deviceAccept-bare", message("deviceAccept", {
        "controlPort": PORT4, "epochId": 0, "environment": "any"}, False, True)),
    ("deviceConfigure", message("deviceConfigure", {
        "deviceId": MAC1, "epochId": 3, "environment": "auto", "keepalive": 0})),
    ("deviceUnregister", message("deviceUnregister", {"deviceId": MAC2, "sessionId": 8})),
    ("deviceAction", message("deviceAction", {"deviceId": MAC2, "actionCode": "factory-default"})),
    ("radioRegister", message("radioRegister", {
        "radioId": MAC2, "sessionId": 5, "deviceId": MAC1, "versionId": "v1",
        "driverName": "fake80211", "supportedModes": "111111",
        "supportedBands": ["band-2-4-ghz", "band-5-ghz", "band-60-ghz"],
        "frequencyBand": "band-5-ghz", "bssCount": 255, "phyTemplate": bytes(range(40))})),
    ("radioAccept", message("radioAccept", dict(POLICY, controlPort=PORT4), False, True)),
    ("radioConfigure", message("radioConfigure", {
        "radioId": MAC2, "epochId": 8,
        "channelPolicy": {"channelTable": [], "channelTuning": "auto", "channelWidth": "auto"},
        "powerPolicy": {"powerControl": "auto"}, "enabledModes": "", "requiredModes": "1"})),
    ("radioUnregister", message("radioUnregister", {"radioId": MAC2, "sessionId": 9})),
    ("radioInform", message("radioInform", {
        "radioId": MAC2, "sessionId": 9, "cpuLoad": 512, "countryId": "DE", "frequency": 5180,
        "channelWidth": "bw-40-mhz", "powerLevel": 2000})),
    ("serviceRegister", message("serviceRegister", {
        "serviceId": UUID1, "sessionId": 10, "deviceId": MAC1, "versionId": "s1",
        "essTemplate": bytes(200)})),
    ("serviceAccept", message("serviceAccept", {
        "controlPort": PORT4, "epochId": 11, "informInterval": 0}, False, True)),
    ("serviceConfigure", message("serviceConfigure", {"serviceId": UUID1, "epochId": 12})),
    ("serviceUnregister", message("serviceUnregister", {"serviceId": UUID1, "sessionId": 13})),
    ("serviceInform", message("serviceInform", {
        "serviceId": UUID1, "sessionId": 14,
        "portTable": [{"address": PORT4, "load": 10}, {"address": PORT6, "load": 65535}]})),
    ("bindingNotify", message("bindingNotify", {
        "serviceId": UUID1, "sessionId": 15, "clientId": MAC3, "clientName": "phone",
        "radioId": MAC2, "frequencyBand": "band-2-4-ghz"})),
    ("bindingRequest", message("bindingRequest", {
        "radioId": MAC2, "sessionId": 16, "clientId": MAC3, "signalLevel": -128,
        "requestDelay": 250, "serviceName": b"x" * 32})),
    ("bindingRequest-default", message("bindingRequest", {
        "radioId": MAC2, "sessionId": 16, "clientId": MAC3, "signalLevel": 127})),
    ("bindingInstall", message("bindingInstall", {"radioId": MAC2, "bindingTable": [
        {"indexTable": [
            {"primary": ("clientGroup", {"base": bytes.fromhex("001122000000"),
                                         "mask": bytes.fromhex("ffffff000000")}),
             "trigger": ("serviceName", b"home"), "lifetime": 600},
            {"primary": ("serviceId", UUID1), "lifetime": 0}],
         "service": SERVICE},
        {"indexTable": []}]}, True, True)),
    ("bindingRemove", message("bindingRemove", {"radioId": MAC2,
                                                "primary": ("serviceName", b"")})),
    ("flowRequest", message("flowRequest", {
        "radioId": MAC2, "bssId": MAC1, "clientId": MAC3, "serviceId": UUID1, "sessionId": 17,
        "portTable": [PORT4, PORT6]})),
    ("flowInstall", message("flowInstall", {
        "radioId": MAC2, "bssId": MAC1, "clientId": MAC3, "serviceId": UUID1, "sessionId": 18,
        "sessionKey": bytes(range(32)), "dataPort": PORT6, "timeout": 1, "keepalive": 65535,
        "frequencyBand": "band-60-ghz"}, False, True)),
    ("flowRemove", message("flowRemove", {"bssId": MAC1, "clientId": MAC3, "sessionId": 19})),
    ("flowRadioInform", message("flowRadioInform", dict(
        FLOW, droppedDown=7,
        recvSignal={"minimum": -90, "maximum": -30, "average": -61},
        recvRate={"minimum": 1000000, "maximum": 54000000, "average": 24000000},
        sendRate={"minimum": 0, "maximum": 4294967295, "average": 7},
        throughput={"minimum": 1, "maximum": 2, "average": 3}))),
    ("flowServiceInform", message("flowServiceInform", dict(
        FLOW, flowReason="none", droppedUp=8, authCached=True,
        authMethod=bytes.fromhex("000fac02"), cipherSuite=bytes.fromhex("000fac04")))),
    ("flowInformAccept", message("flowInformAccept", {"informInterval": 4294967295},
                                 False, True)),
    ("flowInformAccept-empty", message("flowInformAccept", {}, True, True)),
    ("cannedRequest", message("cannedRequest", {"server": PORT4, "payload": b"\x00\xff"})),
    ("cannedResponse", message("cannedResponse", {"server": PORT6, "payload": b""},
                               False, True)),
]


def largest(kind, make):
    """The value with the most elements whose encoding fits MAX_DATAGRAM."""
    lo, hi = 0, MAX_DATAGRAM * 8
    while lo < hi:
        mid = (lo + hi + 1) // 2
        try:
            fits = len(encode(make(mid))) <= MAX_DATAGRAM
        except ValueError:  # a count that needs a fragmented length
            fits = False
        if fits:
            lo = mid
        else:
            hi = mid - 1
    return kind, encode(make(lo))


def largest_samples():
    empty_index = {"primary": ("serviceName", b""), "lifetime": 0}
    yield largest("bindingInstall-empty-bindings", lambda n: message(
        "bindingInstall", {"radioId": MAC1, "bindingTable": [{"indexTable": []}] * n}))
    yield largest("bindingInstall-indexes", lambda n: message(
        "bindingInstall", {"radioId": MAC1, "bindingTable": [{"indexTable": [empty_index] * n}]}))
    yield largest("bindingInstall-services", lambda n: message("bindingInstall", {
        "radioId": MAC1, "bindingTable": [{"indexTable": [], "service": dict(
            SERVICE, clientPolicy={"bandSteering": "none"}, essTemplate=b"",
            bssIndices="")}] * n}))
    yield largest("radioAccept-channels", lambda n: message("radioAccept", dict(
        POLICY, controlPort=PORT4,
        channelPolicy={"channelTable": [1] * n, "channelTuning": "auto",
                       "channelWidth": "auto"}), False, True))
    yield largest("radioConfigure-channels", lambda n: message("radioConfigure", {
        "radioId": MAC2, "epochId": 8,
        "channelPolicy": {"channelTable": [0] * n, "channelTuning": "auto",
                          "channelWidth": "auto"},
        "powerPolicy": {"powerControl": "auto"}, "enabledModes": "", "requiredModes": ""}))
    yield largest("serviceInform-ports", lambda n: message("serviceInform", {
        "serviceId": UUID1, "sessionId": 1, "portTable": [{"address": PORT4, "load": 0}] * n}))
    yield largest("flowRequest-ports", lambda n: message("flowRequest", {
        "radioId": MAC2, "bssId": MAC1, "clientId": MAC3, "serviceId": UUID1, "sessionId": 1,
        "portTable": [PORT4] * n}))
    yield ("radioRegister-bands", encode(message("radioRegister", {
        "radioId": MAC2, "sessionId": 5, "deviceId": MAC1, "versionId": "", "driverName": "",
        "supportedModes": "", "supportedBands": ["band-tv-white-spaces"] * 6,
        "frequencyBand": "band-5-ghz", "bssCount": 1,
        "phyTemplate": bytes(MAX_DATAGRAM - 60)})))


def main():
    if sys.argv[1:] == ["samples"]:
        for name, value in SAMPLES:
            print(name, encode(value).hex(), xer(value))
    elif sys.argv[1:] == ["largest"]:
        for name, data in largest_samples():
            assert len(data) <= MAX_DATAGRAM, name
            print(name, data.hex())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
