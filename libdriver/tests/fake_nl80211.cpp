#include "fake_nl80211.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace fake80211 {

namespace {

constexpr size_t HDR = 16; // netlink header
constexpr uint16_t NLA_F_NEST = 0x8000;

template <typename T> T load(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <typename T> void store(uint8_t *p, T v)
{
    memcpy(p, &v, sizeof(v));
}

// An attribute block under construction.
struct Msg {
    Bytes b;

    void put(uint16_t type, const void *data, size_t len)
    {
        uint16_t l = uint16_t(4 + len);
        size_t off = b.size();
        b.resize(off + ((l + 3u) & ~3u), 0);
        store(&b[off], l);
        store(&b[off + 2], type);
        if (len)
            memcpy(&b[off + 4], data, len);
    }
    void put(uint16_t type, const Bytes &data) { put(type, data.data(), data.size()); }
    template <typename T> void num(uint16_t type, T v) { put(type, &v, sizeof(v)); }
    void flag(uint16_t type) { put(type, nullptr, 0); }
    void str(uint16_t type, const std::string &s) { put(type, s.c_str(), s.size() + 1); }
    size_t start(uint16_t type)
    {
        size_t off = b.size();
        b.resize(off + 4, 0);
        store(&b[off + 2], type);
        return off;
    }
    void end(size_t off) { store(&b[off], uint16_t(b.size() - off)); }
};

Bytes message(uint16_t type, uint16_t flags, uint32_t seq, uint32_t port, const Bytes &body)
{
    Bytes m(HDR);
    store(&m[0], uint32_t(HDR + body.size()));
    store(&m[4], type);
    store(&m[6], flags);
    store(&m[8], seq);
    store(&m[12], port);
    m.insert(m.end(), body.begin(), body.end());
    m.resize((m.size() + 3) & ~size_t(3), 0);
    return m;
}

Bytes genl_body(uint8_t cmd, const Bytes &attrs)
{
    Bytes body = {cmd, 1, 0, 0};
    body.insert(body.end(), attrs.begin(), attrs.end());
    return body;
}

bool is_u8(const Attr *a)
{
    return a && a->data.size() == 1;
}
bool is_u16(const Attr *a)
{
    return a && a->data.size() == 2;
}
bool is_u32(const Attr *a)
{
    return a && a->data.size() == 4;
}

// Rewrites the sequence number of every message in a datagram.
void set_seq(Bytes &d, uint32_t seq)
{
    for (size_t off = 0; off + HDR <= d.size();) {
        uint32_t len = load<uint32_t>(&d[off]);
        store(&d[off + 8], seq);
        if (len < HDR)
            break;
        off += (len + 3) & ~3u;
    }
}

struct CipherInfo {
    uint32_t suite;
    size_t key_len;
    bool mgmt; // a BIP suite: management group keys 4 and 5
    bool seq;  // uses a receive sequence counter
};

constexpr CipherInfo ciphers[] = {
    {0x000fac01, 5, false, false},  {0x000fac05, 13, false, false}, {0x000fac02, 32, false, true},
    {0x000fac04, 16, false, true},  {0x000fac0a, 32, false, true},  {0x000fac08, 16, false, true},
    {0x000fac09, 32, false, true},  {0x000fac06, 16, true, true},   {0x000fac0b, 16, true, true},
    {0x000fac0c, 32, true, true},   {0x000fac0d, 32, true, true},
};

const CipherInfo *cipher_info(uint32_t suite)
{
    for (const auto &c : ciphers)
        if (c.suite == suite)
            return &c;
    return nullptr;
}

} // namespace

// Attributes.

uint8_t Attr::u8() const
{
    return data.size() >= 1 ? data[0] : 0;
}

uint16_t Attr::u16() const
{
    return data.size() >= 2 ? load<uint16_t>(data.data()) : 0;
}

uint32_t Attr::u32() const
{
    return data.size() >= 4 ? load<uint32_t>(data.data()) : 0;
}

uint64_t Attr::u64() const
{
    return data.size() >= 8 ? load<uint64_t>(data.data()) : 0;
}

std::string Attr::str() const
{
    auto end = std::find(data.begin(), data.end(), uint8_t(0));
    return std::string(data.begin(), end);
}

const std::vector<Attr> &Attr::nested() const
{
    if (!members_)
        members_ = parse_attrs(data);
    return *members_;
}

const Attr *Attr::find(uint16_t t) const
{
    for (const auto &m : nested())
        if (m.type == t)
            return &m;
    return nullptr;
}

std::vector<Attr> parse_attrs(const uint8_t *data, size_t len)
{
    std::vector<Attr> out;
    size_t off = 0;
    while (len - off >= 4) {
        uint16_t l = load<uint16_t>(data + off);
        uint16_t t = load<uint16_t>(data + off + 2);
        if (l < 4 || l > len - off)
            break;
        Attr a;
        a.type = t & 0x3fff;
        a.nested_flag = (t & NLA_F_NEST) != 0;
        a.data.assign(data + off + 4, data + off + l);
        out.push_back(std::move(a));
        off += std::min(size_t((l + 3u) & ~3u), len - off);
    }
    return out;
}

const Attr *Request::find(uint16_t t) const
{
    for (const auto &a : top)
        if (a.type == t)
            return &a;
    return nullptr;
}

// The kernel.

struct Kernel::Reply {
    int error = 0;
    std::string text;
    uint32_t offset = 0;
    bool dump = false;
    int dump_error = 0;
    uint16_t type = Kernel::FAMILY;
    struct Out {
        uint8_t cmd;
        Bytes attrs;
    };
    std::vector<Out> msgs;

    static Reply fail(int e, std::string text = "", uint32_t offset = 0)
    {
        Reply r;
        r.error = e;
        r.text = std::move(text);
        r.offset = offset;
        return r;
    }
};

Kernel::Kernel() = default;

Wiphy &Kernel::add_wiphy(Wiphy w)
{
    wiphys.push_back(std::move(w));
    return wiphys.back();
}

Interface &Kernel::add_interface(uint32_t ifindex, const std::string &name, uint32_t wiphy,
                                 uint32_t iftype)
{
    Interface i;
    i.ifindex = ifindex;
    i.name = name;
    i.wiphy = wiphy;
    i.iftype = iftype;
    i.addr = {0x02, 0x00, 0x00, uint8_t(wiphy), 0x00, uint8_t(ifindex)};
    interfaces.push_back(std::move(i));
    return interfaces.back();
}

Wiphy *Kernel::wiphy(uint32_t index)
{
    for (auto &w : wiphys)
        if (w.index == index)
            return &w;
    return nullptr;
}

Interface *Kernel::iface(uint32_t ifindex)
{
    for (auto &i : interfaces)
        if (i.ifindex == ifindex)
            return &i;
    return nullptr;
}

Station *Kernel::station(uint32_t ifindex, const Mac &addr)
{
    Interface *i = iface(ifindex);
    if (!i)
        return nullptr;
    auto it = i->stations.find(addr);
    return it == i->stations.end() ? nullptr : &it->second;
}

Key *Kernel::key(uint32_t ifindex, const std::optional<Mac> &addr, uint8_t idx)
{
    Interface *i = iface(ifindex);
    if (!i)
        return nullptr;
    for (auto &k : i->keys)
        if (k.idx == idx && k.addr == addr)
            return &k;
    return nullptr;
}

Wiphy Kernel::dual_band_wiphy(uint32_t index, const std::string &name)
{
    Wiphy w;
    w.index = index;
    w.name = name;
    w.max_ap_assoc_sta = 128;
    w.ap_uapsd = true;
    w.feature_flags = NL80211_FEATURE_SK_TX_STATUS | NL80211_FEATURE_STATIC_SMPS |
                      NL80211_FEATURE_DYNAMIC_SMPS | NL80211_FEATURE_AP_MODE_CHAN_WIDTH_CHANGE;
    w.rts_threshold = 2347;

    Band &b2 = w.bands[NL80211_BAND_2GHZ];
    for (int ch = 1; ch <= 14; ch++) {
        Channel c;
        c.freq = ch == 14 ? 2484 : 2407 + 5 * ch;
        c.max_power = 2000;
        c.disabled = ch == 14;
        b2.channels.push_back(c);
    }
    for (uint32_t r : {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540})
        b2.bitrates.push_back({r, r == 20 || r == 55 || r == 110});
    b2.ht = true;
    b2.ht_capa = 0x19ef;
    b2.ampdu_factor = 3;
    b2.ampdu_density = 6;
    b2.ht_mcs = {0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0};
    IftypeData he2;
    he2.iftypes = 1u << NL80211_IFTYPE_AP | 1u << NL80211_IFTYPE_STATION;
    he2.he_mac = {0x01, 0x78, 0xc8, 0x1a, 0x40, 0x00};
    he2.he_phy = {0x02, 0x70, 0x0e, 0x09, 0x00, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00};
    he2.he_mcs = {0xfa, 0xff, 0xfa, 0xff};
    b2.iftype_data.push_back(he2);

    Band &b5 = w.bands[NL80211_BAND_5GHZ];
    auto add5 = [&](int ch, uint32_t power, auto &&tweak) {
        Channel c;
        c.freq = 5000 + 5 * uint32_t(ch);
        c.max_power = power;
        tweak(c);
        b5.channels.push_back(c);
    };
    auto plain = [](Channel &) {};
    auto radar = [](Channel &c) {
        c.radar = true;
        c.no_ir = true;
        c.dfs_state = NL80211_DFS_USABLE;
        c.cac_time = 60000;
    };
    for (int ch = 36; ch <= 48; ch += 4)
        add5(ch, 2300, plain);
    for (int ch = 52; ch <= 64; ch += 4)
        add5(ch, 2300, radar);
    for (int ch = 100; ch <= 140; ch += 4)
        add5(ch, 3000, [&](Channel &c) {
            radar(c);
            c.disabled = ch >= 120 && ch <= 128;
        });
    for (int ch = 149; ch <= 161; ch += 4)
        add5(ch, 3000, plain);
    add5(165, 3000, [](Channel &c) { c.no_ir = true; });
    add5(169, 2300, [](Channel &c) { c.indoor = true; });
    for (uint32_t r : {60, 90, 120, 180, 240, 360, 480, 540})
        b5.bitrates.push_back({r, false});
    b5.ht = true;
    b5.ht_capa = 0x09ef;
    b5.ampdu_factor = 3;
    b5.ampdu_density = 5;
    b5.ht_mcs = b2.ht_mcs;
    b5.vht = true;
    b5.vht_capa = 0x339071b2;
    b5.vht_mcs = {0xfa, 0xff, 0, 0, 0xfa, 0xff, 0, 0};
    IftypeData he5 = he2;
    he5.he_phy[0] = 0x44;
    he5.he_ppe = {0x3b, 0x1c, 0xc7, 0x71};
    b5.iftype_data.push_back(he5);
    return w;
}

const Request *Kernel::last(uint8_t cmd) const
{
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if (it->type == FAMILY && it->cmd == cmd)
            return &*it;
    return nullptr;
}

size_t Kernel::count(uint8_t cmd) const
{
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [&](const Request &r) { return r.type == FAMILY && r.cmd == cmd; }));
}

std::optional<Fault> Kernel::take_fault(uint8_t cmd)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->cmd < 0 || it->cmd == cmd) {
            Fault f = std::move(*it);
            faults_.erase(it);
            return f;
        }
    }
    return std::nullopt;
}

void Kernel::send(Datagram &&d)
{
    if (sink_)
        sink_(std::move(d));
}

void Kernel::input(uint32_t port, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t off = 0; len - off >= HDR;) {
        uint32_t mlen = load<uint32_t>(p + off);
        if (mlen < HDR || mlen > len - off)
            break;
        Request r;
        r.port = port;
        r.type = load<uint16_t>(p + off + 4);
        r.flags = load<uint16_t>(p + off + 6);
        r.seq = load<uint32_t>(p + off + 8);
        r.raw.assign(p + off, p + off + mlen);
        if (r.type >= NLMSG_MIN_TYPE && mlen >= HDR + GENL_HDRLEN) {
            r.cmd = p[off + HDR];
            r.attrs.assign(p + off + HDR + GENL_HDRLEN, p + off + mlen);
            r.top = parse_attrs(r.attrs);
        }
        off += std::min(size_t((mlen + 3) & ~3u), len - off);
        requests.push_back(r);
        if (r.type < NLMSG_MIN_TYPE || !(r.flags & NLM_F_REQUEST))
            continue; // an acknowledgement of ours, or noise
        Reply reply;
        if (r.type == GENL_ID_CTRL)
            reply = handle_ctrl(r);
        else if (r.type == FAMILY)
            reply = handle(r);
        else
            reply = Reply::fail(ENOENT);
        respond(r, std::move(reply));
    }
}

Kernel::Reply Kernel::handle_ctrl(const Request &r)
{
    Reply reply;
    reply.type = GENL_ID_CTRL;
    if (r.cmd != CTRL_CMD_GETFAMILY)
        return Reply::fail(EOPNOTSUPP);
    const Attr *name = r.find(CTRL_ATTR_FAMILY_NAME);
    const Attr *id = r.find(CTRL_ATTR_FAMILY_ID);
    if (id && !is_u16(id))
        return Reply::fail(ERANGE, "Attribute failed policy validation", 20);
    bool ours = (name && name->str() == "nl80211" && name->data.size() == 8) ||
                (id && id->u16() == FAMILY);
    if (!ours)
        return Reply::fail(ENOENT);
    Msg m;
    m.str(CTRL_ATTR_FAMILY_NAME, "nl80211");
    m.num<uint16_t>(CTRL_ATTR_FAMILY_ID, FAMILY);
    m.num<uint32_t>(CTRL_ATTR_VERSION, 1);
    m.num<uint32_t>(CTRL_ATTR_HDRSIZE, 0);
    m.num<uint32_t>(CTRL_ATTR_MAXATTR, 325);
    size_t groups = m.start(CTRL_ATTR_MCAST_GROUPS);
    const std::pair<const char *, uint32_t> list[] = {{"config", GROUP_CONFIG},
                                                      {"scan", GROUP_SCAN},
                                                      {"regulatory", GROUP_REGULATORY},
                                                      {"mlme", GROUP_MLME},
                                                      {"vendor", GROUP_VENDOR}};
    uint16_t n = 1;
    for (const auto &[gname, gid] : list) {
        size_t g = m.start(n++);
        m.str(CTRL_ATTR_MCAST_GRP_NAME, gname);
        m.num<uint32_t>(CTRL_ATTR_MCAST_GRP_ID, gid);
        m.end(g);
    }
    m.end(groups);
    reply.msgs.push_back({CTRL_CMD_NEWFAMILY, m.b});
    return reply;
}

Kernel::Reply Kernel::handle(const Request &r)
{
    bool dump = (r.flags & NLM_F_DUMP) == NLM_F_DUMP;
    switch (r.cmd) {
    case NL80211_CMD_GET_PROTOCOL_FEATURES: {
        Reply reply;
        Msg m;
        m.num<uint32_t>(NL80211_ATTR_PROTOCOL_FEATURES, protocol_features);
        reply.msgs.push_back({NL80211_CMD_GET_PROTOCOL_FEATURES, m.b});
        return reply;
    }
    case NL80211_CMD_GET_WIPHY:
        return get_wiphy(r, dump);
    case NL80211_CMD_GET_INTERFACE:
        return get_interface(r, dump);
    case NL80211_CMD_SET_INTERFACE:
        return set_interface(r);
    case NL80211_CMD_SET_CHANNEL:
        return set_channel(r);
    case NL80211_CMD_SET_WIPHY:
        return set_wiphy(r);
    case NL80211_CMD_START_AP:
        return start_ap(r);
    case NL80211_CMD_SET_BEACON:
        return set_beacon(r);
    case NL80211_CMD_STOP_AP:
        return stop_ap(r);
    case NL80211_CMD_CHANNEL_SWITCH:
        return channel_switch(r);
    case NL80211_CMD_SET_BSS:
        return set_bss(r);
    case NL80211_CMD_NEW_STATION:
        return new_station(r);
    case NL80211_CMD_SET_STATION:
        return set_station(r);
    case NL80211_CMD_DEL_STATION:
        return del_station(r);
    case NL80211_CMD_GET_STATION:
        return get_station(r);
    case NL80211_CMD_NEW_KEY:
        return new_key(r);
    case NL80211_CMD_SET_KEY:
        return set_key(r);
    case NL80211_CMD_DEL_KEY:
        return del_key(r);
    case NL80211_CMD_GET_KEY:
        return get_key(r);
    case NL80211_CMD_GET_REG:
        return get_reg(r);
    case NL80211_CMD_REQ_SET_REG:
        return set_reg(r);
    default:
        return Reply::fail(EOPNOTSUPP);
    }
}

void Kernel::respond(const Request &r, Reply &&reply)
{
    std::optional<Fault> fault = take_fault(r.cmd);
    Fault::Kind kind = fault ? fault->kind : Fault::Error;
    if (fault && kind == Fault::Silence)
        return;
    if (fault && kind == Fault::Error)
        reply = Reply::fail(fault->error, fault->text, fault->offset);
    if (fault && kind == Fault::DumpError) {
        reply.dump_error = fault->error;
        reply.text = fault->text;
    }
    if (fault && kind == Fault::Replace) {
        uint8_t cmd = reply.msgs.empty() ? r.cmd : reply.msgs.front().cmd;
        reply.error = 0;
        reply.msgs = {{cmd, fault->attrs}};
    }

    uint32_t seq = r.seq;
    uint16_t flags = reply.dump ? NLM_F_MULTI : 0;
    if (fault && kind == Fault::AckRequest)
        flags |= NLM_F_ACK;
    if (fault && kind == Fault::Interrupted)
        flags |= NLM_F_DUMP_INTR;

    std::vector<Bytes> grams;
    if (reply.error) {
        // Like the kernel: the whole request echoed, then the extended ack.
        Msg tlv;
        if (!reply.text.empty())
            tlv.str(NLMSGERR_ATTR_MSG, reply.text);
        if (reply.offset)
            tlv.num<uint32_t>(NLMSGERR_ATTR_OFFS, reply.offset);
        Bytes body(4);
        store(&body[0], int32_t(-reply.error));
        body.insert(body.end(), r.raw.begin(), r.raw.end());
        body.resize((body.size() + 3) & ~size_t(3), 0);
        body.insert(body.end(), tlv.b.begin(), tlv.b.end());
        grams.push_back(message(NLMSG_ERROR, tlv.b.empty() ? 0 : NLM_F_ACK_TLVS, seq, r.port, body));
    } else if (reply.dump) {
        Bytes cur;
        size_t in_cur = 0;
        auto fits = [&](size_t n) {
            return cur.empty() || (cur.size() + n <= dump_datagram_size &&
                                   (messages_per_datagram == 0 || in_cur < messages_per_datagram));
        };
        for (const auto &o : reply.msgs) {
            Bytes m = message(reply.type, flags, seq, r.port, genl_body(o.cmd, o.attrs));
            if (!fits(m.size())) {
                grams.push_back(std::move(cur));
                cur.clear();
                in_cur = 0;
            }
            cur.insert(cur.end(), m.begin(), m.end());
            in_cur++;
        }
        Msg tlv;
        if (reply.dump_error && !reply.text.empty())
            tlv.str(NLMSGERR_ATTR_MSG, reply.text);
        Bytes body(4);
        store(&body[0], int32_t(-reply.dump_error));
        body.insert(body.end(), tlv.b.begin(), tlv.b.end());
        Bytes done = message(NLMSG_DONE, uint16_t(NLM_F_MULTI | (tlv.b.empty() ? 0 : NLM_F_ACK_TLVS)),
                             seq, r.port, body);
        if (!fits(done.size())) {
            grams.push_back(std::move(cur));
            cur.clear();
        }
        cur.insert(cur.end(), done.begin(), done.end());
        grams.push_back(std::move(cur));
    } else {
        for (const auto &o : reply.msgs)
            grams.push_back(message(reply.type, flags, seq, r.port, genl_body(o.cmd, o.attrs)));
        Bytes body(4, 0);
        body.insert(body.end(), r.raw.begin(), r.raw.begin() + HDR);
        grams.push_back(message(NLMSG_ERROR, NLM_F_CAPPED, seq, r.port, body));
        if (reply_with_ack) {
            Bytes all;
            for (const auto &g : grams)
                all.insert(all.end(), g.begin(), g.end());
            grams = {all};
        }
    }

    std::vector<Datagram> out;
    for (auto &g : grams) {
        Datagram d;
        d.dst_port = r.port;
        d.bytes = std::move(g);
        out.push_back(std::move(d));
    }
    Datagram &first = out.front();
    if (fault) {
        switch (kind) {
        case Fault::Overrun:
            first.bytes.insert(first.bytes.begin(), HDR, 0);
            store(&first.bytes[0], uint32_t(HDR));
            store(&first.bytes[4], uint16_t(NLMSG_OVERRUN));
            store(&first.bytes[8], seq);
            store(&first.bytes[12], r.port);
            break;
        case Fault::Truncated:
            first.msg_flags |= MSG_TRUNC;
            first.bytes.resize(std::min(first.bytes.size(), fault->count ? fault->count : HDR + 8));
            break;
        case Fault::CutMessage:
            first.bytes.resize(first.bytes.size() - 4);
            break;
        case Fault::Trailing:
            first.bytes.insert(first.bytes.end(), fault->count ? fault->count : 7, 0xab);
            break;
        case Fault::ZeroLength:
            first.bytes.insert(first.bytes.begin(), HDR, 0);
            store(&first.bytes[8], seq);
            break;
        case Fault::NewerSeq:
            set_seq(first.bytes, seq + 1);
            break;
        case Fault::ShortDatagram: {
            Datagram s;
            s.dst_port = r.port;
            s.bytes.assign(fault->count ? fault->count : 10, 0);
            out.insert(out.begin(), std::move(s));
            break;
        }
        case Fault::Stale: {
            Datagram s = first;
            set_seq(s.bytes, r.seq - 1);
            out.insert(out.begin(), std::move(s));
            break;
        }
        case Fault::ForeignPort: {
            Datagram s = first;
            s.src_port = 4242;
            out.insert(out.begin(), std::move(s));
            break;
        }
        default:
            break;
        }
    }
    for (auto &d : out)
        send(std::move(d));
}

// Wiphys.

namespace {

void put_wiphy_head(Msg &m, const Wiphy &w, uint32_t generation)
{
    m.num<uint32_t>(NL80211_ATTR_WIPHY, w.index);
    m.str(NL80211_ATTR_WIPHY_NAME, w.name);
    m.num<uint32_t>(NL80211_ATTR_GENERATION, generation);
}

void put_wiphy_basics(Msg &m, const Wiphy &w)
{
    m.num<uint8_t>(NL80211_ATTR_WIPHY_RETRY_SHORT, w.retry_short);
    m.num<uint8_t>(NL80211_ATTR_WIPHY_RETRY_LONG, w.retry_long);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_RTS_THRESHOLD, w.rts_threshold);
    m.num<uint8_t>(NL80211_ATTR_WIPHY_COVERAGE_CLASS, w.coverage_class);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX, w.avail_antenna_tx);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX, w.avail_antenna_rx);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_ANTENNA_TX, w.antenna_tx);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_ANTENNA_RX, w.antenna_rx);
}

void put_wiphy_features(Msg &m, const Wiphy &w)
{
    if (w.ap_uapsd)
        m.flag(NL80211_ATTR_SUPPORT_AP_UAPSD);
    m.num<uint32_t>(NL80211_ATTR_FEATURE_FLAGS, w.feature_flags);
    if (w.max_ap_assoc_sta)
        m.num<uint32_t>(NL80211_ATTR_MAX_AP_ASSOC_STA, w.max_ap_assoc_sta);
    if (w.support_5mhz)
        m.flag(NL80211_ATTR_SUPPORT_5_MHZ);
    if (w.support_10mhz)
        m.flag(NL80211_ATTR_SUPPORT_10_MHZ);
}

// HE data only in split dumps, like the kernel.
void put_band_info(Msg &m, const Band &b, bool large)
{
    if (b.ht) {
        m.put(NL80211_BAND_ATTR_HT_MCS_SET, b.ht_mcs.data(), b.ht_mcs.size());
        m.num<uint16_t>(NL80211_BAND_ATTR_HT_CAPA, b.ht_capa);
        m.num<uint8_t>(NL80211_BAND_ATTR_HT_AMPDU_FACTOR, b.ampdu_factor);
        m.num<uint8_t>(NL80211_BAND_ATTR_HT_AMPDU_DENSITY, b.ampdu_density);
    }
    if (b.vht) {
        m.put(NL80211_BAND_ATTR_VHT_MCS_SET, b.vht_mcs.data(), b.vht_mcs.size());
        m.num<uint32_t>(NL80211_BAND_ATTR_VHT_CAPA, b.vht_capa);
    }
    if (large && !b.iftype_data.empty()) {
        size_t list = m.start(NL80211_BAND_ATTR_IFTYPE_DATA);
        uint16_t n = 1;
        for (const auto &d : b.iftype_data) {
            size_t e = m.start(n++);
            size_t types = m.start(NL80211_BAND_IFTYPE_ATTR_IFTYPES);
            for (uint16_t t = 1; t <= 12; t++)
                if (d.iftypes & (1u << t))
                    m.flag(t);
            m.end(types);
            if (!d.he_mac.empty())
                m.put(NL80211_BAND_IFTYPE_ATTR_HE_CAP_MAC, d.he_mac);
            if (!d.he_phy.empty())
                m.put(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, d.he_phy);
            if (!d.he_mcs.empty())
                m.put(NL80211_BAND_IFTYPE_ATTR_HE_CAP_MCS_SET, d.he_mcs);
            if (!d.he_ppe.empty())
                m.put(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PPE, d.he_ppe);
            if (d.he_6ghz_capa)
                m.num<uint16_t>(NL80211_BAND_IFTYPE_ATTR_HE_6GHZ_CAPA, *d.he_6ghz_capa);
            m.end(e);
        }
        m.end(list);
    }
    size_t rates = m.start(NL80211_BAND_ATTR_RATES);
    for (size_t i = 0; i < b.bitrates.size(); i++) {
        size_t e = m.start(uint16_t(i));
        m.num<uint32_t>(NL80211_BITRATE_ATTR_RATE, b.bitrates[i].rate);
        if (b.bitrates[i].short_preamble)
            m.flag(NL80211_BITRATE_ATTR_2GHZ_SHORTPREAMBLE);
        m.end(e);
    }
    m.end(rates);
}

void put_channel(Msg &m, const Channel &c)
{
    m.num<uint32_t>(NL80211_FREQUENCY_ATTR_FREQ, c.freq);
    if (c.disabled)
        m.flag(NL80211_FREQUENCY_ATTR_DISABLED);
    if (c.no_ir) {
        m.flag(NL80211_FREQUENCY_ATTR_NO_IR);
        m.flag(4); // the old no-IBSS flag, still sent
    }
    if (c.radar) {
        m.flag(NL80211_FREQUENCY_ATTR_RADAR);
        if (c.dfs_state >= 0) {
            m.num<uint32_t>(NL80211_FREQUENCY_ATTR_DFS_STATE, uint32_t(c.dfs_state));
            m.num<uint32_t>(NL80211_FREQUENCY_ATTR_DFS_TIME, c.dfs_time);
            m.num<uint32_t>(NL80211_FREQUENCY_ATTR_DFS_CAC_TIME, c.cac_time);
        }
    }
    if (c.indoor)
        m.flag(NL80211_FREQUENCY_ATTR_INDOOR_ONLY);
    m.num<uint32_t>(NL80211_FREQUENCY_ATTR_MAX_TX_POWER, c.max_power);
}

const Channel *find_channel(const Wiphy &w, uint32_t freq)
{
    for (const auto &[n, b] : w.bands)
        for (const auto &c : b.channels)
            if (c.freq == freq)
                return &c;
    return nullptr;
}

} // namespace

Kernel::Reply Kernel::get_wiphy(const Request &r, bool dump)
{
    Reply reply;
    std::vector<const Wiphy *> list;
    const Attr *ifindex = r.find(NL80211_ATTR_IFINDEX);
    const Attr *windex = r.find(NL80211_ATTR_WIPHY);
    const Wiphy *only = nullptr;
    if (ifindex) {
        Interface *i = iface(ifindex->u32());
        only = i ? wiphy(i->wiphy) : nullptr;
    } else if (windex) {
        only = wiphy(windex->u32());
    }
    bool filtered = ifindex || windex;
    if (!dump) {
        if (!only)
            return Reply::fail(filtered ? ENODEV : EINVAL);
        list.push_back(only);
    } else if (filtered) {
        reply.dump = true;
        if (!only) {
            reply.dump_error = ENODEV; // the dump callback fails
            return reply;
        }
        list.push_back(only);
    } else {
        reply.dump = true;
        for (const auto &w : wiphys)
            list.push_back(&w);
    }

    bool split = dump && r.find(NL80211_ATTR_SPLIT_WIPHY_DUMP);
    for (const Wiphy *w : list) {
        if (!split) {
            Msg m;
            put_wiphy_head(m, *w, generation_);
            put_wiphy_basics(m, *w);
            size_t bands = m.start(NL80211_ATTR_WIPHY_BANDS);
            for (const auto &[n, b] : w->bands) {
                if (n > NL80211_BAND_5GHZ && !unsplit_all_bands)
                    continue;
                size_t band = m.start(uint16_t(n));
                put_band_info(m, b, false);
                size_t freqs = m.start(NL80211_BAND_ATTR_FREQS);
                for (size_t i = 0; i < b.channels.size(); i++) {
                    size_t c = m.start(uint16_t(i));
                    put_channel(m, b.channels[i]);
                    m.end(c);
                }
                m.end(freqs);
                m.end(band);
            }
            m.end(bands);
            put_wiphy_features(m, *w);
            reply.msgs.push_back({NL80211_CMD_NEW_WIPHY, m.b});
            continue;
        }
        // Split: basics, then each band's capabilities and each of its
        // channels in a message of its own, then the features.
        Msg m;
        put_wiphy_head(m, *w, generation_);
        put_wiphy_basics(m, *w);
        reply.msgs.push_back({NL80211_CMD_NEW_WIPHY, m.b});
        for (const auto &[n, b] : w->bands) {
            Msg info;
            put_wiphy_head(info, *w, generation_);
            size_t bands = info.start(NL80211_ATTR_WIPHY_BANDS);
            size_t band = info.start(uint16_t(n));
            put_band_info(info, b, true);
            info.end(band);
            info.end(bands);
            reply.msgs.push_back({NL80211_CMD_NEW_WIPHY, info.b});
            for (size_t i = 0; i < b.channels.size(); i++) {
                Msg ch;
                put_wiphy_head(ch, *w, generation_);
                size_t bands2 = ch.start(NL80211_ATTR_WIPHY_BANDS);
                size_t band2 = ch.start(uint16_t(n));
                size_t freqs = ch.start(NL80211_BAND_ATTR_FREQS);
                size_t c = ch.start(uint16_t(i));
                put_channel(ch, b.channels[i]);
                ch.end(c);
                ch.end(freqs);
                ch.end(band2);
                ch.end(bands2);
                reply.msgs.push_back({NL80211_CMD_NEW_WIPHY, ch.b});
            }
        }
        Msg f;
        put_wiphy_head(f, *w, generation_);
        put_wiphy_features(f, *w);
        reply.msgs.push_back({NL80211_CMD_NEW_WIPHY, f.b});
    }
    return reply;
}

// Interfaces.

namespace {

void put_chandef(Msg &m, const Chandef &c)
{
    m.num<uint32_t>(NL80211_ATTR_WIPHY_FREQ, c.freq);
    m.num<uint32_t>(NL80211_ATTR_CHANNEL_WIDTH, c.width);
    if (c.center_freq1)
        m.num<uint32_t>(NL80211_ATTR_CENTER_FREQ1, c.center_freq1);
    if (c.center_freq2)
        m.num<uint32_t>(NL80211_ATTR_CENTER_FREQ2, c.center_freq2);
}

Bytes interface_message(const Interface &i, uint32_t generation)
{
    Msg m;
    m.num<uint32_t>(NL80211_ATTR_IFINDEX, i.ifindex);
    m.str(NL80211_ATTR_IFNAME, i.name);
    m.num<uint32_t>(NL80211_ATTR_IFTYPE, i.iftype);
    m.num<uint32_t>(NL80211_ATTR_WIPHY, i.wiphy);
    m.num<uint64_t>(NL80211_ATTR_WDEV, uint64_t(i.wiphy) << 32 | i.ifindex);
    m.put(NL80211_ATTR_MAC, i.addr.data(), 6);
    m.num<uint32_t>(NL80211_ATTR_GENERATION, generation);
    if (i.chandef)
        put_chandef(m, *i.chandef);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_TX_POWER_LEVEL, uint32_t(i.tx_power));
    return m.b;
}

} // namespace

Kernel::Reply Kernel::get_interface(const Request &r, bool dump)
{
    Reply reply;
    if (!dump) {
        const Attr *a = r.find(NL80211_ATTR_IFINDEX);
        if (!is_u32(a))
            return Reply::fail(EINVAL);
        Interface *i = iface(a->u32());
        if (!i)
            return Reply::fail(ENODEV);
        reply.msgs.push_back({NL80211_CMD_NEW_INTERFACE, interface_message(*i, generation_)});
        return reply;
    }
    reply.dump = true;
    const Attr *w = r.find(NL80211_ATTR_WIPHY);
    for (const auto &i : interfaces)
        if (!w || i.wiphy == w->u32())
            reply.msgs.push_back({NL80211_CMD_NEW_INTERFACE, interface_message(i, generation_)});
    return reply;
}

// Finds the interface of the request; `err` says why there is none.
static Interface *request_iface(Kernel &k, const Request &r, int *err)
{
    const Attr *a = r.find(NL80211_ATTR_IFINDEX);
    if (!is_u32(a)) {
        *err = EINVAL;
        return nullptr;
    }
    Interface *i = k.iface(a->u32());
    if (!i)
        *err = ENODEV;
    return i;
}

// The channel of a request: it must exist on the radio and be enabled.
static int request_chandef(Kernel &k, const Request &r, const Interface &i, Chandef *out)
{
    const Attr *freq = r.find(NL80211_ATTR_WIPHY_FREQ);
    if (!is_u32(freq))
        return EINVAL;
    Chandef c;
    c.freq = freq->u32();
    c.width = 0; // no width: 20 MHz without HT
    if (const Attr *w = r.find(NL80211_ATTR_CHANNEL_WIDTH)) {
        if (!is_u32(w))
            return EINVAL;
        c.width = w->u32();
    }
    for (auto [type, field] : {std::pair{NL80211_ATTR_CENTER_FREQ1, &c.center_freq1},
                               std::pair{NL80211_ATTR_CENTER_FREQ2, &c.center_freq2}}) {
        if (const Attr *a = r.find(type)) {
            if (!is_u32(a))
                return EINVAL;
            *field = a->u32();
        }
    }
    const Wiphy *w = k.wiphy(i.wiphy);
    const Channel *ch = w ? find_channel(*w, c.freq) : nullptr;
    if (!ch || ch->disabled)
        return EINVAL;
    if (c.width >= 2 && c.width <= 5 && c.center_freq1 == 0)
        return EINVAL;
    *out = c;
    return 0;
}

Kernel::Reply Kernel::set_interface(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->set_iftype_error)
        return Reply::fail(i->set_iftype_error);
    const Attr *type = r.find(NL80211_ATTR_IFTYPE);
    if (type && (!is_u32(type) || type->u32() == 0 || type->u32() > 12))
        return Reply::fail(EINVAL);
    uint32_t iftype = type ? type->u32() : i->iftype;
    const Attr *flags = r.find(NL80211_ATTR_MNTR_FLAGS);
    if (flags && iftype != NL80211_IFTYPE_MONITOR)
        return Reply::fail(EINVAL);
    i->iftype = iftype;
    if (flags) {
        i->monitor_flags = 0;
        for (const auto &f : flags->nested())
            i->monitor_flags |= 1u << f.type;
    }
    if (iftype != NL80211_IFTYPE_AP)
        i->beaconing = false;
    return Reply();
}

Kernel::Reply Kernel::set_channel(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->set_channel_error)
        return Reply::fail(i->set_channel_error);
    Chandef c;
    if ((err = request_chandef(*this, r, *i, &c)) != 0)
        return Reply::fail(err);
    i->chandef = c;
    return Reply();
}

Kernel::Reply Kernel::set_wiphy(const Request &r)
{
    Interface *i = nullptr;
    Wiphy *w = nullptr;
    if (const Attr *a = r.find(NL80211_ATTR_IFINDEX)) {
        i = is_u32(a) ? iface(a->u32()) : nullptr;
        w = i ? wiphy(i->wiphy) : nullptr;
    } else if (const Attr *a = r.find(NL80211_ATTR_WIPHY)) {
        w = is_u32(a) ? wiphy(a->u32()) : nullptr;
    }
    if (!w)
        return Reply::fail(ENODEV);
    if (const Attr *txq = r.find(NL80211_ATTR_WIPHY_TXQ_PARAMS)) {
        if (!i || i->iftype != NL80211_IFTYPE_AP)
            return Reply::fail(EINVAL);
        if (!i->running)
            return Reply::fail(ENETDOWN);
        for (const auto &entry : txq->nested()) {
            const Attr *ac = entry.find(NL80211_TXQ_ATTR_AC);
            bool complete = is_u8(ac) && is_u16(entry.find(NL80211_TXQ_ATTR_TXOP)) &&
                            is_u16(entry.find(NL80211_TXQ_ATTR_CWMIN)) &&
                            is_u16(entry.find(NL80211_TXQ_ATTR_CWMAX)) &&
                            is_u8(entry.find(NL80211_TXQ_ATTR_AIFS));
            if (!complete || entry.find(NL80211_TXQ_ATTR_AC)->u8() >= 4)
                return Reply::fail(EINVAL);
            i->txq[entry.find(NL80211_TXQ_ATTR_AC)->u8()] = entry.data;
        }
    }
    if (const Attr *setting = r.find(NL80211_ATTR_WIPHY_TX_POWER_SETTING)) {
        const Attr *level = r.find(NL80211_ATTR_WIPHY_TX_POWER_LEVEL);
        if (!is_u32(setting) || setting->u32() > 2 || (setting->u32() != 0 && !is_u32(level)))
            return Reply::fail(EINVAL);
        w->tx_power_setting = setting->u32();
        w->tx_power_level = level ? int32_t(level->u32()) : 0;
        if (i)
            i->tx_power = w->tx_power_level;
    }
    return Reply();
}

// Access points.

Kernel::Reply Kernel::start_ap(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->iftype != NL80211_IFTYPE_AP)
        return Reply::fail(EOPNOTSUPP);
    if (!i->running)
        return Reply::fail(ENETDOWN);
    if (i->beaconing)
        return Reply::fail(EALREADY);
    const Attr *head = r.find(NL80211_ATTR_BEACON_HEAD);
    const Attr *bi = r.find(NL80211_ATTR_BEACON_INTERVAL);
    const Attr *dtim = r.find(NL80211_ATTR_DTIM_PERIOD);
    if (!head || !is_u32(bi) || !is_u32(dtim))
        return Reply::fail(EINVAL);
    Chandef c;
    if (r.find(NL80211_ATTR_WIPHY_FREQ)) {
        if ((err = request_chandef(*this, r, *i, &c)) != 0)
            return Reply::fail(err);
    } else if (i->chandef) {
        c = *i->chandef;
    } else {
        return Reply::fail(EINVAL);
    }
    const Attr *smps = r.find(NL80211_ATTR_SMPS_MODE);
    if (smps && (!is_u8(smps) || smps->u8() > 2))
        return Reply::fail(EINVAL);
    i->beacon_head = head->data;
    const Attr *tail = r.find(NL80211_ATTR_BEACON_TAIL);
    i->beacon_tail = tail ? tail->data : Bytes();
    i->beacon_interval = bi->u32();
    i->dtim_period = dtim->u32();
    i->smps_mode = smps ? smps->u8() : 0;
    i->chandef = c;
    i->beaconing = true;
    return Reply();
}

Kernel::Reply Kernel::set_beacon(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->iftype != NL80211_IFTYPE_AP)
        return Reply::fail(EOPNOTSUPP);
    if (!i->running)
        return Reply::fail(ENETDOWN);
    if (!i->beaconing)
        return Reply::fail(EINVAL);
    if (const Attr *head = r.find(NL80211_ATTR_BEACON_HEAD))
        i->beacon_head = head->data;
    if (const Attr *tail = r.find(NL80211_ATTR_BEACON_TAIL))
        i->beacon_tail = tail->data;
    return Reply();
}

Kernel::Reply Kernel::stop_ap(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (!i->running)
        return Reply::fail(ENETDOWN);
    if (!i->beaconing)
        return Reply::fail(ENOENT);
    i->beaconing = false;
    i->beacon_head.clear();
    i->beacon_tail.clear();
    return Reply();
}

Kernel::Reply Kernel::channel_switch(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->iftype != NL80211_IFTYPE_AP)
        return Reply::fail(EOPNOTSUPP);
    if (!i->beaconing)
        return Reply::fail(ENOTCONN);
    const Attr *count = r.find(NL80211_ATTR_CH_SWITCH_COUNT);
    const Attr *csa = r.find(NL80211_ATTR_CSA_IES);
    if (!is_u32(count) || !csa || !r.find(NL80211_ATTR_BEACON_HEAD))
        return Reply::fail(EINVAL);
    const Attr *offs = csa->find(NL80211_ATTR_CNTDWN_OFFS_BEACON);
    if (!offs || offs->data.empty() || offs->data.size() % 2)
        return Reply::fail(EINVAL);
    Bytes offsets = offs->data;
    const Attr *csa_tail = csa->find(NL80211_ATTR_BEACON_TAIL);
    Bytes tail = csa_tail ? csa_tail->data : Bytes();
    // Each counter offset must point at the count in the announcing beacon.
    for (size_t n = 0; n < offsets.size(); n += 2) {
        uint16_t off = load<uint16_t>(&offsets[n]);
        if (off >= tail.size() || tail[off] != count->u32())
            return Reply::fail(EINVAL, "bad counter offset", 0);
    }
    Chandef c;
    if ((err = request_chandef(*this, r, *i, &c)) != 0)
        return Reply::fail(err);
    i->chandef = c;
    i->beacon_head = r.find(NL80211_ATTR_BEACON_HEAD)->data;
    const Attr *after_tail = r.find(NL80211_ATTR_BEACON_TAIL);
    i->beacon_tail = after_tail ? after_tail->data : Bytes();
    return Reply();
}

Kernel::Reply Kernel::set_bss(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->iftype != NL80211_IFTYPE_AP)
        return Reply::fail(EOPNOTSUPP);
    for (uint16_t t : {NL80211_ATTR_BSS_CTS_PROT, NL80211_ATTR_BSS_SHORT_PREAMBLE,
                       NL80211_ATTR_BSS_SHORT_SLOT_TIME}) {
        const Attr *a = r.find(t);
        if (a && !is_u8(a))
            return Reply::fail(EINVAL);
    }
    const Attr *opmode = r.find(NL80211_ATTR_BSS_HT_OPMODE);
    if (opmode && !is_u16(opmode))
        return Reply::fail(EINVAL);
    const Attr *rates = r.find(NL80211_ATTR_BSS_BASIC_RATES);
    if (rates && (rates->data.empty() || rates->data.size() > 32))
        return Reply::fail(EINVAL);
    i->bss.clear();
    for (const auto &a : r.top)
        if (a.type != NL80211_ATTR_IFINDEX)
            i->bss[a.type] = a.data;
    return Reply();
}

// Stations.

static std::optional<Mac> request_mac(const Request &r, int *err)
{
    const Attr *a = r.find(NL80211_ATTR_MAC);
    if (!a)
        return std::nullopt;
    if (a->data.size() != 6) {
        *err = EINVAL;
        return std::nullopt;
    }
    Mac m;
    std::copy(a->data.begin(), a->data.end(), m.begin());
    return m;
}

Kernel::Reply Kernel::new_station(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->iftype != NL80211_IFTYPE_AP)
        return Reply::fail(EOPNOTSUPP);
    if (!i->running)
        return Reply::fail(ENETDOWN);
    std::optional<Mac> mac = request_mac(r, &err);
    const Attr *aid = r.find(NL80211_ATTR_STA_AID);
    const Attr *li = r.find(NL80211_ATTR_STA_LISTEN_INTERVAL);
    const Attr *rates = r.find(NL80211_ATTR_STA_SUPPORTED_RATES);
    const Attr *capa = r.find(NL80211_ATTR_STA_CAPABILITY);
    const Attr *flags = r.find(NL80211_ATTR_STA_FLAGS2);
    const Attr *ht = r.find(NL80211_ATTR_HT_CAPABILITY);
    const Attr *vht = r.find(NL80211_ATTR_VHT_CAPABILITY);
    const Attr *he = r.find(NL80211_ATTR_HE_CAPABILITY);
    if (!mac || !is_u16(aid) || aid->u16() == 0 || aid->u16() > 2007 || !is_u16(li) || !rates ||
        rates->data.empty() || rates->data.size() > 32 || (capa && !is_u16(capa)) ||
        (flags && flags->data.size() != 8) || (ht && ht->data.size() != 26) ||
        (vht && vht->data.size() != 12) || (he && (he->data.size() < 16 || he->data.size() > 54)))
        return Reply::fail(EINVAL);
    if (i->stations.count(*mac))
        return Reply::fail(EEXIST);
    Station s;
    s.addr = *mac;
    s.aid = aid->u16();
    s.listen_interval = li->u16();
    s.capability = capa ? capa->u16() : 0;
    s.supported_rates = rates->data;
    if (flags) {
        s.flags_mask = load<uint32_t>(flags->data.data());
        s.flags_set = load<uint32_t>(flags->data.data() + 4) & s.flags_mask;
        s.flags = s.flags_set;
    }
    if (const Attr *wme = r.find(NL80211_ATTR_STA_WME)) {
        const Attr *q = wme->find(NL80211_STA_WME_UAPSD_QUEUES);
        if (q && (!is_u8(q) || q->u8() > 0x0f))
            return Reply::fail(EINVAL);
        if (q)
            s.uapsd_queues = q->u8();
        const Attr *sp = wme->find(NL80211_STA_WME_MAX_SP);
        if (sp && (!is_u8(sp) || sp->u8() > 3))
            return Reply::fail(EINVAL);
        if (sp)
            s.max_sp = sp->u8();
    }
    if (ht)
        s.ht_capa = ht->data;
    if (vht)
        s.vht_capa = vht->data;
    if (he)
        s.he_capa = he->data;
    i->stations[*mac] = s;
    return Reply();
}

Kernel::Reply Kernel::set_station(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    if (!mac)
        return Reply::fail(EINVAL);
    auto it = i->stations.find(*mac);
    if (it == i->stations.end())
        return Reply::fail(ENOENT);
    if (const Attr *flags = r.find(NL80211_ATTR_STA_FLAGS2)) {
        if (flags->data.size() != 8)
            return Reply::fail(EINVAL);
        uint32_t mask = load<uint32_t>(flags->data.data());
        uint32_t set = load<uint32_t>(flags->data.data() + 4) & mask;
        it->second.flags_mask = mask;
        it->second.flags_set = set;
        it->second.flags = (it->second.flags & ~mask) | set;
    }
    return Reply();
}

Kernel::Reply Kernel::del_station(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    if (err)
        return Reply::fail(err);
    if (!mac) {
        i->stations.clear();
        return Reply();
    }
    if (!i->stations.erase(*mac))
        return Reply::fail(ENOENT);
    return Reply();
}

static void put_rate(Msg &m, uint16_t type, const RateInfo &rate)
{
    size_t n = m.start(type);
    uint64_t units = rate.bitrate / 100000;
    // The kernel sends the 32-bit rate, and the 16-bit one while it fits.
    if (units)
        m.num<uint32_t>(NL80211_RATE_INFO_BITRATE32, uint32_t(units));
    if (units && units < 0x10000)
        m.num<uint16_t>(NL80211_RATE_INFO_BITRATE, uint16_t(units));
    if (rate.mcs_kind == 1)
        m.num<uint8_t>(NL80211_RATE_INFO_MCS, rate.mcs);
    if (rate.mcs_kind == 2) {
        m.num<uint8_t>(NL80211_RATE_INFO_VHT_MCS, rate.mcs);
        m.num<uint8_t>(NL80211_RATE_INFO_VHT_NSS, rate.nss);
    }
    if (rate.mcs_kind == 4) {
        m.num<uint8_t>(NL80211_RATE_INFO_HE_MCS, rate.mcs);
        m.num<uint8_t>(NL80211_RATE_INFO_HE_NSS, rate.nss);
        m.num<uint8_t>(NL80211_RATE_INFO_HE_GI, rate.he_gi);
        m.num<uint8_t>(NL80211_RATE_INFO_HE_DCM, rate.he_dcm);
        m.num<uint8_t>(NL80211_RATE_INFO_HE_RU_ALLOC, rate.he_ru);
    }
    if (rate.short_gi)
        m.flag(NL80211_RATE_INFO_SHORT_GI);
    switch (rate.width) {
    case 5:
        m.flag(NL80211_RATE_INFO_5_MHZ_WIDTH);
        break;
    case 10:
        m.flag(NL80211_RATE_INFO_10_MHZ_WIDTH);
        break;
    case 40:
        m.flag(NL80211_RATE_INFO_40_MHZ_WIDTH);
        break;
    case 80:
        m.flag(NL80211_RATE_INFO_80_MHZ_WIDTH);
        break;
    case 8080:
        m.flag(NL80211_RATE_INFO_80P80_MHZ_WIDTH);
        break;
    case 160:
        m.flag(NL80211_RATE_INFO_160_MHZ_WIDTH);
        break;
    default:
        break;
    }
    m.end(n);
}

Kernel::Reply Kernel::get_station(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    if (!mac)
        return Reply::fail(EINVAL);
    auto it = i->stations.find(*mac);
    if (it == i->stations.end())
        return Reply::fail(ENOENT);
    const StaStats &s = it->second.stats;
    Msg m;
    m.num<uint32_t>(NL80211_ATTR_IFINDEX, i->ifindex);
    m.put(NL80211_ATTR_MAC, mac->data(), 6);
    m.num<uint32_t>(NL80211_ATTR_GENERATION, generation_);
    size_t info = m.start(NL80211_ATTR_STA_INFO);
    m.num<uint32_t>(NL80211_STA_INFO_INACTIVE_TIME, s.inactive_time);
    m.num<uint32_t>(NL80211_STA_INFO_CONNECTED_TIME, s.connected_time);
    auto bytes64 = [&] {
        if (s.bytes64) {
            m.num<uint64_t>(NL80211_STA_INFO_RX_BYTES64, s.rx_bytes);
            m.num<uint64_t>(NL80211_STA_INFO_TX_BYTES64, s.tx_bytes);
        }
    };
    if (s.bytes64_first)
        bytes64();
    if (s.bytes32) {
        m.num<uint32_t>(NL80211_STA_INFO_RX_BYTES, uint32_t(s.rx_bytes));
        m.num<uint32_t>(NL80211_STA_INFO_TX_BYTES, uint32_t(s.tx_bytes));
    }
    if (!s.bytes64_first)
        bytes64();
    m.num<uint64_t>(NL80211_STA_INFO_RX_DURATION, s.rx_duration);
    m.num<uint64_t>(NL80211_STA_INFO_TX_DURATION, s.tx_duration);
    m.num<uint8_t>(NL80211_STA_INFO_SIGNAL, uint8_t(s.signal));
    m.num<uint8_t>(NL80211_STA_INFO_SIGNAL_AVG, uint8_t(s.signal_avg));
    put_rate(m, NL80211_STA_INFO_TX_BITRATE, s.tx_rate);
    put_rate(m, NL80211_STA_INFO_RX_BITRATE, s.rx_rate);
    m.num<uint32_t>(NL80211_STA_INFO_RX_PACKETS, s.rx_packets);
    m.num<uint32_t>(NL80211_STA_INFO_TX_PACKETS, s.tx_packets);
    m.num<uint32_t>(NL80211_STA_INFO_TX_RETRIES, s.tx_retries);
    m.num<uint32_t>(NL80211_STA_INFO_TX_FAILED, s.tx_failed);
    if (s.expected_throughput)
        m.num<uint32_t>(NL80211_STA_INFO_EXPECTED_THROUGHPUT, s.expected_throughput);
    m.end(info);
    Reply reply;
    reply.msgs.push_back({NL80211_CMD_NEW_STATION, m.b});
    return reply;
}

// Keys, with cfg80211's checks of indexes, lengths and defaults.

Kernel::Reply Kernel::new_key(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    if (err)
        return Reply::fail(err);
    const Attr *idx = r.find(NL80211_ATTR_KEY_IDX);
    const Attr *cipher = r.find(NL80211_ATTR_KEY_CIPHER);
    const Attr *data = r.find(NL80211_ATTR_KEY_DATA);
    const Attr *seq = r.find(NL80211_ATTR_KEY_SEQ);
    if (!is_u8(idx) || !is_u32(cipher) || !data)
        return Reply::fail(EINVAL);
    const CipherInfo *ci = cipher_info(cipher->u32());
    if (!ci || data->data.size() != ci->key_len)
        return Reply::fail(EINVAL);
    if (seq && (!ci->seq || seq->data.size() != 6))
        return Reply::fail(EINVAL);
    uint8_t k = idx->u8();
    if (ci->mgmt ? (k < 4 || k > 5 || mac) : k > 3)
        return Reply::fail(EINVAL);
    if (mac) {
        if (k > 1)
            return Reply::fail(EINVAL);
        if (!i->stations.count(*mac))
            return Reply::fail(ENOENT);
    }
    Key key;
    key.addr = mac;
    key.idx = k;
    key.cipher = cipher->u32();
    key.data = data->data;
    key.seq = seq ? seq->data : Bytes(6, 0);
    if (Key *old = this->key(i->ifindex, mac, k))
        *old = key;
    else
        i->keys.push_back(key);
    return Reply();
}

Kernel::Reply Kernel::set_key(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    request_mac(r, &err);
    if (err)
        return Reply::fail(err);
    const Attr *idx = r.find(NL80211_ATTR_KEY_IDX);
    if (!is_u8(idx))
        return Reply::fail(EINVAL);
    uint8_t k = idx->u8();
    bool def = r.find(NL80211_ATTR_KEY_DEFAULT) != nullptr;
    bool defmgmt = r.find(NL80211_ATTR_KEY_DEFAULT_MGMT) != nullptr;
    bool uni = def, multi = def || defmgmt;
    if (const Attr *types = r.find(NL80211_ATTR_KEY_DEFAULT_TYPES)) {
        uni = types->find(NL80211_KEY_DEFAULT_TYPE_UNICAST) != nullptr;
        multi = types->find(NL80211_KEY_DEFAULT_TYPE_MULTICAST) != nullptr;
    }
    if (def && defmgmt)
        return Reply::fail(EINVAL, "key with def && defmgmt is invalid");
    if (defmgmt && (k < 4 || k > 5))
        return Reply::fail(EINVAL, "defmgmt key idx not 4 or 5");
    if (def && k > 3)
        return Reply::fail(EINVAL, "def key idx not 0-3");
    if (!def && !defmgmt)
        return Reply::fail(EINVAL);
    if (defmgmt && (uni || !multi))
        return Reply::fail(EINVAL);
    if (def) {
        i->default_key = k;
        i->default_unicast = uni;
        i->default_multicast = multi;
    } else {
        i->default_mgmt_key = k;
    }
    return Reply();
}

Kernel::Reply Kernel::del_key(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    const Attr *idx = r.find(NL80211_ATTR_KEY_IDX);
    if (err || !is_u8(idx))
        return Reply::fail(EINVAL);
    auto it = std::find_if(i->keys.begin(), i->keys.end(), [&](const Key &k) {
        return k.idx == idx->u8() && k.addr == mac;
    });
    if (it == i->keys.end())
        return Reply::fail(ENOENT);
    i->keys.erase(it);
    return Reply();
}

Kernel::Reply Kernel::get_key(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    const Attr *idx = r.find(NL80211_ATTR_KEY_IDX);
    if (err || !is_u8(idx))
        return Reply::fail(EINVAL);
    Key *k = key(i->ifindex, mac, idx->u8());
    if (!k)
        return Reply::fail(ENOENT);
    Msg m;
    m.num<uint32_t>(NL80211_ATTR_IFINDEX, i->ifindex);
    m.num<uint8_t>(NL80211_ATTR_KEY_IDX, k->idx);
    if (mac)
        m.put(NL80211_ATTR_MAC, mac->data(), 6);
    // Top level and inside NL80211_ATTR_KEY (80), as the kernel does.
    for (int pass = 0; pass < 2; pass++) {
        size_t nest = pass ? m.start(80) : 0;
        m.put(NL80211_ATTR_KEY_DATA, k->data);
        m.put(NL80211_ATTR_KEY_SEQ, k->seq);
        m.num<uint32_t>(NL80211_ATTR_KEY_CIPHER, k->cipher);
        if (pass)
            m.end(nest);
    }
    Reply reply;
    reply.msgs.push_back({NL80211_CMD_NEW_KEY, m.b});
    return reply;
}

// Regulatory domain.

Kernel::Reply Kernel::get_reg(const Request &)
{
    Msg m;
    m.str(NL80211_ATTR_REG_ALPHA2, alpha2);
    m.num<uint8_t>(NL80211_ATTR_DFS_REGION, dfs_region);
    size_t rules = m.start(NL80211_ATTR_REG_RULES);
    for (size_t n = 0; n < reg_rules.size(); n++) {
        const RegRule &rule = reg_rules[n];
        size_t e = m.start(uint16_t(n + 1));
        m.num<uint32_t>(NL80211_ATTR_REG_RULE_FLAGS, rule.flags);
        m.num<uint32_t>(NL80211_ATTR_FREQ_RANGE_START, rule.start);
        m.num<uint32_t>(NL80211_ATTR_FREQ_RANGE_END, rule.end);
        m.num<uint32_t>(NL80211_ATTR_FREQ_RANGE_MAX_BW, rule.max_bw);
        m.num<uint32_t>(NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN, rule.max_ant_gain);
        m.num<uint32_t>(NL80211_ATTR_POWER_RULE_MAX_EIRP, rule.max_eirp);
        m.num<uint32_t>(7, 0); // DFS CAC time
        m.end(e);
    }
    m.end(rules);
    Reply reply;
    reply.msgs.push_back({NL80211_CMD_GET_REG, m.b});
    return reply;
}

Kernel::Reply Kernel::set_reg(const Request &r)
{
    const Attr *a = r.find(NL80211_ATTR_REG_ALPHA2);
    // A string of at most two characters, optionally NUL-terminated.
    if (!a || a->data.size() < 2 || a->data.size() > 3 || (a->data.size() == 3 && a->data[2]))
        return Reply::fail(EINVAL);
    char c0 = char(a->data[0]), c1 = char(a->data[1]);
    bool letters = c0 >= 'A' && c0 <= 'Z' && c1 >= 'A' && c1 <= 'Z';
    if (!letters && !(c0 == '0' && c1 == '0'))
        return Reply::fail(EINVAL);
    alpha2 = std::string{c0, c1};
    return Reply();
}

// Events.

void Kernel::event(uint8_t cmd, const Bytes &attrs, uint32_t group)
{
    Datagram d;
    d.group = group;
    d.bytes = message(FAMILY, 0, 0, 0, genl_body(cmd, attrs));
    send(std::move(d));
}

void Kernel::mic_failure(uint32_t ifindex, const Mac &ta, int key_idx, bool pairwise)
{
    Interface *i = iface(ifindex);
    Msg m;
    m.num<uint32_t>(NL80211_ATTR_WIPHY, i ? i->wiphy : 0);
    m.num<uint32_t>(NL80211_ATTR_IFINDEX, ifindex);
    m.put(NL80211_ATTR_MAC, ta.data(), 6);
    m.num<uint32_t>(NL80211_ATTR_KEY_TYPE, pairwise ? NL80211_KEYTYPE_PAIRWISE : NL80211_KEYTYPE_GROUP);
    if (key_idx >= 0)
        m.num<uint8_t>(NL80211_ATTR_KEY_IDX, uint8_t(key_idx));
    uint8_t tsc[6] = {1, 0, 0, 0, 0, 0};
    m.put(NL80211_ATTR_KEY_SEQ, tsc, sizeof(tsc));
    event(NL80211_CMD_MICHAEL_MIC_FAILURE, m.b);
}

void Kernel::channel_switched(uint32_t ifindex, const Chandef &c)
{
    if (Interface *i = iface(ifindex))
        i->chandef = c;
    Msg m;
    m.num<uint32_t>(NL80211_ATTR_IFINDEX, ifindex);
    put_chandef(m, c);
    event(NL80211_CMD_CH_SWITCH_NOTIFY, m.b);
}

// The in-process transport.

// Counts a call against a failure; true (errno set) when it fails.
static bool fires(Transport::Failure &f)
{
    if (f.error == 0)
        return false;
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    errno = std::exchange(f.error, 0);
    return true;
}

Transport::Transport(Kernel &kernel, bool install) : kernel_(kernel)
{
    ops_ = {op_socket, op_bind, op_setsockopt, op_getsockname, op_sendmsg, op_recvmsg, op_close, this};
    kernel_.set_sink([this](Datagram &&d) { deliver(std::move(d)); });
    if (install) {
        genl_set_transport(&ops_);
        installed_ = true;
    }
}

Transport::~Transport()
{
    if (installed_)
        genl_set_transport(nullptr);
    kernel_.set_sink(nullptr);
    for (auto &e : endpoints_)
        close(e.fd);
}

Transport::Endpoint *Transport::endpoint(int fd)
{
    for (auto &e : endpoints_)
        if (e.fd == fd)
            return &e;
    return nullptr;
}

const Transport::Endpoint *Transport::endpoint(int fd) const
{
    for (const auto &e : endpoints_)
        if (e.fd == fd)
            return &e;
    return nullptr;
}

size_t Transport::pending(int fd) const
{
    const Endpoint *e = endpoint(fd);
    return e ? e->queue.size() : 0;
}

std::vector<uint32_t> Transport::groups(int fd) const
{
    const Endpoint *e = endpoint(fd);
    return e ? e->groups : std::vector<uint32_t>();
}

uint32_t Transport::port(int fd) const
{
    const Endpoint *e = endpoint(fd);
    return e ? e->port : 0;
}

void Transport::enqueue(Endpoint &e, Datagram d)
{
    if (e.queue.empty()) {
        uint64_t one = 1;
        (void)!write(e.fd, &one, sizeof(one));
    }
    e.queue.push_back(std::move(d));
}

void Transport::push(int fd, Datagram d)
{
    if (Endpoint *e = endpoint(fd))
        enqueue(*e, std::move(d));
}

void Transport::deliver(Datagram &&d)
{
    for (auto &e : endpoints_) {
        bool member = std::find(e.groups.begin(), e.groups.end(), d.group) != e.groups.end();
        if (d.group ? member : (e.port != 0 && e.port == d.dst_port))
            enqueue(e, d);
    }
}

int Transport::op_socket(void *ctx, int domain, int, int protocol)
{
    auto *t = static_cast<Transport *>(ctx);
    if (fires(t->fail_socket))
        return -1;
    if (domain != AF_NETLINK || protocol != NETLINK_GENERIC) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return -1;
    Endpoint e;
    e.fd = fd;
    t->endpoints_.push_back(std::move(e));
    return fd;
}

int Transport::op_bind(void *ctx, int fd, const struct sockaddr *addr, socklen_t len)
{
    auto *t = static_cast<Transport *>(ctx);
    Endpoint *e = t->endpoint(fd);
    if (fires(t->fail_bind))
        return -1;
    if (!e || len < sizeof(struct sockaddr_nl)) {
        errno = e ? EINVAL : EBADF;
        return -1;
    }
    const auto *nl = reinterpret_cast<const struct sockaddr_nl *>(addr);
    e->port = nl->nl_pid ? nl->nl_pid : t->next_port_++;
    return 0;
}

int Transport::op_setsockopt(void *ctx, int fd, int level, int name, const void *value,
                             socklen_t len)
{
    auto *t = static_cast<Transport *>(ctx);
    Endpoint *e = t->endpoint(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (level != SOL_NETLINK || len != sizeof(int)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    if (name == NETLINK_ADD_MEMBERSHIP) {
        e->groups.push_back(uint32_t(*static_cast<const int *>(value)));
        return 0;
    }
    if (name == NETLINK_EXT_ACK)
        return 0;
    errno = ENOPROTOOPT;
    return -1;
}

int Transport::op_getsockname(void *ctx, int fd, struct sockaddr *addr, socklen_t *len)
{
    auto *t = static_cast<Transport *>(ctx);
    Endpoint *e = t->endpoint(fd);
    if (fires(t->fail_getsockname))
        return -1;
    if (!e) {
        errno = EBADF;
        return -1;
    }
    struct sockaddr_nl nl = {};
    nl.nl_family = t->family;
    nl.nl_pid = e->port;
    memcpy(addr, &nl, std::min(size_t(*len), sizeof(nl)));
    *len = sizeof(nl);
    return 0;
}

ssize_t Transport::op_sendmsg(void *ctx, int fd, const struct msghdr *msg, int)
{
    auto *t = static_cast<Transport *>(ctx);
    Endpoint *e = t->endpoint(fd);
    if (fires(t->fail_send))
        return -1;
    if (!e) {
        errno = EBADF;
        return -1;
    }
    const auto *dst = static_cast<const struct sockaddr_nl *>(msg->msg_name);
    if (dst && dst->nl_pid != 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    Bytes data;
    for (size_t n = 0; n < msg->msg_iovlen; n++) {
        const auto *p = static_cast<const uint8_t *>(msg->msg_iov[n].iov_base);
        data.insert(data.end(), p, p + msg->msg_iov[n].iov_len);
    }
    t->kernel_.input(e->port, data.data(), data.size());
    return ssize_t(data.size());
}

ssize_t Transport::op_recvmsg(void *ctx, int fd, struct msghdr *msg, int)
{
    auto *t = static_cast<Transport *>(ctx);
    Endpoint *e = t->endpoint(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (e->queue.empty()) {
        errno = EAGAIN;
        return -1;
    }
    Datagram d = std::move(e->queue.front());
    e->queue.pop_front();
    if (e->queue.empty()) {
        uint64_t v;
        (void)!read(e->fd, &v, sizeof(v));
    }
    size_t copied = 0;
    for (size_t n = 0; n < msg->msg_iovlen && copied < d.bytes.size(); n++) {
        size_t c = std::min(msg->msg_iov[n].iov_len, d.bytes.size() - copied);
        memcpy(msg->msg_iov[n].iov_base, d.bytes.data() + copied, c);
        copied += c;
    }
    msg->msg_flags = d.msg_flags | (copied < d.bytes.size() ? MSG_TRUNC : 0);
    if (msg->msg_name) {
        struct sockaddr_nl from = {};
        from.nl_family = AF_NETLINK;
        from.nl_pid = d.src_port;
        from.nl_groups = d.group && d.group <= 32 ? 1u << (d.group - 1) : 0;
        memcpy(msg->msg_name, &from, std::min(size_t(msg->msg_namelen), sizeof(from)));
        msg->msg_namelen = t->recv_namelen;
    }
    return ssize_t(copied);
}

int Transport::op_close(void *ctx, int fd)
{
    auto *t = static_cast<Transport *>(ctx);
    auto it = std::find_if(t->endpoints_.begin(), t->endpoints_.end(),
                           [&](const Endpoint &e) { return e.fd == fd; });
    if (it == t->endpoints_.end()) {
        errno = EBADF;
        return -1;
    }
    t->endpoints_.erase(it);
    return close(fd);
}

} // namespace fake80211
