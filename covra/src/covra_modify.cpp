// The ten configuration editors, their suite tables and time conversions,
// and the authenticator fields derived from the others after every edit.
#include "covra/covra_modify.h"

#include <cerrno>
#include <cstring>

#include "lib80211/dot11_rate.h"
#include "lib80211/dot11_suite.h"
#include "libcommon/aes.h"
#include "libcommon/common.h"
#include "libcommon/strings.h"

namespace
{

// From this many seconds on, covra_seconds_to_tu returns UINT32_MAX instead of calculating. One
// second less, 4397022, gives 4293966797 TU, which still fits 32 bits.
constexpr uint64_t TU_CLAMP_SECONDS = 4397023;
// Below this many TU the idle period is stored as 1; from here on it is the TU count divided by
// IDLE_UNIT_TU, rounded down.
constexpr uint32_t IDLE_MIN_TU = 2000;
constexpr uint32_t IDLE_UNIT_TU = 1000;
constexpr int32_t VISIBILITY_BROADCAST = 3;
constexpr unsigned PHY_MODES = 6;
// The size comes from the field itself; sizeof does not evaluate its operand, so the null pointer
// is never dereferenced.
constexpr size_t PSK_LEN = sizeof(((struct dot11_auth_config *)nullptr)->dot11RSNAConfigPSKValue);
constexpr size_t SSID_MAX = 32;
// 64 characters would be a hex key: the grammar refuses them too.
constexpr size_t PASSPHRASE_MAX = 63;
// Capacities handed to suite_list; they must not exceed the array sizes in dot11_auth_config, or
// an add would write past the list.
constexpr size_t AKM_MAX = 8;
constexpr size_t PAIRWISE_MAX = 4;

// The suites of the auth settings (psk, psk256) and of the cipher settings
// (tkip, ccmp), in setting order wpa, rsn, ft.
constexpr uint32_t akm_suites[3][2] = {
    {DOT11_AKM_WPA_PSK, 0},
    {DOT11_AKM_PSK, DOT11_AKM_PSK_SHA256},
    {DOT11_AKM_FT_PSK, 0},
};
// Same row order as akm_suites, columns tkip then ccmp. A 0 in either table marks a pair without a
// suite, which covra_suite passes on as "none".
constexpr uint32_t cipher_suites[3][2] = {
    {DOT11_CIPHER_WPA_TKIP, DOT11_CIPHER_WPA_CCMP},
    {DOT11_CIPHER_TKIP, DOT11_CIPHER_CCMP},
    {DOT11_CIPHER_TKIP, DOT11_CIPHER_CCMP},
};

// The length of a text value, at most the field's.  Counted by hand: GCC's
// optimiser takes strnlen's source for the smaller hex member overlaying it.
size_t text_len(const struct covra_conf *conf)
{
    size_t n = 0;
    // The bound is tested before the character is read, so a text that fills the whole field
    // without a terminator is counted correctly.
    while (n < sizeof(conf->u.text) && conf->u.text[n] != '\0')
        n++;
    return n;
}

// A copy of a record, compared with it afterwards; put back when the edit
// fails, so that a failed edit leaves nothing half done.
template <typename T> struct snapshot {
    // Borrowed, not owned: the record must outlive the snapshot.
    T *live;
    T before;
    explicit snapshot(T *record) : live(record), before(*record) {}
    // A byte comparison, so writing back a value that was already there counts as no change.
    bool changed() const { return memcmp(live, &before, sizeof(T)) != 0; }
    void restore() { *live = before; }
};

int fail(int err)
{
    // Lets a refusal be written as one return statement: errno carries the reason, -1 the failure.
    errno = err;
    return -1;
}

// ---- log ----

int edit_log(struct log_config *log, const struct covra_conf *conf, bool set)
{
    // The editors share one result: 1 when the record differs afterwards, 0 when the edit had no
    // effect, -1 with errno set when it was refused. No log setting is refused, so this one gives
    // only 0 or 1.
    snapshot<struct log_config> snap(log);
    uint32_t value = (uint32_t)conf->u.number;
    switch (conf->type) {
    case COVRA_CONF_LOG_LEVEL:
        log->level = set ? (int8_t)conf->u.number : 0;
        break;
    case COVRA_CONF_LOG_MODULE:
        // The value is a mask: set adds its bits and unset clears just those, leaving the other
        // modules alone. With modules 0x5, setting 0x2 gives 0x7 and unsetting 0x4 then gives 0x3.
        log->modules = set ? log->modules | value : log->modules & ~value;
        break;
    case COVRA_CONF_LOG_OPTION:
        log->options = (uint8_t)(set ? log->options | value : log->options & ~value);
        break;
    case COVRA_CONF_LOG_TRACE:
        // Tracing one station is level 5; leaving it drops to 4.
        log->level = set ? LOG_TRACE : LOG_DEBUG4;
        if (set)
            memcpy(log->target, conf->u.mac, sizeof(log->target));
        else
            memset(log->target, 0, sizeof(log->target));
        break;
    default:
        ASSERT(!"log setting");
    }
    return snap.changed();
}

// ---- radio ----

int edit_radio(struct covraRadio *radio, const struct covra_conf *conf, bool set)
{
    // Unsetting a single-valued setting puts back the value from this default record; for the
    // lists and PHY sets, unset takes out just the given entry.
    const struct covraRadio &def = covra_mib_default_radio;
    snapshot<struct covraRadio> snap(radio);
    int32_t v = conf->u.number;
    switch (conf->type) {
    case COVRA_CONF_VIF: {
        uint32_t index = (uint32_t)v;
        // The stored count is capped at the array size, so a count that is too large cannot lead
        // the list helpers past the end.
        size_t n = radio->covraRadioBSSIfCount < COVRA_RADIO_BSS_MAX ? radio->covraRadioBSSIfCount
                                                                     : COVRA_RADIO_BSS_MAX;
        if (set)
            n = covra_array_add(radio->covraRadioBSSIfIndices, sizeof(index), n,
                                COVRA_RADIO_BSS_MAX, &index);
        else
            n = covra_array_remove(radio->covraRadioBSSIfIndices, sizeof(index), n, &index);
        // The count returned by covra_array_add is the same for a duplicate and for a full list,
        // so errno tells them apart. It is looked at only after an add, which resets it;
        // covra_array_remove leaves it alone and an old value could still be there.
        if (set && errno) {
            snap.restore();
            return -1;
        }
        radio->covraRadioBSSIfCount = (uint8_t)n;
        break;
    }
    case COVRA_CONF_CHANNEL: {
        // Checked for unset as well, because the cast to 16 bits would otherwise turn an
        // out-of-range number into some other frequency and remove that one.
        if (v <= 0 || v > UINT16_MAX)
            return fail(EINVAL);
        uint16_t freq = (uint16_t)v;
        size_t n = radio->covraTuneFrequencyCount < COVRA_TUNE_FREQUENCIES_MAX
                       ? radio->covraTuneFrequencyCount
                       : COVRA_TUNE_FREQUENCIES_MAX;
        if (set)
            n = covra_array_add(radio->covraTuneFrequencies, sizeof(freq), n,
                                COVRA_TUNE_FREQUENCIES_MAX, &freq);
        else
            n = covra_array_remove(radio->covraTuneFrequencies, sizeof(freq), n, &freq);
        if (set && errno) {
            snap.restore();
            return -1;
        }
        radio->covraTuneFrequencyCount = (uint8_t)n;
        break;
    }
    case COVRA_CONF_BAND:
        radio->covraPreferredBand = set ? (int8_t)v : def.covraPreferredBand;
        break;
    case COVRA_CONF_WIDTH:
        radio->covraChannelWidth = set ? (uint8_t)v : def.covraChannelWidth;
        break;
    case COVRA_CONF_TUNING:
        radio->covraChannelTuning = set ? (uint8_t)v : def.covraChannelTuning;
        break;
    case COVRA_CONF_POWER_LIMIT:
        // Only a value to be stored is checked: unset ignores v and takes the default.
        if (set && (v < INT16_MIN || v > INT16_MAX))
            return fail(EINVAL);
        radio->covraTxPowerLimit = set ? (int16_t)v : def.covraTxPowerLimit;
        break;
    case COVRA_CONF_POWER_CONTROL:
        radio->covraTxPowerControl = set ? (uint8_t)v : def.covraTxPowerControl;
        break;
    case COVRA_CONF_PHY_MODE:
    case COVRA_CONF_PHY_BASIC: {
        // Checked before the shift, in both directions. Mode 2 becomes bit 0x04, and the highest
        // mode, 5, becomes 0x20, so each bit fits the 8-bit set.
        if (v < 0 || (unsigned)v >= PHY_MODES)
            return fail(EINVAL);
        uint8_t *phys = conf->type == COVRA_CONF_PHY_MODE ? &radio->covraEnabledPhySet
                                                          : &radio->covraBasicPhySet;
        uint8_t bit = (uint8_t)(1u << v);
        *phys = (uint8_t)(set ? *phys | bit : *phys & ~bit);
        break;
    }
    default:
        ASSERT(!"radio setting");
    }
    return snap.changed();
}

// ---- service ----

// The fields that follow from the others: security on, fast BSS transition,
// the group rekey method and the R0 key holder.
void derive(struct dot11_auth_config *a)
{
    // Everything here is recalculated from the current fields, so settings may arrive in whatever
    // order: a key set before the ciphers activates security once the last of them is in place.
    static const uint8_t zero_psk[PSK_LEN] = {};
    uint32_t o = a->authOptions;
    // All four parts are needed: group cipher, pairwise cipher, authentication suite and a key
    // that is not all zero. Looking at element 0 is enough to see whether a list is empty, because
    // covra_array_remove closes the gap it makes.
    bool secure = a->dot11RSNAConfigGroupCipher != 0 && a->dot11RSNAConfigPairwiseCipher[0] != 0 &&
                  a->dot11RSNAConfigAuthenticationSuite[0] != 0 &&
                  memcmp(a->dot11RSNAConfigPSKValue, zero_psk, PSK_LEN) != 0;
    o = secure ? o | DOT11_AUTH_RSNA_ACTIVATED : o & ~DOT11_AUTH_RSNA_ACTIVATED;
    bool ft = dot11_auth_config_has_akm(a, DOT11_AKM_FT_PSK) != 0;
    o = ft ? o | DOT11_AUTH_FT_ACTIVATED : o & ~DOT11_AUTH_FT_ACTIVATED;
    // Yields 1 for no rekeying, 2 for time only, 3 for packets only and 4 for both. The old method
    // bits are masked out first, since OR alone would mix the two numbers.
    uint32_t method = 1 + (a->dot11RSNAConfigGroupRekeyTime != 0) +
                      2 * (a->dot11RSNAConfigGroupRekeyPackets != 0);
    o = (o & ~DOT11_AUTH_REKEY_METHOD_MASK) | method << DOT11_AUTH_REKEY_METHOD_SHIFT;
    a->authOptions = o;

    // Cleared before the copy, so that a shorter SSID leaves no tail of the old one, and so that
    // the holder is empty when no FT suite is configured.
    memset(a->dot11FTR0KeyHolderID, 0, sizeof(a->dot11FTR0KeyHolderID));
    a->r0khIdLength = 0;
    if (ft) {
        // Limited by both the stored length and the 32-byte maximum, and cut at the first zero
        // byte, so the key holder can be shorter than ssidLength.
        size_t len =
            strnlen(a->dot11DesiredSSID, a->ssidLength < SSID_MAX ? a->ssidLength : SSID_MAX);
        memcpy(a->dot11FTR0KeyHolderID, a->dot11DesiredSSID, len);
        a->r0khIdLength = (uint8_t)len;
    }
}

// Adds or removes a suite of a zero-terminated list.
int suite_list(uint32_t *list, size_t capacity, uint32_t suite, bool set)
{
    // 0 is what covra_suite returns for a type and code that do not go together, such as psk256
    // for wpa. Stored, it would end the list early and hide the suites after it.
    if (suite == 0)
        return fail(EINVAL);
    // These lists carry no count field; their length is found by looking for the first zero
    // element.
    size_t n = covra_array_count(list, sizeof(*list), capacity);
    if (set) {
        covra_array_add(list, sizeof(*list), n, capacity, &suite);
        // errno was reset by covra_array_add, so it is non-zero only when the list was full.
        // Adding a suite that is already listed succeeds without a change.
        return errno ? -1 : 0;
    }
    covra_array_remove(list, sizeof(*list), n, &suite);
    return 0;
}

// Applies one setting and returns 0 or -1, not whether something changed. It neither undoes a
// failed edit nor updates the derived fields; edit_service does both, so it must be called through
// there.
int edit_auth(struct dot11_auth_config *a, struct covraService *service,
              const struct covra_conf *conf, bool set)
{
    const struct dot11_auth_config &def = dot11_default_auth_config;
    int32_t v = conf->u.number;
    switch (conf->type) {
    case COVRA_CONF_VAP:
        service->covraRadioBSSIfIndex = set ? (uint32_t)v : 0;
        return 0;
    case COVRA_CONF_VISIBILITY:
        service->covraVisibility = (uint32_t)(set ? v : VISIBILITY_BROADCAST);
        return 0;
    case COVRA_CONF_SSID: {
        // Unset is handled as an SSID of length 0, so it goes through the same clearing, including
        // that of the PSK.
        size_t len = set ? text_len(conf) : 0;
        if (len > SSID_MAX)
            return fail(EINVAL);
        // The PSK is cleared even when the same SSID is set again, and also when it was given
        // directly as hex. The SSID therefore has to be set before the passphrase or PSK.
        memset(a->dot11DesiredSSID, 0, sizeof(a->dot11DesiredSSID));
        memcpy(a->dot11DesiredSSID, conf->u.text, len);
        a->ssidLength = (uint8_t)len;
        // The PSK of a passphrase is salted with the SSID: it no longer holds.
        memset(a->dot11RSNAConfigPSKValue, 0, PSK_LEN);
        return 0;
    }
    case COVRA_CONF_TIMEOUT:
        if (!set) {
            a->dot11BssMaxIdlePeriod = def.dot11BssMaxIdlePeriod;
            return 0;
        }
        if (v < 0)
            return fail(EINVAL);
        // The 16-bit field holds at most 65535 units: 67108 s is still accepted, 67109 s fails
        // with ERANGE.
        return covra_idle_period((uint64_t)v, &a->dot11BssMaxIdlePeriod);
    case COVRA_CONF_WPA_AUTH:
    case COVRA_CONF_RSN_AUTH:
    case COVRA_CONF_FT_AUTH:
        return suite_list(a->dot11RSNAConfigAuthenticationSuite, AKM_MAX,
                          covra_suite(conf->type, v), set);
    case COVRA_CONF_WPA_CIPHER:
    case COVRA_CONF_RSN_CIPHER:
    case COVRA_CONF_FT_CIPHER:
        return suite_list(a->dot11RSNAConfigPairwiseCipher, PAIRWISE_MAX,
                          covra_suite(conf->type, v), set);
    case COVRA_CONF_GROUP_CIPHER: {
        // This is a single field, not a list, so unset clears it whatever cipher the command
        // names.
        uint32_t suite = set ? covra_suite(conf->type, v) : 0;
        if (set && suite == 0)
            return fail(EINVAL);
        a->dot11RSNAConfigGroupCipher = suite;
        return 0;
    }
    case COVRA_CONF_GROUP_REKEY_TIME:
        a->dot11RSNAConfigGroupRekeyTime = set ? (uint32_t)v : 0;
        return 0;
    case COVRA_CONF_GROUP_REKEY_PACKETS:
        a->dot11RSNAConfigGroupRekeyPackets = set ? (uint32_t)v : 0;
        return 0;
    case COVRA_CONF_GROUP_REKEY_STRICT:
        // Sits in the same word as the derived bits; derive touches only its own bits and keeps
        // this one.
        a->authOptions = set ? a->authOptions | DOT11_AUTH_REKEY_STRICT
                             : a->authOptions & ~DOT11_AUTH_REKEY_STRICT;
        return 0;
    case COVRA_CONF_PASSPHRASE:
        if (!set) {
            // Without a key, derive drops the security bit too, while ciphers and suites stay
            // configured.
            memset(a->dot11RSNAConfigPSKValue, 0, PSK_LEN);
            return 0;
        }
        // Refused without an SSID (the salt) or outside 8 to 63 characters.
        if (text_len(conf) > PASSPHRASE_MAX ||
            dot11_auth_config_set_passphrase(a, conf->u.text) < 0)
            return fail(ENOKEY);
        return 0;
    case COVRA_CONF_PSK:
        if (set) {
            ASSERT(conf->u.hex.bits == 8 * PSK_LEN);
            // Copied as it is, with no SSID involved, so unlike a passphrase it can be set while
            // there is no SSID.
            memcpy(a->dot11RSNAConfigPSKValue, conf->u.hex.bytes, PSK_LEN);
        } else {
            memset(a->dot11RSNAConfigPSKValue, 0, PSK_LEN);
        }
        return 0;
    case COVRA_CONF_FT_MDID:
        // 0 is refused along with everything above 16 bits. Unset skips the check and restores the
        // default.
        if (set && (v < 1 || v > UINT16_MAX))
            return fail(EINVAL);
        a->dot11FTMobilityDomainID = set ? (uint16_t)v : def.dot11FTMobilityDomainID;
        return 0;
    case COVRA_CONF_FT_OVER_DS:
        a->authOptions =
            set ? a->authOptions | DOT11_AUTH_FT_OVER_DS : a->authOptions & ~DOT11_AUTH_FT_OVER_DS;
        return 0;
    case COVRA_CONF_FT_TIMEOUT:
        if (set && v < 0)
            return fail(EINVAL);
        // Kept in TU: 5 s is stored as 4883. Very large values saturate at UINT32_MAX instead of
        // failing, unlike the idle timeout.
        a->dot11FTReassociationDeadline =
            set ? covra_seconds_to_tu((uint64_t)v) : def.dot11FTReassociationDeadline;
        return 0;
    default:
        ASSERT(!"service setting");
    }
    return 0;
}

// Both records are treated as one unit: an edit that fails restores both, and one that succeeds
// counts as a change if either differs.
int edit_service(struct covraService *service, struct dot11_auth_config *auth,
                 const struct covra_conf *conf, bool set)
{
    snapshot<struct covraService> snap_service(service);
    snapshot<struct dot11_auth_config> snap_auth(auth);
    if (edit_auth(auth, service, conf, set) < 0) {
        // Saved first, because the clean-up calls below could overwrite the reason the caller is
        // to see.
        int err = errno;
        snap_service.restore();
        snap_auth.restore();
        // The copies hold the old key until they go out of scope: wipe them.
        secure_zero(&snap_auth.before, sizeof(snap_auth.before));
        errno = err;
        return -1;
    }
    // Has to run before the comparison, so that a change in the derived fields is reported too,
    // and while the new settings are already in place.
    derive(auth);
    int changed = snap_service.changed() || snap_auth.changed();
    secure_zero(&snap_auth.before, sizeof(snap_auth.before));
    return changed;
}

// ---- control and flow ----

int edit_control(struct covraControl *control, const struct covra_conf *conf, bool set)
{
    ASSERT(conf->type == COVRA_CONF_KEY);
    snapshot<struct covraControl> snap(control);
    // Unset is a key of 0 bits: nothing is copied, the whole field is zeroed and the length
    // becomes 0.
    uint32_t bits = set ? conf->u.hex.bits : 0;
    if (bits > 8 * sizeof(control->covraControlKey))
        return fail(EINVAL);
    // The bytes past the new key are zeroed: a shorter key must not keep
    // the tail of the old one.
    size_t bytes = (bits + 7) / 8;
    // The size in bytes is the bit count rounded up, so a 13-bit key copies 2 bytes. The limit was
    // checked above, so the copy stays inside the field.
    memset(control->covraControlKey, 0, sizeof(control->covraControlKey));
    memcpy(control->covraControlKey, conf->u.hex.bytes, bytes);
    // The length is stored in bits, not bytes.
    control->covraControlKeyLength = (uint16_t)bits;
    return snap.changed();
}

int edit_flow(struct covraFlow *flow, const struct covra_conf *conf, bool set)
{
    ASSERT(conf->type == COVRA_CONF_OFFLOAD);
    uint8_t before = flow->covraOffloadEnable;
    // Only bit 0 is switched; the other bits of the field keep their values.
    flow->covraOffloadEnable = (uint8_t)(set ? before | 1 : before & ~1);
    return flow->covraOffloadEnable != before;
}

// ---- the table ----

int slot_set_log(void *r, void *, const struct covra_conf *c)
{
    // The slot functions give all editors one signature for the table. The record pointer is cast
    // without a check, so the caller must pass the record type that belongs to the slot.
    return covra_set_log(static_cast<struct log_config *>(r), c);
}
int slot_unset_log(void *r, void *, const struct covra_conf *c)
{
    return covra_unset_log(static_cast<struct log_config *>(r), c);
}
int slot_set_control(void *r, void *, const struct covra_conf *c)
{
    return covra_set_control(static_cast<struct covraControl *>(r), c);
}
int slot_unset_control(void *r, void *, const struct covra_conf *c)
{
    return covra_unset_control(static_cast<struct covraControl *>(r), c);
}
int slot_set_radio(void *r, void *, const struct covra_conf *c)
{
    return covra_set_radio(static_cast<struct covraRadio *>(r), c);
}
int slot_unset_radio(void *r, void *, const struct covra_conf *c)
{
    return covra_unset_radio(static_cast<struct covraRadio *>(r), c);
}
int slot_set_service(void *r, void *a, const struct covra_conf *c)
{
    // The service slots are the two that use the second pointer, for the authenticator record; the
    // others ignore it.
    return covra_set_service(static_cast<struct covraService *>(r),
                             static_cast<struct dot11_auth_config *>(a), c);
}
int slot_unset_service(void *r, void *a, const struct covra_conf *c)
{
    return covra_unset_service(static_cast<struct covraService *>(r),
                               static_cast<struct dot11_auth_config *>(a), c);
}
int slot_set_flow(void *r, void *, const struct covra_conf *c)
{
    return covra_set_flow(static_cast<struct covraFlow *>(r), c);
}
int slot_unset_flow(void *r, void *, const struct covra_conf *c)
{
    return covra_unset_flow(static_cast<struct covraFlow *>(r), c);
}

} // namespace

// Initialised by position: the order must match the member order of covra_modify_ops. A swap would
// compile, as all slots share one type, and then cast a record to the wrong struct.
const struct covra_modify_ops covra_modify = {
    slot_unset_log, slot_unset_control, slot_unset_radio, slot_unset_service, slot_unset_flow,
    slot_set_log,   slot_set_control,   slot_set_radio,   slot_set_service,   slot_set_flow,
};

covra_modify_fn covra_modify_slot(const struct covra_modify_ops *ops, unsigned index)
{
    // Index 0 to 4 are the unset functions and 5 to 9 the set functions, both in the order log,
    // control, radio, service, flow. Adding 5 to an unset index thus gives its set partner, for
    // example 3 and 8 for service.
    const covra_modify_fn slots[] = {
        ops->unset_log, ops->unset_control, ops->unset_radio, ops->unset_service, ops->unset_flow,
        ops->set_log,   ops->set_control,   ops->set_radio,   ops->set_service,   ops->set_flow};
    // An index past the table gives a null pointer, which the caller has to test before calling.
    return index < sizeof(slots) / sizeof(slots[0]) ? slots[index] : nullptr;
}

int covra_set_log(struct log_config *log, const struct covra_conf *conf)
{
    return edit_log(log, conf, true);
}

int covra_unset_log(struct log_config *log, const struct covra_conf *conf)
{
    return edit_log(log, conf, false);
}

int covra_set_control(struct covraControl *control, const struct covra_conf *conf)
{
    return edit_control(control, conf, true);
}

int covra_unset_control(struct covraControl *control, const struct covra_conf *conf)
{
    return edit_control(control, conf, false);
}

int covra_set_radio(struct covraRadio *radio, const struct covra_conf *conf)
{
    return edit_radio(radio, conf, true);
}

int covra_unset_radio(struct covraRadio *radio, const struct covra_conf *conf)
{
    return edit_radio(radio, conf, false);
}

int covra_set_service(struct covraService *service, struct dot11_auth_config *auth,
                      const struct covra_conf *conf)
{
    return edit_service(service, auth, conf, true);
}

int covra_unset_service(struct covraService *service, struct dot11_auth_config *auth,
                        const struct covra_conf *conf)
{
    return edit_service(service, auth, conf, false);
}

int covra_set_flow(struct covraFlow *flow, const struct covra_conf *conf)
{
    return edit_flow(flow, conf, true);
}

int covra_unset_flow(struct covraFlow *flow, const struct covra_conf *conf)
{
    return edit_flow(flow, conf, false);
}

// ---- list operations ----

size_t covra_array_add(void *list, size_t elsize, size_t count, size_t capacity, const void *value)
{
    // Cleared on entry because the return value cannot show failure: callers read errno
    // afterwards, and a leftover value would look like a full list.
    errno = 0;
    auto *base = static_cast<uint8_t *>(list);
    // The search comes before the capacity test, so adding an existing value to a full list
    // succeeds.
    for (size_t i = 0; i < count; i++)
        if (memcmp(base + i * elsize, value, elsize) == 0)
            return count;
    if (count >= capacity) {
        errno = E2BIG;
        return count;
    }
    memcpy(base + count * elsize, value, elsize);
    return count + 1;
}

// Removes the first match and returns the new count; a missing value is not an error and leaves
// the count as it was. The loop does not run for an empty list, so count - 1 cannot wrap.
size_t covra_array_remove(void *list, size_t elsize, size_t count, const void *value)
{
    auto *base = static_cast<uint8_t *>(list);
    for (size_t i = 0; i < count; i++) {
        if (memcmp(base + i * elsize, value, elsize) != 0)
            continue;
        // The last element fills the gap, so order is not kept: removing a from a, b, c leaves c,
        // b. The freed place is zeroed, which keeps the list readable for covra_array_count.
        uint8_t *last = base + (count - 1) * elsize;
        if (i != count - 1)
            memcpy(base + i * elsize, last, elsize);
        memset(last, 0, elsize);
        return count - 1;
    }
    return count;
}

// Counts the elements before the first one whose bytes are all zero. A full list has no such end
// mark and gives capacity, so zero can never be a valid element here.
size_t covra_array_count(const void *list, size_t elsize, size_t capacity)
{
    const auto *base = static_cast<const uint8_t *>(list);
    for (size_t i = 0; i < capacity; i++) {
        const uint8_t *e = base + i * elsize;
        size_t j = 0;
        while (j < elsize && e[j] == 0)
            j++;
        if (j == elsize)
            return i;
    }
    return capacity;
}

// ---- conversions ----

uint32_t covra_seconds_to_tu(uint64_t seconds)
{
    // Tested before the multiplication, which could overflow 64 bits for huge inputs.
    if (seconds >= TU_CLAMP_SECONDS)
        return UINT32_MAX;
    // One TU is 1024 microseconds; adding 512, half of that, rounds to the nearest. 1 s is 976.56
    // TU and becomes 977.
    return (uint32_t)((seconds * 1000000 + 512) / 1024);
}

int covra_idle_period(uint64_t seconds, uint16_t *period)
{
    uint32_t tu = covra_seconds_to_tu(seconds);
    // The smallest result is 1, even for 0 seconds. 2 s is 1953 TU and gives 1, 3 s is 2930 TU and
    // gives 2, 300 s is 292969 TU and gives 292. On failure the caller's period is left untouched.
    uint32_t p = tu < IDLE_MIN_TU ? 1 : tu / IDLE_UNIT_TU;
    // 16 bits: 100000 s would be stored as 32120.
    if (p > UINT16_MAX)
        return fail(ERANGE);
    *period = (uint16_t)p;
    return 0;
}

uint32_t covra_suite(uint32_t type, int32_t code)
{
    switch (type) {
    case COVRA_CONF_WPA_AUTH:
    case COVRA_CONF_RSN_AUTH:
    case COVRA_CONF_FT_AUTH:
        // Only these two codes may go on, because the code is used directly as the column of the
        // table.
        if (code != COVRA_AUTH_PSK && code != COVRA_AUTH_PSK256)
            return 0;
        // The row is the distance from the wpa type, so the wpa, rsn and ft types must stay
        // consecutive and in that order.
        return akm_suites[type - COVRA_CONF_WPA_AUTH][code];
    case COVRA_CONF_WPA_CIPHER:
    case COVRA_CONF_RSN_CIPHER:
    case COVRA_CONF_FT_CIPHER:
    case COVRA_CONF_GROUP_CIPHER: {
        if (code != COVRA_CIPHER_TKIP && code != COVRA_CIPHER_CCMP)
            return 0;
        // The group cipher has no row of its own and uses the rsn one, also when the pairwise
        // ciphers are those of wpa.
        unsigned row = type == COVRA_CONF_GROUP_CIPHER ? 1 : type - COVRA_CONF_WPA_CIPHER;
        return cipher_suites[row][code - COVRA_CIPHER_TKIP];
    }
    default:
        return 0;
    }
}
