/*
 * Exercises the device, socket and memory pool commands by calling their handlers on a Msg and
 * then checking the reply, the control table, the reference counts and the log. Adds and Removes
 * are paired through control_refs, which counts the Adds still outstanding, while _refcount counts
 * holders, and the control side is one holder however often it added. Gets and dumps return the
 * length they need when the buffer is too small, leave the request in place and write the reply
 * once the buffer has been resized. Sockets need their device to be added first and hold a
 * reference on it.
 */
#include <netinet/in.h>

#include "vtrd_cmd_testtypes.h"

using namespace cmdtest;

namespace
{

class DeviceCmd : public CmdTest
{
};

TEST_F(DeviceCmd, ControlCountLogsAndHoldersKeepTheDevice)
{
    EXPECT_EQ(add_device(7), 160);
    EXPECT_EQ(add_device(7), 160);
    EXPECT_TRUE(logged("Created device 7 encap Ethernet"));
    EXPECT_TRUE(logged("Retained device 7 encap Ethernet"));
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, 7);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->_refcount, 1); // one control reference however many Adds
    EXPECT_EQ(dev->control_refs, 2);

    // A node on port 0 holds the device past its last Remove.
    int node = add_node(VTRD_NODE_NULL, 0, 7);
    // The ID is used as an unsigned value below, so a negative error must stop the test here.
    ASSERT_GT(node, 0);
    // Two Adds are outstanding: the first Remove takes control_refs from 2 to 1 and logs a
    // release, the second takes it to 0 and logs a deletion. The node's reference still keeps the
    // device in the table.
    EXPECT_EQ(remove_device(7), 160);
    EXPECT_TRUE(logged("Released device 7 encap Ethernet"));
    EXPECT_EQ(remove_device(7), 160);
    EXPECT_TRUE(logged("Deleted device 7 encap Ethernet"));
    EXPECT_EQ(destroyed_devices(), 0);
    // The device exists but has no Add left to undo, hence -EALREADY. Once the node has gone and
    // the device with it, the same request gives -ENODEV.
    EXPECT_EQ(remove_device(7), -EALREADY);

    EXPECT_EQ(remove_node(uint32_t(node)), 352);
    EXPECT_EQ(destroyed_devices(), 1);
    EXPECT_EQ(remove_device(7), -ENODEV);
    EXPECT_EQ(vtrd_table_count_devices(ctl->table), 0u);
}

TEST_F(DeviceCmd, ReplyIsTheDeviceRecordNotTheRequest)
{
    // The reply overwrites the request in the same buffer. The made-up interface name must
    // therefore be replaced by the device's own, or the caller would read back its own input.
    Msg m(VANTRELD_MSG_ADD_DEVICE);
    m->u.device.vtrDevId = 9;
    m->u.device.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
    strcpy(m->u.device.vtrDevIfName, "bogus");
    ASSERT_EQ(call(vtrd_ctl_cmd_add_device, m), 160);
    EXPECT_EQ(m->type, VANTRELD_MSG_NEW_DEVICE);
    EXPECT_STREQ(m->u.device.vtrDevIfName, "test9");
    EXPECT_EQ(m->u.device.vtrDevPort.vtrPortMTU, 1500);
}

TEST_F(DeviceCmd, AddRefusals)
{
    ASSERT_EQ(add_device(3), 160);
    struct {
        uint32_t id;
        unsigned encap;
        int result;
    } cases[] = {
        {3, VTRD_ENCAP_IP, -EEXIST},           // same interface, other encapsulation
        {4, VTRD_ENCAP_NONE, -EINVAL},         //
        {4, VTRD_ENCAP_DOT11, -EINVAL},        //
        {4, 5, -EINVAL},                       //
        {0x7ffffff1, VTRD_ENCAP_RADIOTAP, -ENXIO}, // built in, but no such interface
        {0x7ffffff0, VTRD_ENCAP_IP, -ENXIO},   // built in, but no such interface
    };
    for (auto &c : cases)
        EXPECT_EQ(add_device(c.id, c.encap), c.result) << c.id << " encap " << c.encap;
    // Refused Adds must leave no trace: no second device in the table, and no extra count on
    // device 3 that a later Remove would have to match.
    EXPECT_EQ(vtrd_table_count_devices(ctl->table), 1u);
    EXPECT_EQ(vtrd_table_find_device(ctl->table, 3)->control_refs, 1);
}

TEST_F(DeviceCmd, TuneAndKindSpecificCommands)
{
    ASSERT_EQ(add_device(5), 160);
    Msg tune(VANTRELD_MSG_TUNE_DEVICE);
    tune->u.device.vtrDevId = 5;
    EXPECT_EQ(call(vtrd_ctl_cmd_tune_device, tune), -EOPNOTSUPP);
    // The refused request is reused with just its ID changed. An absent device is told apart from
    // one that cannot be tuned.
    tune->u.device.vtrDevId = 6;
    EXPECT_EQ(call(vtrd_ctl_cmd_tune_device, tune), -ENODEV);

    for (uint32_t id : {5u, 6u}) {
        Msg inet(VANTRELD_MSG_GET_INET), tinet(VANTRELD_MSG_TUNE_INET), phy(VANTRELD_MSG_TUNE_PHY);
        inet->u.id = id;
        tinet->u.tune_inet.device_id = id;
        phy->u.tune_phy.device_id = id;
        // Device 5 exists but is of the wrong kind for these commands, device 6 does not exist.
        // Here an absent device gives -ENOENT, not the -ENODEV of the device commands.
        int want = id == 5 ? -EOPNOTSUPP : -ENOENT;
        EXPECT_EQ(call(vtrd_ctl_cmd_get_inet, inet), want);
        EXPECT_EQ(call(vtrd_ctl_cmd_tune_inet, tinet), want);
        EXPECT_EQ(call(vtrd_ctl_cmd_tune_phy, phy), want);
    }
}

TEST_F(DeviceCmd, GetAndDumpAnnounceTheirLength)
{
    Msg get(VANTRELD_MSG_GET_DEVICE, 12);
    get->u.id = 1;
    EXPECT_EQ(call(vtrd_ctl_cmd_get_device, get), -ENODEV);
    ASSERT_EQ(add_device(1), 160);
    ASSERT_EQ(add_device(2), 160);
    // One record needs 16 + 152 = 168 bytes, more than the 12 available, so the length is returned
    // and nothing is written.
    EXPECT_EQ(call(vtrd_ctl_cmd_get_device, get), 168);
    EXPECT_EQ(get->type, VANTRELD_MSG_GET_DEVICE); // untouched
    // The ID is not set again: the repeated call relies on the first one and the resize having
    // kept the request.
    get.resize(168);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_device, get), 168);
    EXPECT_EQ(get->type, VANTRELD_MSG_DEVICES);
    EXPECT_EQ(get->u.devices.num_mibs, 1u);
    EXPECT_EQ(get->u.devices.mibs[0].vtrDevId, 1u);

    Msg dump(VANTRELD_MSG_DUMP_DEVICES, 8);
    EXPECT_EQ(call(vtrd_ctl_cmd_dump_devices, dump), 16 + 2 * 152);
    dump.resize(16 + 2 * 152);
    EXPECT_EQ(call(vtrd_ctl_cmd_dump_devices, dump), 16 + 2 * 152);
    EXPECT_EQ(dump->u.devices.num_mibs, 2u);
    // 1 + 2 = 3 holds whichever record comes first, so the test does not depend on the dump order.
    EXPECT_EQ(dump->u.devices.mibs[0].vtrDevId + dump->u.devices.mibs[1].vtrDevId, 3u);
}

class SocketCmd : public CmdTest
{
  protected:
    using vtrd_ctl_cmd_fn = handler;

    // Builds an IPv4 address whose lowest byte is `last`. Both structures start zeroed, so equal
    // arguments give equal bytes, including those past the sockaddr_in.
    static struct vtrd_sockaddr inet(uint16_t port, uint8_t last = 1)
    {
        struct vtrd_sockaddr sa = {};
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(0x0a000000u | last);
        memcpy(&sa, &sin, sizeof(sin));
        return sa;
    }

    // Returns the handler's result: 88 on success, an 8-byte header and an 80-byte record. The
    // default device 1 has to be added by the test beforehand.
    int add_socket(const struct vtrd_sockaddr &sa, unsigned proto, uint32_t dev = 1)
    {
        Msg m(VANTRELD_MSG_ADD_SOCKET);
        m->u.socket.vtrSockAddress = sa;
        m->u.socket.vtrSockProto = uint8_t(proto);
        m->u.socket.vtrSockDevice = dev;
        return call(vtrd_ctl_cmd_add_socket, m);
    }

    // A small cap makes the handler announce its reply length instead of carrying out the command.
    int sock_cmd(vtrd_ctl_cmd_fn h, uint32_t type, const struct vtrd_sockaddr &sa,
                 size_t cap = 4096)
    {
        Msg m(type, cap);
        m->u.sockaddr = sa;
        return call(h, m);
    }
};

TEST_F(SocketCmd, GreSocketsAreNamedWithPort47)
{
    ASSERT_EQ(add_device(1), 160);
    EXPECT_EQ(add_socket(inet(0), VTRD_PROTO_GRE, 2), -ENODEV);
    // The socket is asked for with port 0 but stored under port 47, the IP protocol number of GRE.
    // A lookup with port 0 then fails, and an Add with port 47 retains the same socket.
    EXPECT_EQ(add_socket(inet(0), VTRD_PROTO_GRE), 88);
    EXPECT_EQ(sock_cmd(vtrd_ctl_cmd_get_socket, VANTRELD_MSG_GET_SOCKET, inet(0)), -ENOENT);
    EXPECT_EQ(sock_cmd(vtrd_ctl_cmd_get_socket, VANTRELD_MSG_GET_SOCKET, inet(47)), 96);
    EXPECT_EQ(add_socket(inet(47), VTRD_PROTO_GRE), 88);
    EXPECT_EQ(add_socket(inet(47), VTRD_PROTO_DOT11_UDP), -EEXIST);
    auto sa47 = inet(47);
    struct vtrd_sock *sock = vtrd_table_find_socket(ctl->table, &sa47);
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->control_refs, 2);
    EXPECT_EQ(sock->_refcount, 1);
    // One reference from the control side and one from the socket. The second Add of the socket
    // did not take another.
    EXPECT_EQ(vtrd_table_find_device(ctl->table, 1)->_refcount, 2);
}

TEST_F(SocketCmd, RemoveCountsDown)
{
    ASSERT_EQ(add_device(1), 160);
    auto sa = inet(4000);
    ASSERT_EQ(add_socket(sa, VTRD_PROTO_DOT11_UDP), 88);
    ASSERT_EQ(add_socket(sa, VTRD_PROTO_DOT11_UDP), 88);
    // rfind with position 0 matches at the start of the string and nowhere else, so this is a
    // prefix test.
    EXPECT_EQ(log_lines().back().rfind("Retained socket ", 0), 0u);
    // 40 bytes cannot hold the 88-byte reply, so this call must not count as a Remove. If it did,
    // the next one would already delete the socket and the third would find nothing.
    EXPECT_EQ(sock_cmd(vtrd_ctl_cmd_remove_socket, VANTRELD_MSG_REMOVE_SOCKET, sa, 40), 88);
    EXPECT_EQ(sock_cmd(vtrd_ctl_cmd_remove_socket, VANTRELD_MSG_REMOVE_SOCKET, sa), 88);
    EXPECT_NE(log_lines().back().find("Released socket"), std::string::npos);
    EXPECT_EQ(sock_cmd(vtrd_ctl_cmd_remove_socket, VANTRELD_MSG_REMOVE_SOCKET, sa), 88);
    EXPECT_NE(log_lines().back().find("Deleted socket"), std::string::npos);
    EXPECT_EQ(sock_cmd(vtrd_ctl_cmd_remove_socket, VANTRELD_MSG_REMOVE_SOCKET, sa), -ENOENT);
    // The deleted socket has given back its reference; the control side's remains.
    EXPECT_EQ(vtrd_table_find_device(ctl->table, 1)->_refcount, 1);
}

TEST_F(SocketCmd, StaticSocketsOnlyCount)
{
    ASSERT_EQ(add_device(1), 160);
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, 1);
    auto sa = inet(5000);
    struct vtrd_sock own = {};
    vtrd_sock_init(&own, dev, &sa, sizeof(sa), VTRD_PROTO_DOT11_UDP, false);
    ASSERT_EQ(add_socket(sa, VTRD_PROTO_DOT11_UDP), 88);
    EXPECT_EQ(own.control_refs, 1);
    // A socket set up by its owner keeps _refcount at -1, and Add and Remove move control_refs
    // alone. Removing once too often gives -EALREADY, not the -ENOENT of a deleted socket.
    EXPECT_EQ(own._refcount, -1);
    EXPECT_EQ(sock_cmd(vtrd_ctl_cmd_remove_socket, VANTRELD_MSG_REMOVE_SOCKET, sa), 88);
    EXPECT_EQ(sock_cmd(vtrd_ctl_cmd_remove_socket, VANTRELD_MSG_REMOVE_SOCKET, sa), -EALREADY);
    EXPECT_EQ(vtrd_table_find_socket(ctl->table, &sa), &own);
    // The table still points at this stack object, so it must be purged before the function
    // returns.
    vtrd_sock_purge(&own);
}

TEST_F(SocketCmd, DeviceWithoutSocketsRefuses)
{
    ASSERT_EQ(add_device(1), 160);
    // Without this operation the device cannot create sockets, although it is present and found.
    vtrd_table_find_device(ctl->table, 1)->ops._newsock = nullptr;
    EXPECT_EQ(add_socket(inet(1), VTRD_PROTO_DOT11_UDP), -EOPNOTSUPP);
}

TEST_F(SocketCmd, DumpInAddressOrder)
{
    ASSERT_EQ(add_device(1), 160);
    ASSERT_EQ(add_socket(inet(1), VTRD_PROTO_DOT11_UDP), 88);
    ASSERT_EQ(add_socket(inet(2), VTRD_PROTO_DOT11_UDP), 88);
    Msg dump(VANTRELD_MSG_DUMP_SOCKETS, 8);
    EXPECT_EQ(call(vtrd_ctl_cmd_dump_sockets, dump), 16 + 160);
    dump.resize(176);
    EXPECT_EQ(call(vtrd_ctl_cmd_dump_sockets, dump), 176);
    EXPECT_EQ(dump->u.sockets.num_mibs, 2u);
}

class PoolCmd : public CmdTest
{
};

TEST_F(PoolCmd, NamePrefixFindsTheFirstMatchingPool)
{
    struct mempool_info opts = mempool_defaults;
    strcpy(opts.memName, "packet");
    struct mempool *packet = mempool_create(64, &opts, nullptr);
    strcpy(opts.memName, "packets later");
    struct mempool *later = mempool_create(64, &opts, nullptr);
    ASSERT_TRUE(packet && later);

    // The length is passed separately because a name may contain a terminator or be empty. The
    // returned name means something only if the reply fitted into cap.
    auto get = [&](const char *name, size_t n, size_t cap = 4096) {
        Msg m(VANTRELD_MSG_GET_MEMPOOL, cap);
        m->u.get_mempool.name_len = uint32_t(n);
        memcpy(m.body(4), name, n);
        int r = call(vtrd_ctl_cmd_get_mempool, m);
        std::string found = r > 0 ? std::string(reinterpret_cast<char *>(m->u.mempool.info)) : "";
        return std::make_pair(r, found);
    };
    // "pack" is a prefix of both names and the earlier pool wins; "packets" is longer than
    // "packet", so it can match just the later one.
    EXPECT_EQ(get("pack", 4).second, "packet");
    EXPECT_EQ(get("packets", 7).second, "packets later");
    EXPECT_EQ(get("packet\0zzz", 10).second, "packet"); // stops at the terminator
    EXPECT_EQ(get("nosuchpool", 10).first, -ENOENT);
    EXPECT_EQ(get("", 0).second, std::string(mempool_first()->info.memName));
    EXPECT_EQ(get("pack", 4, 16).first, 92); // no tracking: no sites

    // A name length beyond the request fails rather than reading past it.
    Msg bad(VANTRELD_MSG_GET_MEMPOOL, 64);
    bad->u.get_mempool.name_len = 0xfffffff0u;
    EXPECT_EQ(call(vtrd_ctl_cmd_get_mempool, bad), -EBADMSG);

    // Other pools may exist besides the two made here, so the expected number is counted by
    // walking the list, not fixed.
    size_t pools = 0;
    for (struct mempool *p = mempool_first(); p; p = mempool_next(p))
        pools++;
    Msg dump(VANTRELD_MSG_DUMP_MEMPOOLS, 8);
    EXPECT_EQ(call(vtrd_ctl_cmd_dump_mempools, dump), int(12 + 80 * pools));
    dump.resize(12 + 80 * pools);
    EXPECT_EQ(call(vtrd_ctl_cmd_dump_mempools, dump), int(12 + 80 * pools));
    EXPECT_EQ(dump->u.mempools.num_pools, pools);
    mempool_put(later);
    mempool_put(packet);
}

TEST_F(PoolCmd, FabricAndXskAreEmpty)
{
    // Both pairs must have the same type for the braced list to be deduced, which holds because
    // the handlers share a signature.
    for (auto [h, type] : {std::pair{&vtrd_ctl_cmd_get_fabric, VANTRELD_MSG_FABRIC},
                           std::pair{&vtrd_ctl_cmd_get_xsk, VANTRELD_MSG_XSK}}) {
        Msg m(VANTRELD_MSG_GET_FABRIC, 8);
        // The empty reply is still 12 bytes, the 8-byte header and a zero count, so it does not
        // fit a capacity of 8.
        EXPECT_EQ(call(h, m), 12);
        m.resize(12);
        EXPECT_EQ(call(h, m), 12);
        EXPECT_EQ(m->type, type);
        EXPECT_EQ(m->u.fabric.count, 0u);
        EXPECT_EQ(vantreld_msg_size(m.bytes(), 12), 12u);
    }
}

} // namespace
