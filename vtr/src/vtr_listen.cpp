// The tap, divert and listen modes: subscribe, then hand every notification
// to a TAP/TUN interface or print it, until a signal, the daemon's exit or a
// refused check.  Signals are blocked outside the wait, so one is only seen
// between notifications.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "libcommon/packet.h"
#include "libcommon/strings.h"
#include "libcommon/system.h"
#include "vtr/vtr.h"
#include "vtr/vtr_print.h"
#include "vtrc/vantrelc.h"

namespace
{

constexpr uint32_t DEVICE_BIT = 0x80000000u;

// Link types of the TAP interface by port encapsulation; 0 makes a TUN.
struct tap_kind {
    unsigned encap;
    unsigned short iff;
    unsigned link;
};
constexpr struct tap_kind tap_kinds[] = {
    {VTRD_ENCAP_DOT11, IFF_TAP, ARPHRD_IEEE80211},
    {VTRD_ENCAP_RADIOTAP, IFF_TAP, ARPHRD_IEEE80211_RADIOTAP},
    {VTRD_ENCAP_ETHER, IFF_TAP, ARPHRD_ETHER},
    {VTRD_ENCAP_IP, IFF_TUN, 0},
};

// Prints why the interface could not be made and closes what was opened;
// -1 with the failure's errno.
int tap_failed(const char *what, int fd, int sock = -1)
{
    int err = errno;
    fprintf(stderr, "%s: %s\n", what, strerror(err));
    if (sock >= 0)
        close(sock);
    if (fd >= 0)
        close(fd);
    errno = err;
    return -1;
}

// Writes a packet to the interface as one frame: a chain of fragments is
// joined first, since each write is one frame.
void tap_write_packet(int fd, struct packet *packet)
{
    if (fd < 0 || packet->length == 0)
        return;
    static uint8_t joined[UINT16_MAX];
    const uint8_t *data = packet->data;
    if (packet_is_chain(packet)) {
        packet_read(packet, 0, packet->length, joined);
        data = joined;
    }
    while (write(fd, data, packet->length) < 0 && errno == EINTR) {
    }
}

void vtr_tap_write(void *user, uint32_t, uint8_t, struct packet *packet)
{
    tap_write_packet(*static_cast<int *>(user), packet);
}

void vtr_tap_flow_packet(void *user, uint32_t, const struct vtrd_flow_id *, uint8_t, uint8_t,
                         struct packet *packet)
{
    tap_write_packet(*static_cast<int *>(user), packet);
}

void vtr_listen_delete_device(void *, const struct vtrd_dev_mib *mib)
{
    printf("Device dev%u deleted\n", mib->vtrDevId);
}

void vtr_listen_delete_node(void *, const struct vtrd_node_mib *mib)
{
    printf("Node node%zu deleted\n", (size_t)mib->vtrNodeId);
}

void vtr_listen_delete_flow(void *, const struct vtrd_flow_mib *mib)
{
    printf("Flow " VANTRELD_FLOW_ID_FMT " deleted\n", VANTRELD_FLOW_ID_ARG(&mib->vtrFlowId));
}

void vtr_listen_associated(void *, uint32_t node, const struct vtrd_flow_id *id)
{
    printf("Client with flow " VANTRELD_FLOW_ID_FMT " associated on node %zu\n",
           VANTRELD_FLOW_ID_ARG(id), (size_t)node);
}

void vtr_listen_disassociated(void *, uint32_t node, const struct vtrd_flow_id *id,
                              uint16_t reason)
{
    printf("Client with flow " VANTRELD_FLOW_ID_FMT " disassociated on node %zu ",
           VANTRELD_FLOW_ID_ARG(id), (size_t)node);
    if (reason != 0)
        printf("with reason code %u\n", (unsigned)reason);
    else
        printf("by client request\n");
}

void vtr_listen_mic_failure(void *, uint32_t node, const struct vtrd_flow_id *id)
{
    printf("IEEE 802.11 MIC failure on node %zu for flow " VANTRELD_FLOW_ID_FMT "\n", (size_t)node,
           VANTRELD_FLOW_ID_ARG(id));
}

void vtr_listen_quota_reached(void *, uint32_t node, const struct vtrd_flow_id *id)
{
    printf("Data volume reached on node %zu for flow " VANTRELD_FLOW_ID_FMT "\n", (size_t)node,
           VANTRELD_FLOW_ID_ARG(id));
}

const struct vtrc_ops vtr_listen_ops = {
    vtr_tap_write,            vtr_tap_flow_packet,    vtr_tap_flow_packet,
    nullptr,                  vtr_listen_delete_device, vtr_listen_delete_node,
    vtr_listen_delete_flow,   nullptr,                nullptr,
    vtr_listen_associated,    vtr_listen_disassociated, vtr_listen_mic_failure,
    vtr_listen_quota_reached,
};

// Set by SIGINT and SIGTERM.  The wait is where signals are taken, but a
// request's wait for its reply takes them too: the flag keeps such a signal
// from being lost.
volatile sig_atomic_t vtr_listen_stop;

void vtr_listen_signal(int)
{
    vtr_listen_stop = 1;
}

int subscribe(struct vtrc *h, const struct vtr_request *req, int *tap)
{
    switch (req->kind) {
    case VTR_DIVERT:
        *tap = vtr_open_tap(h, req->u.divert.ifindex | DEVICE_BIT, 0, req->u.divert.ifname);
        if (*tap < 0)
            return -1;
        return vtrc_subscribe_divert(h, req->u.divert.ifindex);
    case VTR_LISTEN:
        if (vtrc_subscribe_delete(h, req->u.object) < 0)
            return -1;
        return vtrc_subscribe_private(h, req->u.object);
    case VTR_TAP:
        *tap = vtr_open_tap(h, req->u.tap.node_id, req->u.tap.port, req->u.tap.ifname);
        if (*tap < 0)
            return -1;
        if (vtrc_subscribe_input(h, req->u.tap.node_id, uint8_t(req->u.tap.port)) < 0)
            return -1;
        return vtrc_subscribe_output(h, req->u.tap.node_id, uint8_t(req->u.tap.port));
    default:
        errno = EOPNOTSUPP;
        return -1;
    }
}

// The wait loop: 0 after a signal, -1 with errno otherwise.
int listen_loop(struct vtrc *h, pid_t pid, int watch, const sigset_t *waitmask)
{
    int nfd = vtrc_fd(h);
    for (;;) {
        if (vtr_listen_stop)
            return 0;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(nfd, &readable);
        if (watch >= 0)
            FD_SET(watch, &readable);
        struct timespec second = {1, 0};
        int n = pselect((nfd > watch ? nfd : watch) + 1, &readable, nullptr, nullptr, &second,
                        waitmask);
        if (n < 0)
            return errno == EINTR ? 0 : -1;
        bool notified = n > 0 && FD_ISSET(nfd, &readable);
        if (notified && vtrc_process(h) < 0 && errno == EINTR)
            return 0;
        // Printed as they come, whatever follows.
        fflush(stdout);
        if (watch >= 0) {
            if (n > 0 && FD_ISSET(watch, &readable)) {
                errno = ESRCH;
                return -1;
            }
        } else if (kill(pid, 0) < 0 && errno == ESRCH) {
            return -1;
        }
        if (!notified && vtrc_check(h) < 0)
            return -1;
    }
}

} // namespace

int vtr_open_tap(struct vtrc *h, uint32_t object, unsigned port, const char *ifname)
{
    char name[32];
    unsigned encap;
    struct vtrd_node_mib node;
    if (vtrc_get_node(h, (object & DEVICE_BIT) ? 0 : object, &node) == 0) {
        snprintf(name, sizeof(name), "node%zu.%u", (size_t)node.vtrNodeId, port);
        encap = vtrd_port_encap(node.vtrNodePort[port < 4 ? port : 0].vtrPortFlags);
    } else {
        if (!(object & DEVICE_BIT))
            return -1;
        struct vtrd_dev_mib dev;
        if (vtrc_get_device(h, object & ~DEVICE_BIT, &dev) < 0)
            return -1;
        snprintf(name, sizeof(name), "dev%u", dev.vtrDevId);
        encap = vtrd_port_encap(dev.vtrDevPort.vtrPortFlags);
    }
    if (ifname && ifname[0] != '\0')
        strlcpy(name, ifname, sizeof(name));
    // A cut name could be another interface's.
    if (strlen(name) >= IFNAMSIZ) {
        errno = ENAMETOOLONG;
        return -1;
    }

    const struct tap_kind *kind = nullptr;
    for (const auto &k : tap_kinds)
        if (k.encap == encap)
            kind = &k;
    if (!kind) {
        errno = EOPNOTSUPP;
        return -1;
    }

    int fd = open("/dev/net/tun", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return tap_failed("Failed to open /dev/net/tun", -1);
    struct ifreq ifr = {};
    strlcpy(ifr.ifr_name, name, sizeof(ifr.ifr_name));
    ifr.ifr_flags = short(kind->iff | IFF_NO_PI);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0)
        return tap_failed("Failed to create tap device", fd);
    if (kind->link != 0 && ioctl(fd, TUNSETLINK, (unsigned long)kind->link) < 0) {
        char what[40];
        snprintf(what, sizeof(what), "Failed to set encapsulation %u", kind->link);
        return tap_failed(what, fd);
    }
    int sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return tap_failed("Failed to create socket", fd);
    // Up, keeping the flags the interface was made with (broadcast, multicast).
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0)
        return tap_failed("Failed to bring up interface", fd, sock);
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0)
        return tap_failed("Failed to bring up interface", fd, sock);
    close(sock);
    return fd;
}

int vtr_listen(const char *path, const struct vtr_request *req, pid_t pid)
{
    int tap = -1;
    struct mempool *pool = packet_pool_create(nullptr);
    if (!pool)
        return -1;
    struct vtrc *h = vtrc_create(path, &vtr_listen_ops, pool, &tap);
    if (!h) {
        int err = errno;
        mempool_put(pool);
        errno = err;
        return -1;
    }

    // The handlers go in before anything is set up: a signal that comes
    // while the interface is made or the subscriptions are sent ends the
    // command as one in the loop does, not half-way.
    struct sigaction saved[2];
    struct sigaction sa = {};
    sa.sa_handler = vtr_listen_signal;
    sigemptyset(&sa.sa_mask);
    vtr_listen_stop = 0;
    sigaction(SIGINT, &sa, &saved[0]);
    sigaction(SIGTERM, &sa, &saved[1]);
    sigset_t all, waitmask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &waitmask);

    int watch = -1;
    int rc = subscribe(h, req, &tap);
    if (rc == 0) {
        watch = proc_watch_exit(pid);
        rc = listen_loop(h, pid, watch, &waitmask);
    }

    int err = errno;
    fflush(stdout);
    vtrc_delete(h);
    mempool_put(pool);
    if (tap >= 0)
        close(tap);
    if (watch >= 0)
        close(watch);
    sigprocmask(SIG_SETMASK, &waitmask, nullptr);
    sigaction(SIGINT, &saved[0], nullptr);
    sigaction(SIGTERM, &saved[1], nullptr);
    errno = err;
    return rc;
}
