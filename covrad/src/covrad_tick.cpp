// The state tick: reconciles the daemon's objects with the controller after
// every change.  It re-installs the bindings of the access point's own
// services, gives every radio without a configured band one of the bands it
// supports, registers what is unregistered, restarts the statistics refresh
// and ends the connection when the controller entry in use was changed.
#include <cstring>
#include <vector>

#include "covrad/covrad_cache.h"
#include "covrad/covrad_control.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_binding.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "lib80211/dot11_util.h"
#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libdtls/dtls.h"

namespace
{

// Bands are bit positions in 8-bit masks throughout this code, so more than eight would need wider
// types.
constexpr unsigned NUM_BANDS = 6;

// The range tests come before the shift, since shifting by a negative count is undefined. With a
// supported set of 0x05, band 2 is valid and band 1 is not.
bool preferred_valid(const struct covraRadio *mib)
{
    return mib->covraPreferredBand >= 0 && mib->covraPreferredBand < (int)NUM_BANDS &&
           (mib->covraSupportedBandSet & (1u << mib->covraPreferredBand));
}

// A radio that takes part in the assignment: not registered and without a
// band of its own choosing.
bool unassigned(const struct covraRadio *mib)
{
    return mib->covraRadioStatus == COVRA_STATUS_CONFIGURE && !preferred_valid(mib);
}

// The zero case is handled apart because __builtin_ctz is undefined for 0. A mask of 0x0C gives
// band 2, an empty one band 0.
unsigned lowest_band(uint8_t mask)
{
    return mask ? (unsigned)__builtin_ctz(mask) : 0;
}

// Visits the lists in a fixed order, which covrad_ctl_assign_radios needs to match its two walks.
// The iteration is not the removal-proof form, so fn must leave the radio on its list.
template <typename Fn> void each_radio(struct covrad_ctl *ctl, Fn fn)
{
    for (unsigned k = 0; k < COVRAD_NUM_LISTS; k++)
        list_for_each(pos, &ctl->radios[k])
            fn(list_entry(pos, struct covrad_radio, link));
}

} // namespace

// Spreads radios over unused bands, serving those without a choice first. With supported sets 0x03
// and 0x01 and nothing used, the second radio takes band 0 and the first then gets band 1; plain
// first come, first served would put both on band 0.
void covrad_ctl_select_bands(uint8_t *out, const uint8_t *supported, size_t n, uint8_t used)
{
    if (n == 0)
        return;
    memset(out, 0, n);
    std::vector<uint8_t> assigned(n, 0);
    // Each pass assigns at least one radio, so n passes assign them all.
    size_t left = n;
    for (size_t pass = 0; pass < n && left; pass++) {
        bool forced = false;
        size_t candidate = n;
        unsigned candidate_band = 0;
        for (size_t i = 0; i < n; i++) {
            if (assigned[i])
                continue;
            // Reads the running mask, so bands given out earlier in the same pass already count as
            // taken.
            uint8_t free = (uint8_t)(supported[i] & ~used);
            // Clearing the lowest bit leaves 0 when just one band is free. With none free, the
            // radio shares its lowest supported band, or gets band 0 if it supports none.
            if (free == 0 || (free & (free - 1)) == 0) {
                unsigned band = free ? lowest_band(free) : lowest_band(supported[i]);
                out[i] = (uint8_t)band;
                assigned[i] = true;
                used = (uint8_t)(used | (1u << band));
                forced = true;
                left--;
            } else {
                // The last radio with a choice wins. For two radios that both support 0x03, the
                // second gets band 0 and the next pass gives the first band 1.
                candidate = i;
                candidate_band = lowest_band(free);
            }
        }
        if (!left)
            break;
        // Used only when a pass forced nothing. After a forced assignment the remembered band may
        // have been taken in the meantime, so the next pass computes it afresh.
        if (!forced && candidate < n) {
            out[candidate] = (uint8_t)candidate_band;
            assigned[candidate] = true;
            used = (uint8_t)(used | (1u << candidate_band));
            left--;
        }
    }
}

void covrad_ctl_assign_radios(struct covrad_ctl *ctl)
{
    // Borrows the controller's events array as a byte buffer, which discards whatever it held.
    struct array *work = &ctl->events;
    work->count = 0;
    uint8_t used = 0;
    each_radio(ctl, [&](struct covrad_radio *radio) {
        const struct covraRadio *mib = &radio->mib;
        // Radios past the configure state keep their band, and valid preferences count as taken
        // too; what remains is collected for assignment.
        if (mib->covraRadioStatus != COVRA_STATUS_CONFIGURE) {
            if (mib->covraFrequencyBand < NUM_BANDS)
                used = (uint8_t)(used | (1u << mib->covraFrequencyBand));
        } else if (preferred_valid(mib)) {
            used = (uint8_t)(used | (1u << mib->covraPreferredBand));
        } else if (!array_append(work, &mib->covraSupportedBandSet)) {
            LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        }
    });
    size_t n = work->count;
    if (n == 0)
        return;
    // Both halves exist before any pointer into the array is taken: growing
    // it may move the buffer.
    if (array_reserve(work, 2 * n) < 0) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        return;
    }
    // Masks fill the first n bytes and results the next n: with two radios, bytes 0 and 1 hold
    // masks, bytes 2 and 3 the chosen bands.
    uint8_t *supported = static_cast<uint8_t *>(array_elem(work, 0));
    uint8_t *chosen = supported + n;
    covrad_ctl_select_bands(chosen, supported, n, used);

    size_t next = 0;
    // Same order and same condition as the collecting walk, so the running index pairs each radio
    // with its own result. A change to one condition must be made in both.
    each_radio(ctl, [&](struct covrad_radio *radio) {
        if (next >= n || !unassigned(&radio->mib))
            return;
        struct covraRadio record = radio->mib;
        // Minus one fails preferred_valid, so the band chosen here is not mistaken for a
        // configured preference.
        record.covraPreferredBand = -1;
        record.covraFrequencyBand = chosen[next++];
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Assigning frequency band %s to radio %s",
            ieee80211_band_name(record.covraFrequencyBand), radio->ifname);
        covrad_radio_configure(radio, &record);
    });
}

// Rebuilds the bindings from the service lists, for one radio or, with null, for all of them.
// Removing first keeps a service that has moved or gone from leaving an old binding behind.
void covrad_ctl_bind_local_services(struct covrad_ctl *ctl, struct covrad_radio *only)
{
    struct covraIndexEntry everybody;
    memset(&everybody, 0, sizeof(everybody));
    everybody.covraIndexType = COVRA_INDEX_NONE;
    if (only)
        covrad_radio_remove_binding(only, &everybody);
    else
        each_radio(ctl, [&](struct covrad_radio *radio) {
            covrad_radio_remove_binding(radio, &everybody);
        });

    for (unsigned k = 0; k < COVRAD_NUM_LISTS; k++)
        list_for_each(pos, &ctl->services[k])
        {
            auto service = list_entry(pos, struct covrad_service, link);
            const struct covraService *mib = &service->mib;
            if (!mib->covraRadioBSSIfIndex)
                continue;
            unsigned slot = 0;
            struct covrad_radio *radio =
                covrad_ctl_find_radio_by_vif(ctl, mib->covraRadioBSSIfIndex, &slot);
            // The slot becomes a bit in a 32-bit mask, so slot 3 gives 0x8, and shifting by 32 or
            // more would be undefined.
            if (!radio || (only && radio != only) || slot >= 32)
                continue;
            struct covraBinding binding;
            memset(&binding, 0, sizeof(binding));
            binding.covraVisibility = mib->covraVisibility;
            memcpy(binding.covraServiceId, mib->covraServiceId, 16);
            binding.covraBSSIndexMask = 1u << slot;
            binding.covraInstallTimeout = 60;
            binding.covraBindingLifetime = 4294967295u;
            struct covrad_ess_template tpl;
            memset(&tpl, 0, sizeof(tpl));
            memcpy(tpl.service_id, mib->covraServiceId, 16);
            // The copy length is capped at COVRA_ESS_TEMPLATE_MAX, whatever length the record
            // carries.
            tpl.length = mib->covraESSTemplateLength < COVRA_ESS_TEMPLATE_MAX
                             ? mib->covraESSTemplateLength
                             : COVRA_ESS_TEMPLATE_MAX;
            memcpy(tpl.octets, mib->covraESSTemplate, tpl.length);
            covrad_radio_add_binding(radio, &binding, &tpl);
        }

    // Refreshing waits until all bindings are in place, so a radio is refreshed once for the whole
    // set instead of once per service.
    if (only)
        covrad_radio_refresh(only);
    else
        each_radio(ctl, [&](struct covrad_radio *radio) { covrad_radio_refresh(radio); });
}

void covrad_ctl_tick(struct timer *timer)
{
    struct covrad_ctl *ctl = container_of(timer, struct covrad_ctl, tick_timer);
    // These three steps are local and run even without a controller connection; only registration
    // below needs one.
    covrad_ctl_retry_restarts(ctl);
    covrad_ctl_bind_local_services(ctl, nullptr);
    covrad_ctl_assign_radios(ctl);

    if (ctl->dtls_sock && dtls_sock_connected(ctl->dtls_sock)) {
        // The device registers first. Its radios and services follow in a later tick, once its
        // status is running.
        switch (ctl->mib.covraDeviceStatus) {
        case COVRA_STATUS_CONFIGURE:
        case COVRA_STATUS_FAILURE:
        case COVRA_STATUS_EXPIRED:
            covrad_ctl_register_device(ctl);
            break;
        case COVRA_STATUS_RUNNING:
            // A registered object moves to the waiting list: the next link
            // is taken first.
            list_for_each_safe(pos, &ctl->radios[COVRAD_LIST_CONFIGURE])
                covrad_ctl_register_radio(ctl, list_entry(pos, struct covrad_radio, link));
            list_for_each_safe(pos, &ctl->services[COVRAD_LIST_CONFIGURE])
            {
                auto service = list_entry(pos, struct covrad_service, link);
                const struct covraService *mib = &service->mib;
                // A service served on a BSS interface of our own radio is
                // bound locally, never registered.
                if (mib->covraServiceIfCount &&
                    mib->covraServiceIfIndices[0] != mib->covraRadioBSSIfIndex)
                    covrad_ctl_register_service(ctl, service);
            }
            break;
        default:
            break;
        }
    }

    // Cancelling before adding avoids a second pending entry; the delay of 0 makes the refresh due
    // at once. Without radios it stays off.
    schedule_cancel_timer(ctl->sched, &ctl->stats_timer);
    if (ctl->num_radios)
        schedule_add_timer(ctl->sched, &ctl->stats_timer, 0, covrad_ctl_stats_cb);

    // A connection to an entry that was removed or changed ends here; the
    // main loop then selects and connects anew.
    if (ctl->dtls_sock) {
        // The session's own copy of the record is compared with the head of the list, so putting
        // another entry in front also ends the connection, as does an empty list.
        const struct covraControl *rec = &ctl->session.mib;
        bool changed = list_isempty(&ctl->controls);
        if (!changed) {
            auto head = list_entry(ctl->controls._next, struct covrad_control, link);
            changed = strncmp(head->mib.covraControlName, rec->covraControlName, 256) != 0 ||
                      memcmp(head->mib.covraControlKey, rec->covraControlKey,
                             sizeof(rec->covraControlKey)) != 0 ||
                      head->mib.covraControlKeyLength != rec->covraControlKeyLength;
        }
        if (changed) {
            covrad_ctl_disconnect(ctl);
            schedule_stop(ctl->sched);
        }
    }
}

// Leaves a pending tick as it is, so a burst of changes leads to one run at the time set first,
// even if a later call asks for a shorter delay.
void covrad_ctl_arm_tick(struct covrad_ctl *ctl, uint32_t delay)
{
    if (ctl->sched && !timer_ispending(&ctl->tick_timer))
        schedule_add_timer(ctl->sched, &ctl->tick_timer, delay, covrad_ctl_tick);
}

// Replaces a pending tick, so the latest delay counts: with 5 pending, a call with 1 makes it run
// after 1.
void covrad_ctl_rearm_tick(struct covrad_ctl *ctl, uint32_t delay)
{
    if (!ctl->sched)
        return;
    schedule_cancel_timer(ctl->sched, &ctl->tick_timer);
    schedule_add_timer(ctl->sched, &ctl->tick_timer, delay, covrad_ctl_tick);
}
