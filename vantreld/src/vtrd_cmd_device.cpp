// Device, socket, IP-layer, PHY, pool, fabric and XSK commands.
#include <cerrno>
#include <cstring>

#include "libcommon/log.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_ether.h"
#include "vantreld/vtrd_radiotap.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_udpip.h"
#include "vtrd_cmd_util.h"

using namespace vtrd_cmd;

// The device kinds register here as they are built into the daemon.
vtrd_dev_create_fn vtrd_dev_constructors[VTRD_DEV_KINDS] = {
    nullptr, nullptr, vtrd_radiotap_create, vtrd_ether_create, vtrd_udpip_create,
};

namespace
{

const char *dev_encap_name(const struct vtrd_dev *dev)
{
    return vantreld_encap_name(vtrd_dev_encap(dev));
}

// The reply of Add-Device and Tune-Device: the device's own record.
int reply_new_device(struct vantreld_msg *m, const struct vtrd_dev *dev)
{
    // The reply is written over the request in the same buffer, so callers must have finished with
    // the request's fields before they come here.
    vantreld_msg_init(m, VANTRELD_MSG_NEW_DEVICE);
    m->u.device = dev->mib;
    return int(vantreld_msg_size(m, sizeof(*m)));
}

} // namespace

int vtrd_ctl_cmd_add_device(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    // Copied out of the message because the reply reuses its buffer.
    const struct vtrd_dev_mib req = m->u.device;
    unsigned encap = vtrd_port_encap(req.vtrDevPort.vtrPortFlags);
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, req.vtrDevId);
    // An existing device is matched by ID alone, so an Add that names the same ID with another
    // encapsulation gets EEXIST instead of a second device.
    if (dev) {
        if (vtrd_dev_encap(dev) != encap)
            return fail(EEXIST);
        // The hold comes before the count below. If only a node or socket held the device,
        // control_refs goes from 0 to 1 and this hold becomes the control reference; on the next
        // Add it goes from 1 to 2 and the hold is given back.
        vtrd_dev_hold(dev);
    } else {
        // This check also bounds the index: no other value from the port flags reaches the
        // constructor table.
        if (encap != VTRD_ENCAP_RADIOTAP && encap != VTRD_ENCAP_ETHER && encap != VTRD_ENCAP_IP)
            return fail(EINVAL);
        vtrd_dev_create_fn create = vtrd_dev_constructors[encap];
        if (!create)
            return fail(EOPNOTSUPP);
        // No hold is taken on this path, yet the last Remove-Device releases once, so the
        // constructor must hand over a device that already carries one reference.
        dev = create(ctl, req.vtrDevId);
        if (!dev)
            return -1;
    }
    // However many Adds name it, the device keeps one control reference.
    if (++dev->control_refs > 1)
        vtrd_dev_release(dev);
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s device %u encap %s",
        dev->control_refs == 1 ? "Created" : "Retained", dev->mib.vtrDevId, dev_encap_name(dev));
    return reply_new_device(m, dev);
}

int vtrd_ctl_cmd_remove_device(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, m->u.id);
    if (!dev)
        return fail(ENODEV);
    // The device exists but no Add is outstanding; whatever references remain belong to others and
    // must not be dropped here.
    if (dev->control_refs == 0)
        return fail(EALREADY);
    // The size check precedes every change, so a caller told the needed length can repeat the
    // command with a larger buffer without losing a count.
    uint64_t len = msg_len(sizeof(struct vtrd_dev_mib), 0, 0);
    if (capacity < len)
        return int(len);
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s device %u encap %s",
        dev->control_refs < 2 ? "Deleted" : "Released", dev->mib.vtrDevId, dev_encap_name(dev));
    // The record is copied before the release below, which may free the device. After three Adds,
    // control_refs runs 3, 2, 1, 0 and only the third Remove-Device releases, since the Adds share
    // one reference.
    vantreld_msg_init(m, VANTRELD_MSG_DELETE_DEVICE);
    m->u.device = dev->mib;
    // A device still held by a node or a socket stays in the table.
    if (--dev->control_refs == 0)
        vtrd_dev_release(dev);
    return int(len);
}

int vtrd_ctl_cmd_tune_device(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, m->u.device.vtrDevId);
    if (!dev)
        return fail(ENODEV);
    if (!dev->tune)
        return fail(EOPNOTSUPP);
    // The tune hook reads its settings straight from the message, so it has to run before the
    // reply overwrites them.
    if (dev->tune(dev, &m->u.device) < 0)
        return -1;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Tuned device %u encap %s", dev->mib.vtrDevId,
        dev_encap_name(dev));
    return reply_new_device(m, dev);
}

int vtrd_ctl_cmd_get_device(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, m->u.id);
    if (!dev)
        return fail(ENODEV);
    // Answers with the same message type as the dump of all devices, here with a single record.
    return one_record_reply(m, capacity, VANTRELD_MSG_DEVICES, &m->u.devices, dev->mib);
}

int vtrd_ctl_cmd_add_socket(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_sock_mib req = m->u.socket;
    // Done before the lookup, so that the table search and the creation of a new socket work from
    // the same form of the address.
    vantreld_tunnel_sockaddr(&req.vtrSockAddress, req.vtrSockProto);
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, req.vtrSockDevice);
    if (!dev)
        return fail(ENODEV);
    struct vtrd_sock *sock = vtrd_table_find_socket(ctl->table, &req.vtrSockAddress);
    if (sock) {
        // Sockets are found by address only; a match with another protocol or device is a
        // conflict, not a repeat of the same Add.
        if (sock->mib.vtrSockProto != req.vtrSockProto ||
            sock->mib.vtrSockDevice != req.vtrSockDevice)
            return fail(EEXIST);
        // A socket its device opened for itself is never counted.
        if (sock->_refcount < 0) {
            // Only the number of Adds is tracked here, which lets Remove-Socket tell an
            // outstanding Add from none; the negative _refcount must stay untouched.
            sock->control_refs++;
        } else {
            // The same scheme as for devices: with _refcount 1 and control_refs 1, a second Add
            // raises both to 2 and the release takes _refcount back to 1.
            sock->_refcount++;
            if (++sock->control_refs > 1)
                vtrd_sock_release(sock);
        }
    } else {
        if (!dev->ops._newsock)
            return fail(EOPNOTSUPP);
        sock = dev->ops._newsock(dev, &req.vtrSockAddress, req.vtrSockProto);
        if (!sock)
            return -1;
        // The reference a new socket starts with serves as the control reference, so _refcount is
        // not raised here.
        sock->control_refs = 1;
    }
    char text[96];
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s socket %s",
        sock->control_refs < 2 ? "Created" : "Retained",
        vantreld_sockaddr_format(&sock->mib, text, sizeof(text)));
    vantreld_msg_init(m, VANTRELD_MSG_NEW_SOCKET);
    m->u.socket = sock->mib;
    return int(vantreld_msg_size(m, sizeof(*m)));
}

int vtrd_ctl_cmd_remove_socket(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_sock *sock = vtrd_table_find_socket(ctl->table, &m->u.sockaddr);
    if (!sock)
        return fail(ENOENT);
    if (sock->control_refs == 0)
        return fail(EALREADY);
    // Checked before the counts change, so a call with too small a buffer can be repeated.
    uint64_t len = msg_len(sizeof(struct vtrd_sock_mib), 0, 0);
    if (capacity < len)
        return int(len);
    char text[96];
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "%s socket %s",
        sock->control_refs < 2 ? "Deleted" : "Released",
        vantreld_sockaddr_format(&sock->mib, text, sizeof(text)));
    // From here on the address in the request is gone; the record is taken from the socket while
    // it is still sure to exist.
    vantreld_msg_init(m, VANTRELD_MSG_DELETE_SOCKET);
    m->u.socket = sock->mib;
    // The decrement stands first so that it happens for every socket. The second test then keeps a
    // socket that its device opened for itself from being released by a control command.
    if (--sock->control_refs == 0 && sock->_refcount >= 0)
        vtrd_sock_release(sock);
    return int(len);
}

int vtrd_ctl_cmd_get_socket(struct vtrd_ctl *ctl, void *msg, size_t capacity)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_sock *sock = vtrd_table_find_socket(ctl->table, &m->u.sockaddr);
    if (!sock)
        return fail(ENOENT);
    return one_record_reply(m, capacity, VANTRELD_MSG_SOCKETS, &m->u.sockets, sock->mib);
}

// The IP layer belongs to UDP/IP devices; other kinds answer EOPNOTSUPP.
int vtrd_ctl_cmd_get_inet(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, m->u.id);
    if (!dev)
        return fail(ENOENT);
    struct inet_config config;
    struct inet_stats v4, v6;
    // Both reads go to locals, so a device that cannot answer fails the command before any reply
    // is begun.
    if (vtrd_udpip_get_inet_config(dev, &config) < 0 || vtrd_udpip_get_inet_stats(dev, &v4, &v6) < 0)
        return -1;
    vantreld_msg_init(m, VANTRELD_MSG_INET);
    // The message carries these structures as raw bytes; a change in the size of either one stops
    // the build instead of shifting the reply.
    static_assert(sizeof(m->u.inet.config) == sizeof(config));
    static_assert(sizeof(m->u.inet.ipv4) == sizeof(v4));
    memcpy(m->u.inet.config, &config, sizeof(config));
    memcpy(m->u.inet.ipv4, &v4, sizeof(v4));
    memcpy(m->u.inet.ipv6, &v6, sizeof(v6));
    return int(vantreld_msg_size(m, sizeof(*m)));
}

int vtrd_ctl_cmd_tune_inet(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, m->u.tune_inet.device_id);
    if (!dev)
        return fail(ENOENT);
    struct inet_config config;
    memcpy(&config, m->u.tune_inet.config, sizeof(config));
    if (vtrd_udpip_set_inet_config(dev, &config) < 0)
        return -1;
    // No record is sent back: 0 stands for success and the answer is just a Status.
    return 0;
}

// The radio channel belongs to the Radiotap device kind; other devices
// answer EOPNOTSUPP.
int vtrd_ctl_cmd_tune_phy(struct vtrd_ctl *ctl, void *msg, size_t)
{
    struct vantreld_msg *m = as_msg(msg);
    uint32_t id = m->u.tune_phy.device_id;
    // This command takes a plain device ID. One with the VANTRELD_OBJECT_DEVICE bit, which Get-PHY
    // accepts, is treated as unknown and ends in ENOENT.
    struct vtrd_dev *dev =
        id & VANTRELD_OBJECT_DEVICE ? nullptr : vtrd_table_find_device(ctl->table, id);
    if (!dev)
        return fail(ENOENT);
    struct dot11_phy_mib phy;
    memcpy(&phy, &m->u.tune_phy.phy, sizeof(phy));
    return vtrd_radiotap_set_channel(dev, &phy) < 0 ? -1 : 0;
}
