/*
 * Plays the kernel's side of nl80211 in memory. Kernel::input splits a datagram into messages,
 * records each one, and routes requests by family and command to a handler that returns a Reply;
 * respond encodes that as datagrams and passes them to the sink. A queued Fault can change or
 * suppress one answer on the way. Handlers and lookups share the stored wiphys and interfaces,
 * while last and count search the recorded requests. Events go out through the same sink with no
 * request behind them.
 */
#include "fake_nl80211.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "fake_nl80211_int.h"

namespace fake80211
{

using namespace detail;

// Attributes.

uint8_t Attr::u8() const
{
    // The numeric readers return 0 for a payload that is too short and ignore extra bytes in a
    // longer one. Code that must tell these cases apart has to check data.size().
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

// Ends at the first zero byte or at the end of the data, so a missing terminator goes unnoticed
// here.
std::string Attr::str() const
{
    auto end = std::find(data.begin(), data.end(), uint8_t(0));
    return std::string(data.begin(), end);
}

// Parsed on the first call and kept, so later changes to data do not show in the result.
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

// Stops quietly at the first malformed header and returns the attributes before it.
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
        // The top two bits of the type are flags, not part of the number.
        a.type = t & 0x3fff;
        a.nested_flag = (t & NLA_F_NEST) != 0;
        a.data.assign(data + off + 4, data + off + l);
        out.push_back(std::move(a));
        // The step is capped at what is left, because the last attribute may lack padding. With l
        // = 7 and 7 bytes left, a step of 8 would make len - off wrap around.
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
    // Wiphy 1 and ifindex 5 give 02:00:00:01:00:05. Only the low byte of each number is used, so
    // ifindexes 5 and 261 on one wiphy would share an address.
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

// An empty addr matches only keys stored without an address; it is not a wildcard.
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

// Only builds the value; the caller registers it with add_wiphy. The channel lists mix plain,
// radar, disabled, no-IR and indoor channels so that each flag occurs.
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
        // Channel 1 is 2407 + 5 = 2412 and channel 13 is 2472; channel 14 lies off that grid and
        // is set apart.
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
    // tweak runs after the frequency and power are set and before the channel is copied into the
    // band, so it can override either.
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
            // Of the radar channels 100 to 140, this disables 120, 124 and 128.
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
    // Starts as a copy of the 2.4 GHz entry, so a change to he2 above also reaches this band
    // unless it is overridden here.
    IftypeData he5 = he2;
    he5.he_phy[0] = 0x44;
    he5.he_ppe = {0x3b, 0x1c, 0xc7, 0x71};
    b5.iftype_data.push_back(he5);
    return w;
}

// Searches from the newest request back. Requests that were refused or left unanswered count too,
// since input records them before handling.
const Request *Kernel::last(uint8_t cmd) const
{
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if (it->type == FAMILY && it->cmd == cmd)
            return &*it;
    return nullptr;
}

size_t Kernel::count(uint8_t cmd) const
{
    return size_t(std::count_if(requests.begin(), requests.end(), [&](const Request &r) {
        return r.type == FAMILY && r.cmd == cmd;
    }));
}

// The first fault whose command matches decides, and a negative cmd matches every request. While
// its skip is above zero it counts down and nothing is injected, even if a later fault matches
// too. With skip 2, the third matching request gets the fault, which is then removed.
std::optional<Fault> Kernel::take_fault(uint8_t cmd)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->cmd < 0 || it->cmd == cmd) {
            if (it->skip) {
                it->skip--;
                return std::nullopt;
            }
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

// A datagram may hold several messages; each request is answered before the next is parsed. A bad
// length ends the loop, but earlier messages have already taken effect.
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
        // Control messages and ones too short for the generic header are recorded without a
        // command or attributes.
        if (r.type >= NLMSG_MIN_TYPE && mlen >= HDR + GENL_HDRLEN) {
            r.cmd = p[off + HDR];
            r.attrs.assign(p + off + HDR + GENL_HDRLEN, p + off + mlen);
            r.top = parse_attrs(r.attrs);
        }
        // Must come before the continue below, or a skipped message would be parsed again forever.
        // The cap allows for a last message without padding.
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
    // The reported offset 20 is the 16-byte netlink header plus the 4-byte generic header, where
    // the first attribute starts.
    if (id && !is_u16(id))
        return Reply::fail(ERANGE, "Attribute failed policy validation", 20);
    // The size check asks for seven letters and the terminator; str() alone would also accept a
    // name sent without one.
    bool ours =
        (name && name->str() == "nl80211" && name->data.size() == 8) || (id && id->u16() == FAMILY);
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
    // Each group is a nest of its own, whose type is its position in the list, counted from 1.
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
    // NLM_F_DUMP is made of two bits, and one alone does not ask for a dump, so the whole mask is
    // compared.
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

// Works in three stages: the fault first edits the reply, the reply is encoded as an error, a dump
// or plain messages with an acknowledgement, and the remaining faults then alter the finished
// datagrams.
void Kernel::respond(const Request &r, Reply &&reply)
{
    // The handler has already run, so a fault changes the answer but not the effect on the stored
    // state. Matching uses the command number alone, not the family.
    std::optional<Fault> fault = take_fault(r.cmd);
    // Without a fault, kind still reads as Error, so each test below must check fault as well.
    Fault::Kind kind = fault ? fault->kind : Fault::Error;
    if (fault && kind == Fault::Silence)
        return;
    if (fault && kind == Fault::Error)
        reply = Reply::fail(fault->error, fault->text, fault->offset);
    // Shows only in a dump reply, where it goes into the closing message; the other two forms do
    // not read dump_error.
    if (fault && kind == Fault::DumpError) {
        reply.dump_error = fault->error;
        reply.text = fault->text;
    }
    if (fault && kind == Fault::NoMessages)
        reply.msgs.clear();
    // Clears any error and sends a single message, under the command the handler would have used,
    // or the request's own if there were no messages.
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
        // Pads the echoed request so that the attributes after it start on a four-byte boundary.
        body.resize((body.size() + 3) & ~size_t(3), 0);
        body.insert(body.end(), tlv.b.begin(), tlv.b.end());
        grams.push_back(
            message(NLMSG_ERROR, tlv.b.empty() ? 0 : NLM_F_ACK_TLVS, seq, r.port, body));
    } else if (reply.dump) {
        Bytes cur;
        size_t in_cur = 0;
        // An empty datagram accepts anything, so a message above the size limit travels alone and
        // no empty datagram is sent. Zero for messages_per_datagram means no limit on the count.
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
        // The closing message carries the negated error, or 0 when the dump succeeded.
        Bytes body(4);
        store(&body[0], int32_t(-reply.dump_error));
        body.insert(body.end(), tlv.b.begin(), tlv.b.end());
        Bytes done =
            message(NLMSG_DONE, uint16_t(NLM_F_MULTI | (tlv.b.empty() ? 0 : NLM_F_ACK_TLVS)), seq,
                    r.port, body);
        // The closing message obeys the same limits: with one message per datagram it gets a
        // datagram of its own.
        if (!fits(done.size())) {
            grams.push_back(std::move(cur));
            cur.clear();
        }
        cur.insert(cur.end(), done.begin(), done.end());
        grams.push_back(std::move(cur));
    } else {
        for (const auto &o : reply.msgs)
            grams.push_back(message(reply.type, flags, seq, r.port, genl_body(o.cmd, o.attrs)));
        // Success is an error message with code 0. It echoes only the request's header, which
        // NLM_F_CAPPED announces, and is sent whether or not the request asked for an
        // acknowledgement.
        Bytes body(4, 0);
        body.insert(body.end(), r.raw.begin(), r.raw.begin() + HDR);
        grams.push_back(message(NLMSG_ERROR, NLM_F_CAPPED, seq, r.port, body));
        // Joins the answer and its acknowledgement in one datagram, so a reader has to carry on
        // past the first message.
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
    // out has at least one entry here: each of the three forms ends with an error, closing or
    // acknowledgement message.
    Datagram &first = out.front();
    if (fault) {
        switch (kind) {
        case Fault::Overrun:
            // Puts a bare header in front of the answer and fills in length, type, sequence and
            // port at offsets 0, 4, 8 and 12.
            first.bytes.insert(first.bytes.begin(), HDR, 0);
            store(&first.bytes[0], uint32_t(HDR));
            store(&first.bytes[4], uint16_t(NLMSG_OVERRUN));
            store(&first.bytes[8], seq);
            store(&first.bytes[12], r.port);
            break;
        case Fault::Truncated:
            first.msg_flags |= MSG_TRUNC;
            // A count of 0 selects the default length; min keeps the datagram from growing.
            first.bytes.resize(std::min(first.bytes.size(), fault->count ? fault->count : HDR + 8));
            break;
        case Fault::CutMessage:
            first.bytes.resize(first.bytes.size() - 4);
            break;
        case Fault::Trailing:
            first.bytes.insert(first.bytes.end(), fault->count ? fault->count : 7, 0xab);
            break;
        case Fault::ZeroLength:
            // The prepended header keeps a length field of 0, on which a reader that trusts the
            // length would never advance.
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
            // Sends a copy with the previous sequence number ahead of the real answer. The copy is
            // taken first because the insert invalidates the reference first.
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

// Events.

void Kernel::event(uint8_t cmd, const Bytes &attrs, uint32_t group)
{
    Datagram d;
    d.group = group;
    // Sequence and port are 0 because no request caused the message.
    d.bytes = message(FAMILY, 0, 0, 0, genl_body(cmd, attrs));
    send(std::move(d));
}

// A negative key_idx leaves the index attribute out. An unknown interface still produces the
// event, with wiphy 0.
void Kernel::mic_failure(uint32_t ifindex, const Mac &ta, int key_idx, bool pairwise)
{
    Interface *i = iface(ifindex);
    Msg m;
    m.num<uint32_t>(NL80211_ATTR_WIPHY, i ? i->wiphy : 0);
    m.num<uint32_t>(NL80211_ATTR_IFINDEX, ifindex);
    m.put(NL80211_ATTR_MAC, ta.data(), 6);
    m.num<uint32_t>(NL80211_ATTR_KEY_TYPE,
                    pairwise ? NL80211_KEYTYPE_PAIRWISE : NL80211_KEYTYPE_GROUP);
    if (key_idx >= 0)
        m.num<uint8_t>(NL80211_ATTR_KEY_IDX, uint8_t(key_idx));
    uint8_t tsc[6] = {1, 0, 0, 0, 0, 0};
    m.put(NL80211_ATTR_KEY_SEQ, tsc, sizeof(tsc));
    event(NL80211_CMD_MICHAEL_MIC_FAILURE, m.b);
}

// Stores the new channel before sending, so a query made from within the sink already sees it. For
// an unknown interface only the event is sent.
void Kernel::channel_switched(uint32_t ifindex, const Chandef &c)
{
    if (Interface *i = iface(ifindex))
        i->chandef = c;
    Msg m;
    m.num<uint32_t>(NL80211_ATTR_IFINDEX, ifindex);
    put_chandef(m, c);
    event(NL80211_CMD_CH_SWITCH_NOTIFY, m.b);
}

} // namespace fake80211
