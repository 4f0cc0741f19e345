// What the backends share inside the driver library.
#pragma once

#include <net/if.h>

#include "libcommon/log.h"
#include "vtrddrv/vtrd_drv_nl80211.h"

// The name of an interface for log lines: empty when it cannot be found.
inline const char *vtrd_drv_ifname(unsigned ifindex, char buf[IF_NAMESIZE])
{
    if (!if_indextoname(ifindex, buf))
        buf[0] = '\0';
    return buf;
}

inline struct vtrd_drv_nl80211 *vtrd_drv_nl(struct vtrd_drv *drv)
{
    return reinterpret_cast<struct vtrd_drv_nl80211 *>(drv);
}

inline const struct vtrd_drv_nl80211 *vtrd_drv_nl(const struct vtrd_drv *drv)
{
    return reinterpret_cast<const struct vtrd_drv_nl80211 *>(drv);
}

// Frequencies in log lines: "%u.%03u GHz".
#define VTRD_GHZ(freq) unsigned(freq) / 1000, unsigned(freq) % 1000

// A vendor object: identification only, with the socket of its detection.
struct vtrd_drv_vendor {
    struct vtrd_drv base;
    int sock;
};

// The detection of a vendor family on an ioctl socket: 0 with the MAC, or -1.
typedef int (*vtrd_drv_detect_fn)(int sock, const char *ifname, uint8_t mac[6]);

// The creation steps both vendor families share: the interface's name, an
// ioctl socket, the detection, then the object with the MAC and `vendor` as
// the manufacturer, whose operations log "UNIMPLEMENTED" and fail.  Null
// when the family does not recognise the radio.
struct vtrd_drv *vtrd_drv_vendor_create(unsigned ifindex, vtrd_drv_detect_fn detect,
                                        const char *vendor);
// Slot 0 of both families: closes the socket and frees the object.
void vtrd_drv_vendor_destroy(struct vtrd_drv *drv);

// What every operation of a vendor object writes before it fails.
#define VTRD_DRV_UNIMPLEMENTED() LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "UNIMPLEMENTED")
