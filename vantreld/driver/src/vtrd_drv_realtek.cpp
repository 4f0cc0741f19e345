// Realtek's driver, reached through wireless extensions: recognised and
// identified, not operated.
#include <cerrno>

#include "libdriver/nl80211.h"
#include "vtrd_drv_int.h"

namespace
{

int realtek_set_channel(struct vtrd_drv *, const struct dot11_phy_mib *)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int realtek_alloc_bss(struct vtrd_drv *, unsigned)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int realtek_start_vif(struct vtrd_drv *, unsigned, const struct dot11_lmac_mib *,
                      const struct packet *)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int realtek_update_vif(struct vtrd_drv *, unsigned, const struct packet *)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int realtek_release_bss(struct vtrd_drv *, unsigned)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int realtek_add_sta(struct vtrd_drv *, unsigned, const struct dot11_lsta_mib *)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

int realtek_del_sta(struct vtrd_drv *, unsigned, const uint8_t *)
{
    VTRD_DRV_UNIMPLEMENTED();
    errno = EOPNOTSUPP;
    return -1;
}

const struct vtrd_drv_ops realtek_ops = {
    vtrd_drv_vendor_destroy,
    realtek_set_channel,
    realtek_alloc_bss,
    realtek_start_vif,
    realtek_update_vif,
    realtek_release_bss,
    realtek_add_sta,
    realtek_del_sta,
    // Slots 8 to 13 stay empty: no BSS can be set up on such a radio.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

struct vtrd_drv *vtrd_drv_realtek_create(unsigned ifindex, int)
{
    return vtrd_drv_vendor_create(ifindex, wext_probe, "Realtek", &realtek_ops);
}
