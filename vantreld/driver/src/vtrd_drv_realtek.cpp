// Realtek's driver, reached through wireless extensions: recognised and
// identified, not operated.
#include "libdriver/nl80211.h"
#include "vtrd_drv_int.h"

struct vtrd_drv *vtrd_drv_realtek_create(unsigned ifindex, int)
{
    return vtrd_drv_vendor_create(ifindex, wext_probe, "Realtek");
}
