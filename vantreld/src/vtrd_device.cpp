/*
 * Keeps the state that is common to devices of every encapsulation and the lifetime of devices and
 * their sockets. A device type sets its encapsulation, MTU adjustment, reference count and
 * operations, calls the initialiser, then has the interface's properties read into the MIB.
 * Reference counts drive tear-down: the last release calls the type's destroy operation, which
 * ends in the purge here. A dynamic socket holds a reference on its device and gives it back when
 * purged, so a device outlives such sockets. A negative count marks an object that is not counted.
 */
#include "vantreld/vtrd_device.h"

#include <linux/ethtool.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "libcommon/system.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"

namespace
{

// Each link is re-initialised once popped, so a subscriber keeps no pointers into a list head that
// is freed with the device.
void drop_subscribers(struct list *list)
{
    while (struct list *n = list_pop_head(list))
        list_init(n);
}

// Hardware types a device of each encapsulation accepts; 0 = any.
bool hwtype_fits(unsigned encap, unsigned hwtype)
{
    switch (encap) {
    case VTRD_ENCAP_RADIOTAP:
        return hwtype == ARPHRD_IEEE80211_RADIOTAP;
    case VTRD_ENCAP_ETHER:
    case VTRD_ENCAP_IP:
        // Loopback frames carry an Ethernet header too.
        return hwtype == ARPHRD_ETHER || hwtype == ARPHRD_LOOPBACK;
    default:
        return true;
    }
}

// Clamps to the 8-bit MIB field: 300 becomes 255, while 0 or a negative error result becomes 1.
uint8_t queue_count(int n)
{
    return uint8_t(n < 1 ? 1 : n > 255 ? 255 : n);
}

} // namespace

// Leaves the reference count, operations, port flags and MTU adjustment alone, so the caller may
// set them before, as vtrd_ether_create does on zeroed memory.
void vtrd_dev_init(struct vtrd_dev *dev, struct vtrd_ctl *ctl)
{
    list_init(&dev->divert_subscribers);
    list_init(&dev->delete_subscribers);
    list_init(&dev->private_subscribers);
    for (auto &l : dev->nodes)
        list_init(&l);
    hashlink_init(&dev->_table_link);
    dev->mib.vtrDevRxQueues = 1;
    dev->mib.vtrDevTxQueues = 1;
    dev->xdp_port = -1;
    dev->ctl = ctl;
}

void vtrd_dev_purge(struct vtrd_dev *dev)
{
    ASSERT(dev->_refcount == 0);
    drop_subscribers(&dev->divert_subscribers);
    drop_subscribers(&dev->delete_subscribers);
    drop_subscribers(&dev->private_subscribers);
}

// The encapsulation and mtu_adjust must be set before this call, which reads both. Missing driver
// or channel information is tolerated; any other failed query returns -1.
int vtrd_dev_set_ifindex(struct vtrd_dev *dev, unsigned ifindex)
{
    char name[IF_NAMESIZE];
    if (!if_indextoname(ifindex, name)) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to get name for ifindex %u: %s", ifindex,
            strerror(errno));
        return -1;
    }
    struct sockaddr hw = {};
    if (netdev_get_hwaddr(ifindex, &hw) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to get the hardware address of %s: %s", name,
            strerror(errno));
        return -1;
    }
    // For a hardware address, sa_family holds an ARPHRD_ type, not an address family.
    unsigned hwtype = hw.sa_family;
    if (!hwtype_fits(vtrd_dev_encap(dev), hwtype)) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Invalid Layer 2 protocol %u on %s", hwtype, name);
        // Set after logging, which could itself change errno.
        errno = EOPNOTSUPP;
        return -1;
    }
    dev->mib.vtrDevId = ifindex;
    // Clearing first and copying at most size - 1 bytes keeps the name terminated, with no remains
    // of a longer earlier one.
    memset(dev->mib.vtrDevIfName, 0, sizeof(dev->mib.vtrDevIfName));
    memcpy(dev->mib.vtrDevIfName, name, strnlen(name, sizeof(dev->mib.vtrDevIfName) - 1));
    memcpy(dev->mib.vtrDevAddress, hw.sa_data, 6);

    struct ethtool_drvinfo info = {};
    if (ethtool_get_drvinfo(ifindex, &info) == 0) {
        memcpy(dev->mib.vtrDevDriver, info.driver, sizeof(dev->mib.vtrDevDriver));
        memcpy(dev->mib.vtrDevVersion, info.version, sizeof(dev->mib.vtrDevVersion));
    }
    struct ethtool_channels ch = {};
    if (ethtool_get_channels(ifindex, &ch) == 0) {
        // A combined channel serves both directions and so counts in both: 4 combined and 2
        // receive channels give 6 receive and 4 transmit queues.
        dev->mib.vtrDevRxQueues = queue_count(int(ch.combined_count + ch.rx_count));
        dev->mib.vtrDevTxQueues = queue_count(int(ch.combined_count + ch.tx_count));
    } else {
        dev->mib.vtrDevRxQueues = queue_count(netdev_get_rx_queues(ifindex));
        dev->mib.vtrDevTxQueues = queue_count(netdev_get_tx_queues(ifindex));
    }
    return vtrd_dev_update_mtu(dev);
}

int vtrd_dev_update_mtu(struct vtrd_dev *dev)
{
    int mtu = netdev_get_mtu(dev->mib.vtrDevId);
    if (mtu < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to get MTU on interface %s: %s",
            dev->mib.vtrDevIfName, strerror(errno));
        return -1;
    }
    // Ethernet adds 14, so 1500 becomes 1514. The sum is clamped, not wrapped, to 16 bits: a
    // loopback MTU of 65536 ends as 65535.
    long m = long(mtu) + dev->mtu_adjust;
    dev->mib.vtrDevPort.vtrPortMTU = uint16_t(m < 0 ? 0 : m > 65535 ? 65535 : m);
    return 0;
}

int vtrd_dev_open_fabric(struct vtrd_dev *dev, ...)
{
    dev->mib.vtrDevFabricFlags = 1;
    return 0;
}

void vtrd_dev_notify_nodes(struct vtrd_dev *dev)
{
    for (unsigned port = 0; port < 4; port++) {
        // The safe iterator lets device_update unlink the node it is called for.
        list_for_each_safe(n, &dev->nodes[port])
        {
            // A node has one link per port, so the way back to its start depends on the port: for
            // port 2 it is the offset of _dev_links plus two list sizes.
            auto node = reinterpret_cast<struct vtrd_node *>(
                reinterpret_cast<char *>(n) - offsetof(struct vtrd_node, _dev_links) -
                port * sizeof(struct list));
            if (node->ops.device_update)
                node->ops.device_update(node, port);
        }
    }
}

// A null device fails like one of the wrong encapsulation. No reference is taken.
struct vtrd_dev *vtrd_dev_cast(struct vtrd_dev *dev, unsigned encap)
{
    if (!dev || vtrd_dev_encap(dev) != encap) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    return dev;
}

// The caller must not touch the device afterwards, as destroy may have freed it.
void vtrd_dev_release(struct vtrd_dev *dev)
{
    if (dev->_refcount < 0)
        return;
    ASSERT(dev->_refcount > 0);
    if (--dev->_refcount == 0)
        dev->ops.destroy(dev);
}

// A dynamic socket starts with one reference, owned by the caller. One embedded in its device
// takes no hold, since the device's count could then not reach zero. The descriptor starts as -1,
// so the caller stores it after this call.
void vtrd_sock_init(struct vtrd_sock *sock, struct vtrd_dev *dev, const void *addr, size_t addrlen,
                    unsigned proto, bool dynamic)
{
    if (dynamic) {
        ASSERT(dev->ops._newsock && dev->ops._delsock);
        sock->_refcount = 1;
        vtrd_dev_hold(dev);
    } else {
        sock->_refcount = -1;
    }
    sock->dev = dev;
    sock->_sockfd = -1;
    sock->mib.vtrSockProto = uint8_t(proto);
    sock->mib.vtrSockDevice = dev->mib.vtrDevId;
    memcpy(sock->mib.vtrSockIfName, dev->mib.vtrDevIfName, sizeof(sock->mib.vtrSockIfName));
    memset(&sock->mib.vtrSockAddress, 0, sizeof(sock->mib.vtrSockAddress));
    memcpy(&sock->mib.vtrSockAddress, addr,
           addrlen < sizeof(sock->mib.vtrSockAddress) ? addrlen : sizeof(sock->mib.vtrSockAddress));
    hashlink_init(&sock->_addr_link);
    multitable_link_init(&sock->_dev_link);
    multitable_link_init(&sock->_inet_link);
    // Inserted last, when the address, device and links are all filled in.
    vtrd_table_insert_socket(dev->ctl->table, sock);
}

void vtrd_sock_purge(struct vtrd_sock *sock)
{
    if (sock->_sockfd >= 0) {
        close(sock->_sockfd);
        sock->_sockfd = -1;
    }
    // Kept in a local because the socket's pointer is cleared before the release, which may
    // destroy the device.
    struct vtrd_dev *dev = sock->dev;
    vtrd_table_remove_socket(dev->ctl->table, sock);
    if (sock->_refcount >= 0) {
        ASSERT(sock->_refcount == 0);
        sock->dev = nullptr;
        vtrd_dev_release(dev);
    }
}

void vtrd_sock_release(struct vtrd_sock *sock)
{
    if (sock->_refcount < 0)
        return;
    ASSERT(sock->_refcount > 0);
    if (--sock->_refcount == 0)
        sock->dev->ops._delsock(sock);
}

void vtrd_sock_trace__(const struct vtrd_sock *sock, unsigned length)
{
    char text[96];
    log_sink(LOG_TRACE, __FILE__, __LINE__, "Socket %s receive %u bytes",
             vantreld_sockaddr_format(&sock->mib, text, sizeof(text)), length);
}

// Formats unconditionally; switch_locally tests vtrd_dev_trace_enabled first to spare that cost.
void vtrd_dev_trace__(const struct vtrd_dev *dev, const char *what, unsigned length)
{
    log_sink(LOG_TRACE, __FILE__, __LINE__, "Device %s encap %s %s %u bytes",
             dev->mib.vtrDevIfName, vantreld_encap_name(vtrd_dev_encap(dev)), what, length);
}

// The Ethernet device's multicast filters come with the Ethernet device type.
int vtrd_ether_join_group(struct vtrd_dev *dev, const uint8_t *)
{
    if (vtrd_dev_encap(dev) != VTRD_ENCAP_ETHER) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return 0;
}

int vtrd_ether_leave_group(struct vtrd_dev *dev, const uint8_t *)
{
    if (vtrd_dev_encap(dev) != VTRD_ENCAP_ETHER) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return 0;
}

// Error callback of a transmit queue, which is given the device as its argument by vtrd_txq_init;
// flow is null for frames sent without one.
void vtrd_dev_tx_error(void *dev, void *flow, const struct packet *, int)
{
    static_cast<struct vtrd_dev *>(dev)->tx_errors++;
    if (flow)
        static_cast<struct vtrd_flow *>(flow)->tx_errors++;
}
