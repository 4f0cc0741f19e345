// The backends in the order a radio is probed, and what the two vendor
// families share.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/strings.h"
#include "vtrd_drv_int.h"

// Both tables hold the backends at the same indexes, so a new backend goes into each at the same
// place and VTRD_DRIVERS grows with them. With nl80211 first, a vendor radio that also speaks
// nl80211 can get the full set of operations.
const vtrd_drv_create_fn vtrd_drivers[VTRD_DRIVERS] = {
    vtrd_drv_nl80211_create,
    vtrd_drv_realtek_create,
    vtrd_drv_broadcom_create,
};

// The vendor constructors only read.
const vtrd_drv_create_fn vtrd_driver_probes[VTRD_DRIVERS] = {
    vtrd_drv_nl80211_probe,
    vtrd_drv_realtek_create,
    vtrd_drv_broadcom_create,
};

namespace
{

// A vendor object's operations: identified, never operated.
int vendor_set_channel(struct vtrd_drv *, const struct dot11_phy_mib *)
{
    // The line is logged before errno is set, because logging may itself change errno; the other
    // vendor operations keep this order.
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int vendor_alloc_bss(struct vtrd_drv *, unsigned)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int vendor_start_vif(struct vtrd_drv *, unsigned, const struct dot11_lmac_mib *,
                     const struct packet *)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int vendor_update_vif(struct vtrd_drv *, unsigned, const struct packet *)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int vendor_release_bss(struct vtrd_drv *, unsigned)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int vendor_add_sta(struct vtrd_drv *, unsigned, const struct dot11_lsta_mib *)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int vendor_del_sta(struct vtrd_drv *, unsigned, const uint8_t *)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

// The initialisers are positional and must follow struct vtrd_drv_ops. Slots 2 and 5 have the same
// signature, so the compiler would accept them swapped.
const struct vtrd_drv_ops vendor_ops = {
    vtrd_drv_vendor_destroy,
    vendor_set_channel,
    vendor_alloc_bss,
    vendor_start_vif,
    vendor_update_vif,
    vendor_release_bss,
    vendor_add_sta,
    vendor_del_sta,
    // Slots 8 to 13 stay empty: no BSS can be set up on such a radio.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

// The socket passes to the object on success and is closed on each failure after it was opened.
struct vtrd_drv *vtrd_drv_vendor_create(unsigned ifindex, vtrd_drv_detect_fn detect,
                                        const char *vendor)
{
    char name[IF_NAMESIZE];
    if (!if_indextoname(ifindex, name))
        return nullptr;
    int sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create socket: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    uint8_t mac[6];
    // ENODEV replaces whatever errno the detection left, so an unrecognised radio gives one answer
    // whichever step of the detection failed.
    if (detect(sock, name, mac) < 0) {
        close(sock);
        errno = ENODEV;
        return nullptr;
    }
    // Zeroed memory leaves the capability record and the PHY fields not set below at 0.
    auto v = static_cast<struct vtrd_drv_vendor *>(calloc(1, sizeof(struct vtrd_drv_vendor)));
    if (!v) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to allocate memory");
        close(sock);
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(v->base.phy.dot11StationID, mac, 6);
    strlcpy(v->base.phy.dot11ManufacturerID, vendor, sizeof(v->base.phy.dot11ManufacturerID));
    v->base.event_fd = -1;
    v->base.ops = vendor_ops;
    v->sock = sock;
    return &v->base;
}

// The cast relies on `base` being the first member, so `drv` must come from
// vtrd_drv_vendor_create.
void vtrd_drv_vendor_destroy(struct vtrd_drv *drv)
{
    if (!drv)
        return;
    auto v = reinterpret_cast<struct vtrd_drv_vendor *>(drv);
    close(v->sock);
    free(v);
}
