// The info command: what a radio's WLAN driver says about it, without any
// daemon.
#include <cerrno>

#include "lib80211/dot11_mib_print.h"
#include "vtr/vtr.h"
#include "vtrddrv/vtrd_drv.h"

int vtr_probe_driver(uint32_t ifindex, uint32_t band, struct dot11_phy_mib *phy,
                     struct dot11_lmac_mib *lmac)
{
    errno = EOPNOTSUPP;
    // The probes only read: a radio in use is left as it is.
    int b = band == UINT32_MAX ? -1 : int(band);
    for (vtrd_drv_create_fn create : vtrd_driver_probes) {
        struct vtrd_drv *drv = create(ifindex, b);
        if (drv == nullptr)
            continue;
        *phy = drv->phy;
        *lmac = drv->lmac;
        drv->ops.destroy(drv);
        return 0;
    }
    return -1;
}

int vtr_info(const struct vtr_request *request)
{
    if (request->u.info.ifindex == 0) {
        errno = ENODEV;
        return -1;
    }
    struct dot11_phy_mib phy = {};
    struct dot11_lmac_mib lmac = {};
    if (vtr_probe_driver(request->u.info.ifindex, request->u.info.band, &phy, &lmac) < 0)
        return -1;
    dot11_mib_print(&phy, &lmac, nullptr, nullptr, nullptr, nullptr, nullptr);
    return 0;
}
