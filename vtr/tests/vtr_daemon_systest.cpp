// vtr against the daemon executable in a namespace of its own: devices,
// sockets, nodes and flows built with vtr and read back in their exact
// formats, read-modify-write commands seen in the daemon's records, the
// daemon's own refusals passed on, batches that apply all or nothing, and
// the daemon's death in the middle of a command.
#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "vtr_daemon.h"

using namespace vtr_test;

namespace
{

// Indents for the continuation lines of the printed records. A name padded to 10 columns plus two
// spaces makes 12, and "[0] " under it makes 16. A flow id is 25 characters, so with two spaces
// its lines start at 27, and the counters below a flow's "[0] " at 31.
const std::string I12(12, ' ');
const std::string I16(16, ' ');
const std::string I27(27, ' ');
const std::string I31(31, ' ');

// Two lines with no newline after the second, so callers append their own. The exact zeros hold
// only while no traffic crosses the object, which is why make_veth() turns IPv6 off.
std::string zero_counters(const std::string &indent)
{
    return indent + "Rx bytes: 0 (0 B)  Rx packets: 0\n" + indent +
           "Tx bytes: 0 (0 B)  Tx packets: 0";
}

// The fixture is the daemon as well as the test: vtr(), out() and the library's `client` all reach
// the same process, so what one side changes can be read back through the other. TearDown() stops
// the daemon and expects exit status 0, so a test that kills it must do so through stop().
class Vtr : public DaemonTest
{
  protected:
    // Empty and 0 until make_veth() or the test itself fills them; dev() is meaningful only after
    // that.
    std::string veth;
    unsigned ifindex = 0;

    // A veth pair with 10.9.0.1 on this side; no IPv6, so that no traffic
    // moves the counters the tests read back.
    void make_veth(testsupport::NetNs &ns)
    {
        // The sysctls come before the links are created and raised: "default" is what a new
        // interface inherits, and an interface that comes up with IPv6 on sends packets of its
        // own. The function returns void because the ASSERT macros need it; a failure there leaves
        // this helper only, not the calling test.
        veth = ns.unique("va");
        std::string peer = ns.unique("vb");
        auto r = ns.sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
                       "sysctl -qw net.ipv6.conf.default.disable_ipv6=1 && ip link set lo up && "
                       "ip link add " + veth + " type veth peer name " + peer + " && " +
                       "ip addr add 10.9.0.1/24 dev " + veth + " && ip addr add 10.9.0.2/24 dev " +
                       peer + " && ip link set " + veth + " up && ip link set " + peer + " up");
        ASSERT_EQ(r.status, 0) << r.err;
        ifindex = if_nametoindex(veth.c_str());
        ASSERT_NE(ifindex, 0u);
    }

    // The daemon names a device after its kernel interface index, so the name is known before the
    // device is added: index 7 gives "dev7".
    std::string dev() const { return "dev" + std::to_string(ifindex); }

    // Returns the id that vtr prints for the new flow. The output must be 26 characters, a
    // 25-character id and a newline, and the newline is cut off so the id can be used as an
    // argument. The checks are EXPECTs because a function that returns a value cannot use ASSERT.
    std::string add_flow(uint32_t node, const std::string &sta)
    {
        Result r = vtr({"add", "flow", "bssid", "02:00:00:00:00:aa", "sta", sta,
                        "node" + std::to_string(node)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), 26u) << r.out;
        return r.out.substr(0, 25);
    }

    // Fetches the record through the client library, not through vtr, so that a mistake in how vtr
    // prints or sets a flow cannot hide itself.
    struct vtrd_flow_mib flow_record(const std::string &id)
    {
        struct vtrd_flow_id fid;
        struct vtrd_flow_mib mib = {};
        EXPECT_EQ(vantreld_flow_id_parse(id.c_str(), &fid), 0);
        EXPECT_EQ(vtrc_get_flow(client, &fid, &mib), 0) << strerror(errno);
        return mib;
    }

    // A refusal is exit status 1, exactly `err` on standard error (its newline included) and
    // nothing on standard output. The joined arguments only label a failure.
    void expect_refused(const std::vector<std::string> &args, const std::string &err)
    {
        Result r = vtr(args);
        std::string text;
        for (const auto &a : args)
            text += a + " ";
        EXPECT_EQ(r.status, 1) << text;
        EXPECT_EQ(r.err, err) << text;
        EXPECT_EQ(r.out, "") << text;
    }

    // Needs start() first, which sets `rundir`. There is one file name, so each call replaces the
    // batch before it. The unnamed stream is destroyed at the end of its statement, which flushes
    // and closes the file before vtr reads it. The mode is set explicitly so that the batch run as
    // another user can read it whatever the umask.
    std::string batch_file(const std::string &text)
    {
        std::string path = rundir + "/batch";
        std::ofstream(path) << text;
        chmod(path.c_str(), 0644);
        return path;
    }
};

TEST_F(Vtr, DevicesAndSocketsReadBack)
{
    // The namespace comes before start(): the daemon is forked from this process and inherits the
    // network namespace it is in.
    WITH_NETNS(ns);
    make_veth(ns);
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);

    EXPECT_EQ(out({"add", "dev", veth, "encap", "udpip"}), dev() + "\n");
    struct vtrd_dev_mib mib;
    // The version and queue counts are taken from the daemon's record because they depend on the
    // host; the rest of the expected text is fixed.
    ASSERT_EQ(vtrc_get_device(client, ifindex, &mib), 0);
    char name[16];
    // "dev7" is padded with six spaces to 10 columns, and the two spaces that follow bring the
    // text to column 12, in line with I12.
    snprintf(name, sizeof(name), "%-10s", dev().c_str());
    const std::string device = std::string(name) + "  Iface: " + veth + "\n" + I12 +
                               "Driver: veth  Ver: " + mib.vtrDevVersion + "\n" + I12 +
                               "Rx queues: " + std::to_string(mib.vtrDevRxQueues) +
                               "  Tx queues: " + std::to_string(mib.vtrDevTxQueues) +
                               "  Fabric port: 0\n" + I12 + "Encap: IP  MTU: 1500\n" +
                               zero_counters(I12) + "\n";
    // The daemon's name and the interface's name select the same device and must print the same
    // text.
    EXPECT_EQ(out({"show", dev()}), device);
    EXPECT_EQ(out({"show", veth}), device);
    // A dump ends each record with an empty line, hence the extra newline here and in the dumps
    // below.
    EXPECT_EQ(out({"dump", "devices"}), device + "\n");

    EXPECT_EQ(out({"add", "sock", "10.9.0.1:5000", "proto", "udp", veth}), "10.9.0.1:5000\n");
    // GRE has no ports, so the socket is named with GRE's IP protocol number, 47, in the port's
    // place. `show` leaves that number out.
    EXPECT_EQ(out({"add", "sock", "10.9.0.1", "proto", "gre", dev()}), "10.9.0.1:47\n");
    char ifname[16];
    snprintf(ifname, sizeof(ifname), "%-10s", veth.c_str());
    const std::string udp = std::string(ifname) + "  Inet: 10.9.0.1:5000  Proto: 802.11/UDP\n" +
                            zero_counters(I12) + "\n";
    const std::string gre = std::string(ifname) + "  Inet: 10.9.0.1  Proto: 802.3/GRE\n" +
                            zero_counters(I12) + "\n";
    EXPECT_EQ(out({"show", "sock", "10.9.0.1:5000"}), udp);
    EXPECT_EQ(out({"show", "sock", "10.9.0.1", "proto", "gre"}), gre);
    // Each record is searched for on its own, so the test does not depend on the order of the
    // dump.
    std::string sockets = out({"dump", "sockets"});
    EXPECT_NE(sockets.find(udp + "\n"), std::string::npos) << sockets;
    EXPECT_NE(sockets.find(gre + "\n"), std::string::npos) << sockets;

    std::string inet = out({"show", dev(), "inet"});
    // Labels are right-aligned to 20 columns: 10 spaces before "IP Version", 11 before
    // "Interface". Only these two lines are compared as text; the rest is held to the total of 20
    // lines.
    const std::string head = "          IP Version: 4\n           Interface: " + veth + "\n";
    EXPECT_EQ(inet.substr(0, head.size()), head);
    EXPECT_EQ(std::count(inet.begin(), inet.end(), '\n'), 20);
    EXPECT_NE(out({"show", dev(), "inet6"}).find("          IP Version: 6\n"), std::string::npos);

    // What the device kind does not offer, the daemon refuses.
    expect_refused({"show", dev(), "phy"}, "Operation not supported\n");
    expect_refused({"tune", dev(), "phy", "channel", "6"}, "Operation not supported\n");
    expect_refused({"show", "sock", "ethernet", dev()}, "No such file or directory\n");

    // Without "proto" the address and port find the UDP socket; the GRE one has to be named with
    // its protocol.
    EXPECT_EQ(out({"remove", "sock", "10.9.0.1:5000"}), "");
    expect_refused({"show", "sock", "10.9.0.1:5000"}, "No such file or directory\n");
    EXPECT_EQ(out({"remove", "sock", "10.9.0.1", "proto", "gre"}), "");
    EXPECT_EQ(out({"remove", dev()}), "");
    EXPECT_EQ(out({"dump", "devices"}), "");
    // A missing device has an error of its own, unlike a missing socket, node flow or pool, which
    // give "No such file or directory".
    expect_refused({"show", dev()}, "No such device\n");
}

// A datagram too big for the receive buffers is dropped whole, never passed
// on cut: `show dev` counts it.
TEST_F(Vtr, DatagramsDroppedWholeAreCountedOnTheDevice)
{
    WITH_NETNS(ns);
    veth = ns.unique("va");
    // The far end lives in a second namespace so that the datagram really crosses the veth pair.
    // With both addresses in one namespace the kernel would deliver it over loopback.
    const std::string other = ns.unique("vb"), peer = ns.name() + "q";
    ASSERT_TRUE(testsupport::netns_add(peer));
    // A named namespace outlives the process, so it is deleted on every way out of the test, a
    // failed ASSERT included. The guard is declared only after the namespace was created.
    struct Gone {
        std::string name;
        ~Gone() { testsupport::sh("ip netns del " + name + " 2>/dev/null"); }
    } gone{peer};
    const std::string at_peer = "ip netns exec " + peer + " ";
    auto r = ns.sh("ip link set lo up && ip link add " + veth + " type veth peer name " + other +
                   " netns " + peer + " && ip addr add 10.9.0.1/24 dev " + veth +
                   " && ip link set " + veth + " up && " + at_peer + "ip addr add 10.9.0.2/24 dev " +
                   other + " && " + at_peer + "ip link set " + other + " up");
    ASSERT_EQ(r.status, 0) << r.err;
    ifindex = if_nametoindex(veth.c_str());
    // 32 buffers of 1 KiB hold less than 32 KiB.
    extra_args = {"--buffer-size", "1024"};
    // `extra_args` has to be filled by now, as start() builds the daemon's command line from it.
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    EXPECT_EQ(out({"add", "dev", veth, "encap", "udpip"}), dev() + "\n");
    EXPECT_EQ(out({"add", "sock", "10.9.0.1:5000", "proto", "udp", veth}), "10.9.0.1:5000\n");
    // The field is printed only once something was dropped; before that the word must not appear
    // at all.
    EXPECT_EQ(out({"show", dev()}).find("truncated"), std::string::npos);

    // 40000 bytes exceed the 32768 that the buffers could hold at most. At an MTU of 1500 the
    // datagram travels as 28 IP fragments, but the kernel reassembles them before the socket sees
    // them, so the expected count is 1.
    r = testsupport::run({"ip", "netns", "exec", peer, "/usr/bin/python3", "-c",
                          "import socket\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "s.sendto(bytes(40000), ('10.9.0.1', 5000))\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct vtrd_dev_mib mib = {};
    // The sender returns before the daemon has read its socket, so the counter is polled, for
    // about 5 s at most.
    for (int i = 0; i < 500; i++) {
        ASSERT_EQ(vtrc_get_device(client, ifindex, &mib), 0) << strerror(errno);
        if (mib.vtrDevPort.vtrInputTruncated != 0)
            break;
        usleep(10000);
    }
    EXPECT_EQ(mib.vtrDevPort.vtrInputTruncated, 1u);
    EXPECT_EQ(mib.vtrDevPort.vtrInputPackets, 0u) << "nothing was passed on";
    EXPECT_NE(out({"show", dev()}).find("Rx packets: 0  Rx truncated: 1\n"), std::string::npos);
}

TEST_F(Vtr, NodesAndFlowsReadBack)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    // The grammar has no form of the null node: it is made through the
    // client library, and everything else through vtr.
    uint32_t node = add_null_node();
    std::string n = "node" + std::to_string(node);
    char name[16];
    snprintf(name, sizeof(name), "%-10s", n.c_str());
    // A null node has two ports, each with its own counters 4 columns further in, under the text
    // after "[0] ".
    const std::string shown = std::string(name) + "  Type: Null\n" + I12 + "[0] Encap: Ethernet\n" +
                              zero_counters(I16) + "\n" + I12 + "[1] Encap: Ethernet\n" +
                              zero_counters(I16) + "\n";
    EXPECT_EQ(out({"show", n}), shown);
    EXPECT_EQ(out({"dump", "nodes"}), shown + "\n");
    // A path-MTU node toward a peer reads back with its type.
    Result pm = vtr({"add", "pmtu", "10.0.0.2"});
    ASSERT_EQ(pm.status, 0) << pm.err;
    // rfind with position 0 matches only at the start, so this is a prefix test. The number is the
    // daemon's choice and is taken from the output for the commands below.
    ASSERT_EQ(pm.out.rfind("node", 0), 0u) << pm.out;
    std::string pmtu = pm.out.substr(0, pm.out.find('\n'));
    EXPECT_NE(out({"show", pmtu}).find("Type: PMTU"), std::string::npos);
    EXPECT_EQ(out({"remove", pmtu}), "");
    // A route that links a node to itself is refused as the daemon refuses it.
    expect_refused({"add", "route", n + ":0/" + n + ":1"}, "Invalid argument\n");

    std::string id = add_flow(node, "02:00:00:00:00:01");
    // The daemon's view: the BSSID and MTUs its node gives the flow.
    struct vtrd_flow_mib rec = flow_record(id);
    // Only `mtu` is initialised here, and it must be: a port whose MTU is 0 prints no MTU, and its
    // empty string then adds nothing to the expected text. `bssid` holds 17 characters and the
    // terminator.
    char bssid[18], mtu[2][16] = {};
    const uint8_t *b = rec.vtrFlowBSSID;
    snprintf(bssid, sizeof(bssid), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
             b[5]);
    for (int p = 0; p < 2; p++)
        if (rec.vtrFlowPort[p].vtrPortMTU)
            snprintf(mtu[p], sizeof(mtu[p]), "  MTU: %u", rec.vtrFlowPort[p].vtrPortMTU);
    const std::string flow = id + "  BSSID: " + bssid + " MAC: 02:00:00:00:00:01\n" + I27 +
                             "[0] Encap: Ethernet" + mtu[0] + "\n" + zero_counters(I31) + "\n" +
                             I27 + "[1] Encap: Ethernet" + mtu[1] + "\n" + zero_counters(I31) +
                             "\n";
    EXPECT_EQ(out({"show", "flow", id}), flow);
    EXPECT_NE(out({"dump", "flows"}).find(flow + "\n"), std::string::npos);

    // A group client's flow: multicast and broadcast classes 3.
    std::string group = add_flow(node, "01:00:5e:00:00:01");
    // 0x78 is four adjacent bits, two 2-bit classes both at 3 (0x18 and 0x60). The low bit of the
    // first octet, 01, marks a group address; the client at 02 has it clear and gets neither
    // class.
    EXPECT_EQ(flow_record(group).vtrFlowFlags & 0x78, 0x78);
    EXPECT_EQ(flow_record(id).vtrFlowFlags & 0x78, 0);

    // Flow settings change their own bits of the daemon's record.
    uint16_t before = flow_record(id).vtrFlowFlags;
    // Isolation occupies the two bits 0x300, where "y" sets 0x200; resequencing is the bit 0x4.
    // From flags of 0 the steps give 0x200, 0x204, 0x4 and 0 again. Comparing against `before`
    // also proves that the other bits stay.
    EXPECT_EQ(out({"tune", "flow", id, "isolation", "y"}), "");
    EXPECT_EQ(flow_record(id).vtrFlowFlags, (before & ~0x300) | 0x200);
    EXPECT_EQ(out({"tune", "flow", id, "resequence", "1"}), "");
    EXPECT_EQ(flow_record(id).vtrFlowFlags, (before & ~0x300) | 0x200 | 0x4);
    EXPECT_EQ(out({"tune", "flow", id, "isolation", "0"}), "");
    EXPECT_EQ(out({"tune", "flow", id, "resequence", "n"}), "");
    EXPECT_EQ(flow_record(id).vtrFlowFlags, before & ~0x304);

    // A node type without MAC records prints none; the per-flow commands
    // of other node kinds are refused by the daemon.
    EXPECT_EQ(out({"show", n, "mac"}), "");
    expect_refused({"show", n, "chain"}, "Operation not supported\n");
    expect_refused({"show", n, "flow", id, "limits"}, "Operation not supported\n");
    expect_refused({"tune", n, "flow", id, "limit", "in", "rate", "1", "Mbps"},
                   "Operation not supported\n");
    expect_refused({"tune", n, "flow", id, "add", "rule", "permit in ip from any to any"},
                   "Operation not supported\n");
    expect_refused({"show", n, "flow", id, "url"}, "Operation not supported\n");

    EXPECT_EQ(out({"remove", "flow", id}), "");
    expect_refused({"show", "flow", id}, "No such file or directory\n");
    // The group client's flow still exists here; the node can be removed all the same.
    EXPECT_EQ(out({"remove", n}), "");
}

TEST_F(Vtr, LogAndMemory)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    struct log_config config;
    // The configuration is read first because it is set as a whole: the fields not changed here go
    // back as they came.
    ASSERT_EQ(vtrc_get_log(client, &config), 0);
    // Bits 0 and 2, which print as "vantreld" and "mod2".
    config.modules = 0x5;
    config.level = 1;
    ASSERT_EQ(vtrc_set_log(client, &config), 0);

    EXPECT_EQ(out({"show", "log"}), "Log level: 1\nLog modules: vantreld mod2\n"
                                    "Log trace: 00:00:00:00:00:00\n");
    // A level leaves the modules; a module list leaves the level.
    EXPECT_EQ(out({"tune", "log", "level", "3"}), "");
    ASSERT_EQ(vtrc_get_log(client, &config), 0);
    EXPECT_EQ(config.level, 3);
    EXPECT_EQ(config.modules, 0x5u);
    // A sign may stand alone before the name. Clearing bit 0 turns 0x5 into 0x4.
    EXPECT_EQ(out({"tune", "log", "module", "-", "vantreld"}), "");
    ASSERT_EQ(vtrc_get_log(client, &config), 0);
    EXPECT_EQ(config.modules, 0x4u);
    EXPECT_EQ(config.level, 3);
    // The sign carries over to the names after it: "covrad" is added too, so 0x4 gains 0x1 and 0x2
    // and becomes 0x7.
    EXPECT_EQ(out({"tune", "log", "module", "+vantreld", "covrad"}), "");
    ASSERT_EQ(vtrc_get_log(client, &config), 0);
    EXPECT_EQ(config.modules, 0x7u);
    // Setting a trace address also raises the level, from 3 to 5. Clearing the address below
    // leaves the level at 5.
    EXPECT_EQ(out({"tune", "log", "trace", "02:00:00:00:00:07"}), "");
    EXPECT_EQ(out({"show", "log"}), "Log level: 5\nLog modules: vantreld covrad mod2\n"
                                    "Log trace: 02:00:00:00:00:07\n");
    EXPECT_EQ(out({"tune", "log", "trace"}), "");
    ASSERT_EQ(vtrc_get_log(client, &config), 0);
    EXPECT_EQ(config.level, 5);
    EXPECT_EQ(memcmp(config.target, "\0\0\0\0\0\0", 6), 0);

    // The position in this list is the module's bit number, and a bit without a name prints as
    // "mod" and that number: "mod2" is third, counted from 0.
    EXPECT_EQ(out({"show", "modules"}), "vantreld covrad mod2 mod3 dot11 covra mod6 common mod8 "
                                        "mod9 netlink dtls mod12 inet ipfw mod15 mod16 usock\n");
    const std::string pool = "packet {\n    object size:   ";
    // Only the start is compared, as the sizes after it depend on the build.
    EXPECT_EQ(out({"show", "memory", "packet"}).substr(0, pool.size()), pool);
    EXPECT_NE(out({"dump", "memory"}).find("}\n\n"), std::string::npos);
    expect_refused({"show", "memory", "nosuchpool"}, "No such file or directory\n");
}

TEST_F(Vtr, FindsTheDaemon)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    // Exactly one line: daemons in other network namespaces are not listed. Instances count from
    // 0, so "-i 1" below finds none.
    EXPECT_EQ(out({"-l"}), "0  pid=" + std::to_string(pid) + "\n");
    EXPECT_EQ(out({"-i", "0", "check"}), "");
    EXPECT_EQ(out({"-p", std::to_string(pid), "check"}), "");
    expect_refused({"-i", "1", "check"}, "vantreld instance #1 not found\n");
}

TEST_F(Vtr, BatchAppliesAllOrNothing)
{
    WITH_NETNS(ns);
    make_veth(ns);
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    const std::string add_dev = "add dev " + veth + " encap udpip\n";
    const std::string add_sock = "add sock 10.9.0.1:5000 proto udp " + dev() + "\n";

    // A line too long, or one that does not parse, applies nothing: the
    // lines before it are not sent either.
    std::string long_line = "dump nodes" + std::string(1490, ' ') + "x\n";
    // Each pair is a batch and the error expected after its path. In both, a valid "add dev" comes
    // before the bad line, so the empty device dump shows that nothing was sent before the whole
    // batch had been parsed.
    for (const auto &[text, err] : std::vector<std::pair<std::string, std::string>>{
             {add_dev + long_line + "dump devices\n", ": 2: Invalid command\n"},
             {add_dev + add_sock + "add dev " + veth + " encap nothing\n",
              ": 3: Invalid command\n"}}) {
        std::string path = batch_file(text);
        Result r = vtr({"-c", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, path + err);
        EXPECT_EQ(out({"dump", "devices"}), "");
        EXPECT_EQ(out({"check"}), "");
    }

    // A valid batch, echoed line by line with -d.
    std::string path = batch_file("# set-up\n" + add_dev + add_sock + "\nshow " + dev() + "\n");
    Result r = vtr({"-d", "-c", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each command is echoed just before its own output. The comment line is not echoed, so the
    // text begins with "add dev".
    EXPECT_EQ(r.out.substr(0, add_dev.size() + dev().size() + 1), add_dev + dev() + "\n");
    EXPECT_NE(r.out.find("show " + dev() + "\n" + dev()), std::string::npos) << r.out;
    EXPECT_EQ(out({"check"}), "");
    EXPECT_NE(out({"show", "sock", "10.9.0.1:5000"}), "");

    // A line the daemon refuses stops the batch with its line number; the
    // transaction is closed all the same.
    path = batch_file("dump nodes\nremove dev999999\nremove " + dev() + "\n");
    // "dev999999" is valid grammar, so the batch gets past parsing and fails only at the daemon.
    // The third line is not run, which is why the device is still listed afterwards.
    r = vtr({"-c", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path + ": 2: No such device\n");
    EXPECT_EQ(out({"check"}), "");
    EXPECT_NE(out({"dump", "devices"}), "");

    // From standard input.
    r = vtr({"-c", "-"}, "remove sock 10.9.0.1:5000\nremove " + dev() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(out({"dump", "devices"}), "");
}

TEST_F(Vtr, RefusedTransactionFailsTheBatch)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    const struct passwd *nobody = getpwnam("nobody");
    REQUIRE_ENV(nobody != nullptr, "no user nobody");
    // Another user may read but not configure: the transaction is refused
    // (its configure or, where the IPC client lets a refused configure
    // pass, its commit), and the batch fails although every line ran.
    std::string path = batch_file("dump nodes\nshow log\n");
    // `exec` replaces the shell, so the status waited for is that of vtr itself. The groups are
    // cleared because supplementary groups would otherwise survive the change of user.
    std::string cmd = "exec setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                      " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups " VTR_EXE
                      " -c " + path;
    Process p("/bin/sh", {"-c", cmd}, env, "sh");
    const Result &r = p.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    // The text is left open because either step may be the one refused.
    EXPECT_NE(r.err, "");
    EXPECT_EQ(out({"check"}), "");
}

TEST_F(Vtr, DaemonDeathEndsTheCommand)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    // Listening: its subscriptions hold sockets in the daemon.
    int base = idle_fds();
    Process listen(VTR_EXE, {"listen"}, env);
    // Waits up to about 2 s for a descriptor above the settled count, the sign that a subscription
    // has arrived. Killing the daemon earlier could make vtr fail for not finding it, which is
    // another case.
    for (int i = 0; i < 200 && daemon_fds() <= base; i++)
        usleep(10000);
    // stop() also reaps the process and resets `pid`, so the shut() in TearDown() does not expect
    // a clean exit from a daemon killed on purpose.
    stop(SIGKILL);
    const Result &r = listen.wait(10000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, "");
}

} // namespace
