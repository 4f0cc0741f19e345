// The WAN port: the data plane's device on the interface toward the
// controller, its divert subscription and one data-plane UDP socket per
// address family, re-bound as the kernel reports address changes.  The
// same rtnetlink events remove radios and services whose interfaces go.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_link.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_server.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libdtls/dtls.h"
#include "vtrc/vantrelc.h"

// Ranks an IPv4 address by reach: 0 loopback, 1 link-local, 2 private, 3 anything else. new_addr
// compares the ranks with <=, so their order matters as much as their being distinct. The
// unspecified address also ranks 3, which is why new_addr tests for zero separately.
unsigned covrad_inet_class(const struct in_addr *addr)
{
    // s_addr is kept in network order, so the bytes in memory are the dotted quad from left to
    // right on any host.
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&addr->s_addr);
    if (a[0] == 127)
        return 0;
    if (a[0] == 169 && a[1] == 254)
        return 1;
    // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0 is
    // 16, while 32 & 0xf0 is 32.
    if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168))
        return 2;
    return 3;
}

// The same scale for IPv6, so that both families follow one rule in new_addr. The unspecified
// address is not caught here and ranks 3; callers must test for it themselves.
unsigned covrad_inet6_class(const struct in6_addr *addr)
{
    const uint8_t *a = addr->s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(addr))
        return 0;
    // Matches fe80::/10: the mask keeps two bits of the second byte, so 0xbf still matches, while
    // 0xc0 falls through to the next test and ranks 2.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return 1;
    if (a[0] >= 0xfc)
        return 2;
    return 3;
}

namespace
{

// A tentative address (IPv6 duplicate detection) reads as EAGAIN: a few
// short waits, then the interface counts as having none, so that a stuck
// address cannot stall the daemon's one thread.
constexpr int ADDR_TRIES = 10;

// Returns 0 with the address, or -1 with *addr zeroed. The zeroing is part of the contract:
// covrad_ctl_modify_port ignores the result and takes a zero address to mean none.
int read_addr(uint32_t ifindex, int family, void *addr, size_t len)
{
    for (int tries = 0;; tries++) {
        int rc = family == AF_INET
                     ? netdev_get_inet_addr(ifindex, static_cast<struct in_addr *>(addr))
                     : netdev_get_inet6_addr(ifindex, static_cast<struct in6_addr *>(addr));
        if (rc == 0)
            return 0;
        // Any error but EAGAIN ends the loop at once. The tenth failure leaves without a pause, so
        // a stuck address costs at most nine waits of 100 ms, about 0.9 s per family.
        if (errno != EAGAIN || tries + 1 >= ADDR_TRIES)
            break;
        struct timespec pause = {0, 100 * 1000 * 1000};
        // A signal may cut the pause short; the try still counts, so the loop stays bounded.
        nanosleep(&pause, nullptr);
    }
    memset(addr, 0, len);
    return -1;
}

// Removes the flows whose tunnel runs over the port's interface. It matches on the index in the
// port record, so it must run before that index is cleared.
void remove_port_flows(struct covrad_ctl *ctl)
{
    uint32_t ifindex = ctl->port.covraPortIfIndex;
    // Each removal starts the walk again from the head, because the walk's position is the flow
    // just removed. The loop ends when a full pass finds no match, so it relies on
    // covrad_ctl_remove_flow taking the flow out of the table.
    for (;;) {
        struct covrad_flow *victim = nullptr;
        for (struct covrad_flow *flow = covrad_table_first_flow(ctl->table); flow;
             flow = covrad_table_next_flow(ctl->table, flow))
            if (flow->mib.covraTunnelIfIndex == ifindex) {
                victim = flow;
                break;
            }
        if (!victim)
            return;
        covrad_ctl_remove_flow(ctl, victim);
    }
}

void remove_socket(struct covrad_ctl *ctl, const struct sockaddr *sa)
{
    if (ctl->vantrel)
        vtrc_remove_socket(ctl->vantrel, sa, nullptr);
}

// Binds a data-plane socket on `addr` (sockaddr of the family, port in it):
// the old port first, then any.  0 with the bound address in *addr, or -1.
int add_socket(struct covrad_ctl *ctl, struct sockaddr *addr, socklen_t len)
{
    struct vtrd_sock_mib mib = {};
    for (int attempt = 0; attempt < 2; attempt++) {
        if (attempt == 1) {
            if (addr->sa_family == AF_INET)
                reinterpret_cast<struct sockaddr_in *>(addr)->sin_port = 0;
            else
                reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_port = 0;
        }
        // The record is built anew for each attempt, so nothing a failed first call left in it
        // reaches the second.
        memset(&mib, 0, sizeof(mib));
        memcpy(mib.vtrSockAddress.bytes, addr, len);
        mib.vtrSockProto = 1;
        mib.vtrSockDevice = ctl->port.covraPortIfIndex;
        if (vtrc_add_socket(ctl->vantrel, &mib) == 0) {
            // Copied back because the port may have been picked by the data plane. The caller
            // stores this address and remembers its port for the next bind.
            memcpy(addr, mib.vtrSockAddress.bytes, len);
            return 0;
        }
    }
    return -1;
}

const char *addr_text(const struct sockaddr *sa, char *buf, size_t size)
{
    return sockaddr_ntop(sa, 0, buf, size);
}

} // namespace

// Looks a VIF interface up in the radios' records. *position receives the slot and is left
// untouched when nothing matches; callers that do not need it pass null.
struct covrad_radio *covrad_ctl_find_radio_by_vif(struct covrad_ctl *ctl, uint32_t ifindex,
                                                  unsigned *position)
{
    for (auto &head : ctl->radios)
        list_for_each(pos, &head)
        {
            auto radio = list_entry(pos, struct covrad_radio, link);
            // Bounded by the record's count and by the array's size, so a count that is too large
            // cannot lead the loop past the array.
            for (unsigned i = 0; i < radio->mib.covraRadioBSSIfCount && i < COVRA_RADIO_BSS_MAX; i++)
                if (radio->mib.covraRadioBSSIfIndices[i] == ifindex) {
                    if (position)
                        *position = i;
                    return radio;
                }
        }
    return nullptr;
}

// Brings the sockets, the port record and the announcement in line with the addresses the
// interface has now. The steps are ordered: read, stop if nothing changed, drop flows, close
// sockets with outdated addresses, open missing ones, then announce. The interface index must
// already be set.
void covrad_ctl_modify_port(struct covrad_ctl *ctl)
{
    ASSERT(ctl->port.covraPortIfIndex);
    uint32_t ifindex = ctl->port.covraPortIfIndex;
    struct in_addr inet;
    struct in6_addr inet6;
    // The results are ignored on purpose: a failed read leaves a zero address, which the steps
    // below treat as no address.
    read_addr(ifindex, AF_INET, &inet, sizeof(inet));
    read_addr(ifindex, AF_INET6, &inet6, sizeof(inet6));
    // The record holds the addresses of the bound sockets, not those of the interface. A family
    // whose bind failed is recorded as zero, so it still differs here and is tried again at the
    // next call.
    if (inet.s_addr == ctl->port.covraPortInet.s_addr &&
        memcmp(&inet6, &ctl->port.covraPortInet6, sizeof(inet6)) == 0)
        return;

    // All flows on the port go, even when just one family's address changed.
    remove_port_flows(ctl);
    // The family field doubles as the mark of an open socket, and clearing it lets the block below
    // bind a new one. An address that has gone reads as zero, so it also differs here, and the
    // socket closes without a replacement.
    if (ctl->sock4.sin_family == AF_INET && ctl->sock4.sin_addr.s_addr != inet.s_addr) {
        remove_socket(ctl, reinterpret_cast<const struct sockaddr *>(&ctl->sock4));
        memset(&ctl->sock4, 0, sizeof(ctl->sock4));
    }
    if (ctl->sock6.sin6_family == AF_INET6 &&
        memcmp(&ctl->sock6.sin6_addr, &inet6, sizeof(inet6)) != 0) {
        remove_socket(ctl, reinterpret_cast<const struct sockaddr *>(&ctl->sock6));
        memset(&ctl->sock6, 0, sizeof(ctl->sock6));
    }

    bool added = false;
    char text[INET6_ADDRSTRLEN + 16];
    if (inet.s_addr && ctl->sock4.sin_family != AF_INET) {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        // The remembered port outlives the closed socket, so after an address change the same UDP
        // port is asked for first. It stays in network order throughout and needs no conversion.
        sa.sin_port = ctl->sock4_port;
        sa.sin_addr = inet;
        if (add_socket(ctl, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0) {
            ctl->sock4 = sa;
            added = true;
            LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Using WAN IP address %s",
                addr_text(reinterpret_cast<struct sockaddr *>(&sa), text, sizeof(text)));
        }
    }
    if (ctl->sock4.sin_family != AF_INET)
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "No WAN IP address found");
    if (!IN6_IS_ADDR_UNSPECIFIED(&inet6) && ctl->sock6.sin6_family != AF_INET6) {
        struct sockaddr_in6 sa = {};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = ctl->sock6_port;
        sa.sin6_addr = inet6;
        if (add_socket(ctl, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0) {
            ctl->sock6 = sa;
            added = true;
            LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Using WAN IPv6 address %s",
                addr_text(reinterpret_cast<struct sockaddr *>(&sa), text, sizeof(text)));
        }
    }
    if (ctl->sock6.sin6_family != AF_INET6)
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "No WAN IPv6 address found");

    // The port stays announced while either family still has its socket:
    // Delete-Port only when the last one went, New-Port with the record as
    // it now is otherwise.
    bool any = ctl->sock4.sin_family == AF_INET || ctl->sock6.sin6_family == AF_INET6;
    // Taken before the record changes. A Delete-Port is sent ahead of the updates below, while the
    // record still holds the old addresses.
    bool was_notified = ctl->port_notified != 0;
    if (was_notified && !added && !any)
        covrad_ctl_notify_port(ctl, COVRAD_EVENT_DELETE_PORT);

    struct covraPort *port = &ctl->port;
    // Filled from the socket rather than from the address read, so an address that could not be
    // bound is not announced.
    port->covraPortInet.s_addr = ctl->sock4.sin_family == AF_INET ? ctl->sock4.sin_addr.s_addr : 0;
    port->covraPortConfig = port->covraPortInet;
    if (ctl->sock6.sin6_family == AF_INET6)
        port->covraPortInet6 = ctl->sock6.sin6_addr;
    else
        memset(&port->covraPortInet6, 0, sizeof(port->covraPortInet6));
    port->covraPortConfig6 = port->covraPortInet6;
    // Holds the interface index while announced, else 0. If IPv4 goes while IPv6 keeps its socket,
    // added is false but any and was_notified are true, so New-Port goes out again with a zero
    // IPv4 address.
    ctl->port_notified = added || (any && was_notified) ? ifindex : 0;
    // A closed socket has port 0; the test keeps the last used port for a later bind.
    if (ctl->sock4.sin_port)
        ctl->sock4_port = ctl->sock4.sin_port;
    if (ctl->sock6.sin6_port)
        ctl->sock6_port = ctl->sock6.sin6_port;
    if (ctl->port_notified)
        covrad_ctl_notify_port(ctl, COVRAD_EVENT_NEW_PORT);
}

// Opens the data-plane device on the interface and binds what addresses it has. Success does not
// mean that an address was found: covrad_ctl_modify_port reports nothing back, and the port then
// waits for address events. An open port must be closed before another is opened.
int covrad_ctl_open_port(struct covrad_ctl *ctl, uint32_t ifindex)
{
    ASSERT(ctl->port.covraPortIfIndex == 0);
    struct sockaddr hw;
    // MTU and hardware address are read first, so that an unusable interface is refused before any
    // state changes.
    int mtu = netdev_get_mtu(ifindex);
    if (mtu < 0) {
        LOG(LOG_MOD_COVRAD, LOG_INFO, "Failed to get the MTU on interface %u: %s", ifindex,
            strerror(errno));
        return -1;
    }
    if (netdev_get_hwaddr(ifindex, &hw) < 0) {
        LOG(LOG_MOD_COVRAD, LOG_INFO, "Failed to get hardware address of interface %u: %s",
            ifindex, strerror(errno));
        return -1;
    }
    if (!ctl->vantrel || dtls_set_mtu(ctl->dtls, (size_t)mtu) < 0)
        return -1;
    static const uint8_t zero[6] = {};
    // An all-zero device ID counts as unset and takes the interface's MAC; one already set is
    // kept. The ID stays even if the device setup below fails.
    if (memcmp(ctl->mib.covraDeviceId, zero, 6) == 0)
        memcpy(ctl->mib.covraDeviceId, hw.sa_data, 6);

    struct vtrd_dev_mib dev = {};
    dev.vtrDevId = ifindex;
    dev.vtrDevPort.vtrPortFlags = VTRD_ENCAP_IP;
    // The undo runs whichever of the two calls failed, so it may name a subscription that was
    // never made.
    if (vtrc_add_device(ctl->vantrel, &dev) < 0 || vtrc_subscribe_divert(ctl->vantrel, ifindex) < 0) {
        vtrc_unsubscribe_divert(ctl->vantrel, ifindex);
        vtrc_remove_socket(ctl->vantrel, nullptr, nullptr);
        vtrc_remove_socket(ctl->vantrel, nullptr, nullptr);
        vtrc_remove_device(ctl->vantrel, ifindex, nullptr);
        return -1;
    }
    // Set once the data plane has accepted the device, and before covrad_ctl_modify_port, which
    // asserts the index and uses it to read addresses and bind sockets.
    ctl->port.covraPortIfIndex = ifindex;
    covrad_ctl_modify_port(ctl);
    return 0;
}

// Undoes covrad_ctl_open_port and does nothing on a closed port. The remembered UDP ports are left
// alone, so a port opened again asks for the same ones.
void covrad_ctl_close_port(struct covrad_ctl *ctl)
{
    uint32_t ifindex = ctl->port.covraPortIfIndex;
    if (!ifindex)
        return;
    // Flows go first, while the index that remove_port_flows matches on is still in the record.
    remove_port_flows(ctl);
    if (ctl->vantrel) {
        vtrc_unsubscribe_divert(ctl->vantrel, ifindex);
        if (ctl->sock4.sin_family)
            vtrc_remove_socket(ctl->vantrel, reinterpret_cast<struct sockaddr *>(&ctl->sock4),
                               nullptr);
        if (ctl->sock6.sin6_family)
            vtrc_remove_socket(ctl->vantrel, reinterpret_cast<struct sockaddr *>(&ctl->sock6),
                               nullptr);
        vtrc_remove_device(ctl->vantrel, ifindex, nullptr);
    }
    // Sent before the fields are cleared, so the record still names the interface and its
    // addresses during the call.
    if (ctl->port_notified)
        covrad_ctl_notify_port(ctl, COVRAD_EVENT_DELETE_PORT);
    memset(&ctl->sock4, 0, sizeof(ctl->sock4));
    memset(&ctl->sock6, 0, sizeof(ctl->sock6));
    ctl->port.covraPortInet.s_addr = 0;
    memset(&ctl->port.covraPortInet6, 0, sizeof(ctl->port.covraPortInet6));
    ctl->port._reserved = 0;
    ctl->port_notified = 0;
    // Zero marks the port as closed, both for the assertion in covrad_ctl_open_port and for the
    // tests in covrad_ctl_netlink_cb.
    ctl->port.covraPortIfIndex = 0;
}

namespace
{

// Logs the reason, then lets covrad_ctl_modify_port read the interface itself; the event's address
// is used for the log alone. The scheduler is stopped even if that call found nothing changed.
void update_port(struct covrad_ctl *ctl, const char *why, int family, const void *addr)
{
    char name[IF_NAMESIZE] = "";
    char text[INET6_ADDRSTRLEN];
    if (!if_indextoname(ctl->port.covraPortIfIndex, name))
        name[0] = '\0';
    if (!inet_ntop(family, addr, text, sizeof(text)))
        text[0] = '\0';
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
        "Updating data plane port on interface %s because the address %s was %s", name, text, why);
    covrad_ctl_modify_port(ctl);
    schedule_stop(ctl->sched);
}

// Decides whether a new address is worth a rebind, which costs all flows on the port. With no
// address in use any event leads to an update; otherwise the newcomer must rank strictly higher. A
// private address (2) gives way to a public one (3), but not to another private one.
void new_addr(struct covrad_ctl *ctl, const struct netdev_event *ev)
{
    if (ev->family == AF_INET) {
        struct in_addr a;
        memcpy(&a, ev->address, 4);
        if (ctl->port.covraPortInet.s_addr != 0) {
            if (a.s_addr == 0 || covrad_inet_class(&a) == 0 ||
                covrad_inet_class(&a) <= covrad_inet_class(&ctl->port.covraPortInet))
                return;
        }
        update_port(ctl, "added", AF_INET, &a);
    } else if (ev->family == AF_INET6) {
        struct in6_addr a;
        memcpy(&a, ev->address, 16);
        if (!IN6_IS_ADDR_UNSPECIFIED(&ctl->port.covraPortInet6)) {
            if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) ||
                covrad_inet6_class(&a) <= covrad_inet6_class(&ctl->port.covraPortInet6))
                return;
        }
        update_port(ctl, "added", AF_INET6, &a);
    }
}

// Reacts when the address in use is the one removed. The zero tests keep an unbound family,
// recorded as all zeros, from matching. covrad_ctl_modify_port then takes whatever other address
// the interface still has.
void del_addr(struct covrad_ctl *ctl, const struct netdev_event *ev)
{
    if (ev->family == AF_INET) {
        if (memcmp(ev->address, &ctl->port.covraPortInet, 4) == 0 &&
            ctl->port.covraPortInet.s_addr)
            update_port(ctl, "removed", AF_INET, ev->address);
    } else if (ev->family == AF_INET6) {
        if (memcmp(ev->address, &ctl->port.covraPortInet6, 16) == 0 &&
            !IN6_IS_ADDR_UNSPECIFIED(&ctl->port.covraPortInet6))
            update_port(ctl, "removed", AF_INET6, ev->address);
    }
}

// Removes the radio and the service that depend on a vanished interface. It runs for any
// interface, not just the WAN port's.
void del_link(struct covrad_ctl *ctl, uint32_t ifindex)
{
    covrad_ctl_forget_restart(ctl, ifindex);
    // Looked up before the radio goes, because deleting the radio may take the service with it.
    struct covrad_service *service = covrad_ctl_find_service_by_ifindex(ctl, ifindex);
    struct covrad_radio *radio = covrad_ctl_find_radio_by_ifindex(ctl, ifindex);
    // An interface that is not a radio's own may be one of its VIFs; losing a single VIF removes
    // the whole radio.
    if (!radio)
        radio = covrad_ctl_find_radio_by_vif(ctl, ifindex, nullptr);
    if (radio) {
        const uint8_t *id = radio->mib.covraRadioId;
        // Logged before the removal, since id points into the radio's own record.
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "Removing radio %02x:%02x:%02x:%02x:%02x:%02x because interface %s was removed", id[0],
            id[1], id[2], id[3], id[4], id[5], radio->ifname);
        covrad_ctl_stop_radio(ctl, radio);
        covrad_ctl_disable_radio(ctl, radio);
        covrad_ctl_delete_radio(ctl, radio);
    }
    // The old pointer is compared, not followed, until a second lookup confirms that the service
    // still stands.
    if (service && service != covrad_ctl_find_service_by_ifindex(ctl, ifindex))
        service = nullptr; // went with the radio
    if (service) {
        const uint8_t *s = service->mib.covraServiceId;
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "Removing service %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x "
            "because interface %s was removed",
            s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13],
            s[14], s[15], service->ifname);
        covrad_ctl_stop_service(ctl, service);
        covrad_ctl_disable_service(ctl, service);
        covrad_ctl_delete_service(ctl, service);
    }
}

// The kernel dropped notifications when the socket's error reads ENOBUFS;
// reading it clears it, so the caller learns of the overrun here.
bool overran(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    // A failed getsockopt counts as no overrun.
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ENOBUFS;
}

} // namespace

// Drains the monitor socket batch by batch. The loop ends on a negative read alone, so
// netdev_monitor_read has to report an empty socket that way instead of waiting.
void covrad_ctl_netlink_cb(void *arg, int fd)
{
    auto ctl = static_cast<struct covrad_ctl *>(arg);
    struct array *events = &ctl->events;
    // The event array lives in ctl so that its buffer is reused between calls. An element size
    // that does not match means it has not been set up for these events yet.
    if (events->elsize != sizeof(struct netdev_event)) {
        if (events->_buffer)
            array_purge(events);
        array_init(events, sizeof(struct netdev_event));
    }
    for (;;) {
        // Events lost in an overrun may have removed the address in use:
        // the addresses are read again rather than trusted to the events.
        bool lost = overran(fd);
        events->count = 0;
        int n = netdev_monitor_read(fd, events);
        // Placed ahead of the n < 0 exit, so an overrun noticed on the last, empty read still has
        // the addresses read again.
        if (lost && ctl->port.covraPortIfIndex) {
            LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Network events lost, reading the addresses again");
            covrad_ctl_modify_port(ctl);
            schedule_stop(ctl->sched);
        }
        if (n < 0)
            break;
        for (uint32_t i = 0; i < events->count; i++) {
            auto ev = static_cast<const struct netdev_event *>(array_elem(events, i));
            switch (ev->type) {
            case RTM_NEWADDR:
                // A zero index means the port is closed, and no address event applies to it.
                if (ctl->port.covraPortIfIndex && ev->ifindex == ctl->port.covraPortIfIndex)
                    new_addr(ctl, ev);
                break;
            case RTM_DELADDR:
                if (ctl->port.covraPortIfIndex && ev->ifindex == ctl->port.covraPortIfIndex)
                    del_addr(ctl, ev);
                break;
            case RTM_DELLINK:
                // Not limited to the port's interface: any link may belong to a radio, a VIF or a
                // service.
                del_link(ctl, ev->ifindex);
                break;
            default:
                break;
            }
        }
    }
}
