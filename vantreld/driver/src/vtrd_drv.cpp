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

const vtrd_drv_create_fn vtrd_drivers[VTRD_DRIVERS] = {
    vtrd_drv_nl80211_create,
    vtrd_drv_realtek_create,
    vtrd_drv_broadcom_create,
};

struct vtrd_drv *vtrd_drv_vendor_create(unsigned ifindex, vtrd_drv_detect_fn detect,
                                        const char *vendor, const struct vtrd_drv_ops *ops)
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
    if (detect(sock, name, mac) < 0) {
        close(sock);
        errno = ENODEV;
        return nullptr;
    }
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
    v->base.ops = *ops;
    v->sock = sock;
    return &v->base;
}

void vtrd_drv_vendor_destroy(struct vtrd_drv *drv)
{
    if (!drv)
        return;
    auto v = reinterpret_cast<struct vtrd_drv_vendor *>(drv);
    close(v->sock);
    free(v);
}
