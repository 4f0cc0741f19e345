// Service objects: creation from a record and a security configuration,
// their configuration (ESS elements, SSID, identity) and deletion.  VAPs
// and the flows' authenticator stations come with the service nodes.
#include "covrad/covrad_service.h"

#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "covrad/covrad_ctl.h"
#include "libcommon/log.h"
#include "libcommon/md5.h"
#include "libcommon/mdns.h"

struct covrad_service *covrad_service_create(struct covrad_ctl *ctl,
                                             const struct covraService *record,
                                             const struct dot11_auth_config *config)
{
    if (record->covraServiceIfCount != 1) {
        errno = EINVAL;
        return nullptr;
    }
    auto service = static_cast<struct covrad_service *>(calloc(1, sizeof(struct covrad_service)));
    if (!service) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    list_init(&service->link);
    list_init(&service->requests);
    timer_init(&service->timer);
    service->ctl = ctl;
    service->mib.covraServiceIfIndices[0] = record->covraServiceIfIndices[0];
    service->mib.covraServiceIfCount = 1;
    service->mib.covraServiceProcessCount = 1;
    if (!if_indextoname(record->covraServiceIfIndices[0], service->ifname))
        service->ifname[0] = '\0';
    if (covrad_service_configure(service, record, config) < 0) {
        int err = errno;
        covrad_service_delete(service);
        errno = err;
        return nullptr;
    }
    return service;
}

int covrad_service_configure(struct covrad_service *service, const struct covraService *record,
                             const struct dot11_auth_config *config)
{
    // The SSID length comes from the caller: it bounds the copy below.
    if (config->ssidLength > COVRA_SSID_MAX) {
        errno = EINVAL;
        return -1;
    }
    struct covraService *mib = &service->mib;
    uint8_t ies[COVRA_ESS_TEMPLATE_MAX];
    int len = dot11_auth_write_ies(config, ies, sizeof(ies));
    if (len < 0 || (size_t)len > sizeof(ies)) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Failed to configure 802.11 ESS IEs");
        errno = EINVAL;
        return -1;
    }
    memcpy(mib->covraESSTemplate, ies, (size_t)len);
    mib->covraRadioBSSIfIndex = record->covraRadioBSSIfIndex;
    mib->covraVisibility = record->covraVisibility;
    memset(&mib->covraServiceSSID, 0, sizeof(mib->covraServiceSSID));
    mib->covraServiceSSID.covraSSIDLength = config->ssidLength;
    memcpy(mib->covraServiceSSID.covraSSIDValue, config->dot11DesiredSSID, config->ssidLength);
    mib->covraESSTemplateLength = (uint32_t)len;
    dot11_auth_config_apply(&service->config, config);

    // The identity: MD5 of the device id and the SSID, as a version-4 UUID,
    // so that one access point always gives one SSID the same identity.
    struct md5_ctx md5;
    md5_init(&md5);
    md5_update(&md5, service->ctl->mib.covraDeviceId, 6);
    md5_update(&md5, config->dot11DesiredSSID, config->ssidLength);
    md5_final(&md5, mib->covraServiceId);
    uuid_set_v4(mib->covraServiceId);
    return 0;
}

void covrad_service_delete(struct covrad_service *service)
{
    if (!service)
        return;
    ASSERT(!timer_ispending(&service->timer));
    ASSERT(list_isempty(&service->requests));
    ASSERT(service->mib.covraServiceActiveBSSIDs == 0 && service->mib.covraServiceActiveFlows == 0);
    free(service);
}
