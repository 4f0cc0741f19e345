// The info command: what a radio's WLAN driver says about it, without any
// daemon.
#include <array>
#include <cerrno>

#include "lib80211/dot11_mib_print.h"
#include "vtr/vtr.h"

namespace
{

// The driver back ends that can describe a radio without changing it, in
// the order they are tried (nl80211, then the Realtek and Broadcom
// families).  A back end joins here with a probe that only reads: a radio
// in use must not be switched to monitor mode by a query.
constexpr std::array<vtr_driver_probe_fn, 0> driver_probes{};

} // namespace

int vtr_probe_driver(uint32_t ifindex, uint32_t band, struct dot11_phy_mib *phy,
                     struct dot11_lmac_mib *lmac)
{
    errno = EOPNOTSUPP;
    for (vtr_driver_probe_fn probe : driver_probes)
        if (probe(ifindex, band, phy, lmac) == 0)
            return 0;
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
