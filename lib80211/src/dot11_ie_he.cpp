// HE Capabilities element.
#include "lib80211/dot11_ie.h"

// Written from the MIB tables, which are not in the library yet.
int dot11_ie_write_he_cap(const struct dot11_lmac_mib *, uint8_t *, size_t)
{
    return 0;
}
