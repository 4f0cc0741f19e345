// A breakout node on three recording test devices (10 on the client port,
// 11 and 12 on the two ways out), reached through the control commands, and
// hand-built Ethernet frames, for the unit test.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libipfw/ipfw_rule.h"
#include "vantreld/vtrd_breakout.h"
#include "vtrd_limit_fixture.h"

namespace breakouttest
{

using namespace limittest;

constexpr uint32_t DEV_CLIENT = 10, DEV_WAY1 = 11, DEV_WAY2 = 12;
const uint8_t client2[6] = {0x02, 0, 0, 0, 0, 2};

// TCP flag bits.
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;
constexpr uint16_t ARP = 0x0806;

// One frame: an IPv4 or IPv6 (by the addresses) TCP or UDP packet from
// `src`:`sport` to `dst`:`dport` (proto 6 or 17), or a bare frame of another
// EtherType.
struct frame {
    uint16_t ethertype = 0x0800;
    uint8_t proto = 6;
    const char *src = "10.0.0.2";
    const char *dst = "192.0.2.1";
    uint16_t sport = 40000, dport = 80;
    uint8_t flags = ACK;

    // The same connection in the other direction.
    frame reply(uint8_t f) const
    {
        frame r = *this;
        std::swap(r.src, r.dst);
        std::swap(r.sport, r.dport);
        r.flags = f;
        return r;
    }
    frame with(uint8_t f) const
    {
        frame r = *this;
        r.flags = f;
        return r;
    }

    std::vector<uint8_t> bytes() const
    {
        const bool v6 = ethertype == 0x0800 && strchr(src, ':');
        const uint16_t type = v6 ? 0x86DD : ethertype;
        std::vector<uint8_t> b(14, 0);
        b[12] = uint8_t(type >> 8);
        b[13] = uint8_t(type);
        if (ethertype != 0x0800) {
            b.resize(60);
            return b;
        }
        size_t l4 = proto == 6 ? 20 : 8, l3 = v6 ? 40 : 20;
        std::vector<uint8_t> ip(l3 + l4, 0);
        if (v6) {
            ip[0] = 0x60;
            ip[5] = uint8_t(l4);
            ip[6] = proto;
            ip[7] = 64;
            inet_pton(AF_INET6, src, &ip[8]);
            inet_pton(AF_INET6, dst, &ip[24]);
        } else {
            ip[0] = 0x45;
            ip[2] = uint8_t(ip.size() >> 8);
            ip[3] = uint8_t(ip.size());
            ip[8] = 64;
            ip[9] = proto;
            inet_pton(AF_INET, src, &ip[12]);
            inet_pton(AF_INET, dst, &ip[16]);
        }
        uint8_t *t = &ip[l3];
        t[0] = uint8_t(sport >> 8);
        t[1] = uint8_t(sport);
        t[2] = uint8_t(dport >> 8);
        t[3] = uint8_t(dport);
        if (proto == 6) {
            t[12] = 0x50;
            t[13] = flags;
        } else {
            t[5] = 8;
        }
        b.insert(b.end(), ip.begin(), ip.end());
        return b;
    }
};

class BreakoutNode : public LimitNode
{
  protected:
    // The node on the three devices and one flow of client1.
    void make_breakout()
    {
        for (uint32_t id : {DEV_CLIENT, DEV_WAY1, DEV_WAY2}) {
            ASSERT_EQ(add_device(id), 160);
            vtrd_table_find_device(ctl->table, id)->ops.transmit = record_transmit;
        }
        int node = add_node(VTRD_NODE_BREAKOUT, 0, DEV_CLIENT, DEV_WAY1);
        ASSERT_GT(node, 0);
        node_id = uint32_t(node);
        struct vtrd_node *n = vtrd_table_find_node(ctl->table, node_id);
        ASSERT_EQ(vtrd_node_attach(n, 2, vtrd_table_find_device(ctl->table, DEV_WAY2), 0), 0);
        ASSERT_EQ(add_flow(node_id, client1, &flow_id), 416);
        flow = vtrd_table_find_flow(ctl->table, &flow_id);
        ASSERT_NE(flow, nullptr);
    }

    // The frame through `f`'s input step on `port`: the step's result.
    int inject(struct vtrd_flow *f, unsigned port, const frame &fr)
    {
        std::vector<uint8_t> b = fr.bytes();
        struct packet *p = packet_from_buffer(pool, b.data(), b.size());
        EXPECT_NE(p, nullptr);
        int r = vtrd_flow_input(f, port, p);
        packet_release(p);
        return r;
    }

    // The devices the frame left by, in sending order.
    std::vector<uint32_t> ways(unsigned port, const frame &fr, struct vtrd_flow *f = nullptr)
    {
        transmitted().clear();
        inject(f ? f : flow, port, fr);
        std::vector<uint32_t> out;
        for (auto &s : transmitted())
            out.push_back(s.dev);
        return out;
    }

    // Install-Rules of rule texts; op 0 replaces, 1 appends.
    int install_rules(const std::vector<std::string> &texts, uint32_t op = 0,
                      const struct vtrd_flow_id *id = nullptr)
    {
        Msg m(VANTRELD_MSG_INSTALL_RULES);
        m->status = op;
        m->u.install_rules.addr = {node_id, id ? *id : flow_id};
        m->u.install_rules.count = uint32_t(texts.size());
        for (size_t i = 0; i < texts.size(); i++) {
            struct ipfw_rule_spec spec;
            EXPECT_EQ(ipfw_parse_rule(&spec, texts[i].c_str(), 1), 0) << texts[i];
            memcpy(&m->u.install_rules.rules[i], &spec, sizeof(spec));
        }
        return call(vtrd_ctl_cmd_install_rules, m);
    }
};

} // namespace breakouttest
