// The command handlers of the local control socket.  Each compares the
// buffer's capacity with the reply it needs before it looks at, or changes,
// anything; records in replies are copied from the live objects.
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "covrad/covrad_control.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_server.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "lib80211/dot11_auth.h"
#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libcommon/mempool.h"
#include "libcommon/netdev.h"
#include "vtrc/vantrelc.h"

namespace
{

// Only the modify-flow handler uses this: success there returns 0 and builds no reply, so the
// header length is all the capacity it asks for.
constexpr size_t HDR = COVRAD_MSG_HDRLEN;

// Gives the fixed length for a message type. For a list reply this leaves out the records, which
// list_need adds on top.
size_t reply_size(uint32_t type)
{
    return covrad_msg_fixed_size(type);
}

// The reply is `size` bytes, built: checked against what it announces.
int built(const struct covrad_msg *msg, size_t size)
{
    // Call this last: the length is worked out again from the message itself, so a list's record
    // count must already be set or the two sizes differ.
    ASSERT(covrad_msg_size(msg, size) == size);
    return (int)size;
}

// Sets errno and gives -1 in one expression, so a handler can end with `return fail(...)`.
// Anything that may change errno has to run before it, not after.
int fail(int err)
{
    errno = err;
    return -1;
}

// With this flag, adding an entry that already exists returns the existing one instead of EEXIST,
// and removing an absent one returns 0 instead of ENOENT. It is read from the request, so it must
// be tested before covrad_msg_init prepares the same buffer for the reply.
bool forced(const struct covrad_msg *msg)
{
    return (msg->status & COVRAD_MSG_FORCE) != 0;
}

// An all-zero address in a flow dump request means that this filter is not set.
bool mac_zero(const uint8_t *mac)
{
    static const uint8_t zero[6] = {};
    return memcmp(mac, zero, 6) == 0;
}

// Returns null with errno set to ENOTCONN while there is no data plane connection, so a caller may
// simply return -1. Several callers replace that errno with EIO or ENOENT.
struct vtrc *data_plane(struct covrad_ctl *ctl)
{
    if (!ctl->vantrel)
        errno = ENOTCONN;
    return ctl->vantrel;
}

// Counts of a list reply: its fixed length plus n records, in 64 bits so
// that no count of ours wraps; the reply must also fit the protocol's int.
int list_need(uint32_t type, uint64_t n)
{
    // The offset is required by covrad_msg_tail but not used here; only the size of one record
    // matters. For example, 67,108,864 records of 100 bytes need 6,710,886,400 bytes, which would
    // wrap in 32 bits, and the result is held at INT32_MAX instead.
    size_t offset;
    uint64_t need = reply_size(type) + n * covrad_msg_tail(type, &offset);
    return need > INT32_MAX ? INT32_MAX : (int)need;
}

// The controller name of a request: at most 255 characters, terminated.
void request_name(const char *field, char out[256])
{
    // The search stops at 255, so a field without a terminator is never read past that point, and
    // the terminator written below always has room at index 255 or lower.
    size_t len = strnlen(field, 255);
    memcpy(out, field, len);
    out[len] = '\0';
}

// A pinned key of 1..63 bits is one no DTLS connection can ever accept.
int check_key_bits(uint32_t bits)
{
    // A length of 0 passes and stands for no pinned key; 64 and above pass too, and copy_key cuts
    // what exceeds the maximum. So 0 and 64 are accepted, while 1 and 63 give EINVAL.
    return bits > 0 && bits < 64 ? fail(EINVAL) : 0;
}

// Stores a key and its length, limiting the length first so that the byte count taken from it
// cannot exceed the maximum key size. Lengths are in bits and are rounded up to whole bytes: 65
// bits copy (65 + 7) / 8 = 9 bytes.
void copy_key(struct covraControl *to, const struct covraControl *from)
{
    uint32_t bits = from->covraControlKeyLength;
    if (bits > COVRA_CONTROL_KEY_BITS_MAX)
        bits = COVRA_CONTROL_KEY_BITS_MAX;
    to->covraControlKeyLength = (uint16_t)bits;
    memcpy(to->covraControlKey, from->covraControlKey, (bits + 7) / 8);
}

// Shared by get, add, modify and remove, which differ only in the message type. The record is
// copied out of the live entry, so the entry may be freed as soon as this returns.
int reply_control(struct covrad_msg *msg, uint32_t type, const struct covrad_control *control)
{
    struct covraControl record = control->mib;
    covrad_msg_init(msg, type);
    msg->u.control = record;
    return built(msg, reply_size(type));
}

// The radio's record with its device's PHY and LMAC.  `zero_on_failure`:
// a device that is gone reads as zeroed records instead of failing.
int reply_radio(struct covrad_ctl *ctl, struct covrad_msg *msg, uint32_t type,
                const struct covrad_radio *radio, bool zero_on_failure)
{
    // The reply is written over the request, so callers must have taken the interface index, the
    // record and the force flag out of the message before they come here.
    struct covrad_msg_radio *body = &msg->u.new_radio;
    covrad_msg_init(msg, type);
    body->radio = radio->mib;
    struct vtrc *vtrc = data_plane(ctl);
    uint32_t ifindex = radio->mib.covraRadioIfIndex;
    // The missing connection is tested first because the two queries need it. Whichever of the
    // three fails, the caller sees EIO, not the ENOTCONN that data_plane set.
    if (!vtrc || vtrc_get_device_phy(vtrc, ifindex, &body->phy) < 0 ||
        vtrc_get_device_lmac(vtrc, ifindex, &body->lmac) < 0) {
        if (!zero_on_failure)
            return fail(EIO);
        // Both records are cleared even if only the second query failed. Otherwise a reply could
        // pair a real PHY record with an empty LMAC record.
        memset(&body->phy, 0, sizeof(body->phy));
        memset(&body->lmac, 0, sizeof(body->lmac));
    }
    return built(msg, reply_size(type));
}

// Builds the reply for every service command that returns one service. Without privilege the
// pre-shared key is wiped from the copy in the message only; the service keeps its own. New
// replies that carry an auth config must go through the same step.
int reply_service(struct covrad_msg *msg, uint32_t type, const struct covrad_service *service,
                  bool privileged)
{
    covrad_msg_init(msg, type);
    msg->u.service.service = service->mib;
    msg->u.service.auth = service->config;
    if (!privileged)
        dot11_auth_config_clear_psk(&msg->u.service.auth);
    return built(msg, reply_size(type));
}

// The service interface's Ethernet device in the data plane: a service's
// first interface, unless that is a local radio's own BSS interface.
uint32_t service_device(const struct covraService *record)
{
    if (!record->covraServiceIfCount)
        return 0;
    // With first interface 7 and BSS interface 9 the result is 7, a device to be added. With both
    // equal to 7 the result is 0, which callers take as no Ethernet device to add or remove.
    uint32_t ifindex = record->covraServiceIfIndices[0];
    return ifindex != record->covraRadioBSSIfIndex ? ifindex : 0;
}

// Adds the interface to the data plane as an Ethernet port. Fails with ENOTCONN if there is no
// connection. Callers do this before they create or reconfigure the service, and undo it with
// remove_device if that later step fails.
int add_ether_device(struct covrad_ctl *ctl, uint32_t ifindex)
{
    struct vtrc *vtrc = data_plane(ctl);
    if (!vtrc)
        return -1;
    struct vtrd_dev_mib dev = {};
    dev.vtrDevId = ifindex;
    dev.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
    return vtrc_add_device(vtrc, &dev);
}

// Does nothing without a data plane, and reports no failure, since it serves to undo or finish
// other work. It may change errno, so a caller that is about to report an earlier error saves
// errno first.
void remove_device(struct covrad_ctl *ctl, uint32_t ifindex)
{
    if (ctl->vantrel)
        vtrc_remove_device(ctl->vantrel, ifindex, nullptr);
}

} // namespace

// ---- record checks and clamps ----

static uint32_t smaller_nonzero(uint32_t a, uint32_t b)
{
    // Zero means no limit on either side: (500, 200) gives 200, (0, 200) gives 200, and (0, 0)
    // stays 0, still unlimited.
    if (a && b)
        return a < b ? a : b;
    return a ? a : b;
}

// Lowers a requested record to the limits held in ctl. Both add and modify apply it before the
// record reaches the radio. A request of 0 takes on the configured limit, if there is one.
void covrad_ctl_clamp_radio(const struct covrad_ctl *ctl, struct covraRadio *record)
{
    record->covraMaxCacheSize = smaller_nonzero(record->covraMaxCacheSize, ctl->cache_limit);
    // The minimum is taken in 32 bits because the limit may exceed the 16-bit field. With a
    // request of 0 and a client limit of 70000, a plain cast would store 4464; the cap stores
    // 65535.
    uint32_t flows = smaller_nonzero(record->covraRadioMaxFlows, ctl->client_limit);
    record->covraRadioMaxFlows = (uint16_t)(flows > UINT16_MAX ? UINT16_MAX : flows);
}

// Rejects a record whose template length or element counts exceed their maximum. The values come
// from the client and later bound accesses to fixed arrays, so this must run before the record is
// used. A count equal to the maximum passes.
int covrad_ctl_check_radio(const struct covraRadio *record)
{
    if (record->covraPHYTemplateLength > COVRA_PHY_TEMPLATE_MAX ||
        record->covraRadioBSSIfCount > COVRA_RADIO_BSS_MAX ||
        record->covraTuneFrequencyCount > COVRA_TUNE_FREQUENCIES_MAX)
        return fail(EINVAL);
    return 0;
}

// The same kind of bounds check for a service, covering the SSID length twice: once in the service
// record and once in the auth config, which arrive as separate structures and need not agree.
int covrad_ctl_check_service(const struct covraService *record,
                             const struct dot11_auth_config *config)
{
    if (record->covraServiceSSID.covraSSIDLength > COVRA_SSID_MAX ||
        record->covraESSTemplateLength > COVRA_ESS_TEMPLATE_MAX ||
        record->covraServiceIfCount > COVRA_SERVICE_IF_MAX || config->ssidLength > COVRA_SSID_MAX)
        return fail(EINVAL);
    return 0;
}

// ---- memory pools ----

int covrad_ctl_cmd_get_mempool(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    // The name is taken out of the message, since the reply is built in the same buffer, and its
    // last byte is forced to zero in case the client sent no terminator.
    char name[sizeof(msg->u.get_mempool.name)];
    memcpy(name, msg->u.get_mempool.name, sizeof(name));
    name[sizeof(name) - 1] = '\0';

    struct mempool *own = nullptr;
    // Pools of this process are searched first, so a data plane pool of the same name is only
    // reached if there is no local match.
    for (struct mempool *pool = mempool_first(); pool; pool = mempool_next(pool))
        if (strncmp(pool->info.memName, name, sizeof(pool->info.memName)) == 0) {
            own = pool;
            break;
        }
    struct mempool_info info;
    const struct mempool_site *dp_sites = nullptr;
    size_t n;
    if (own) {
        info = own->info;
        // Called without a buffer this only yields the number of sites, which is needed to size
        // the reply. The sites themselves are fetched below, once the capacity is known to
        // suffice.
        n = mempool_get_sites(own, nullptr, 0);
    } else {
        struct vtrc *vtrc = data_plane(ctl);
        // A missing connection and a name unknown to the data plane both end as ENOENT: the lookup
        // failed in either case.
        int count = vtrc ? vtrc_get_mempool(vtrc, name, &info, &dp_sites) : -1;
        if (count < 0)
            return fail(ENOENT);
        n = (size_t)count;
    }
    int need = list_need(COVRAD_MSG_NEW_MEMPOOL, n);
    // The convention of all size checks here: a result larger than the capacity is the size the
    // reply needs, and nothing has been written or changed. A client can repeat the request with a
    // larger buffer.
    if ((size_t)need > capacity)
        return need;
    covrad_msg_init(msg, COVRAD_MSG_NEW_MEMPOOL);
    msg->u.new_mempool.info = info;
    if (own)
        n = mempool_get_sites(own, msg->u.new_mempool.sites, n);
    else
        memcpy(msg->u.new_mempool.sites, dp_sites, n * sizeof(struct mempool_site));
    msg->u.new_mempool.num_sites = (uint32_t)n;
    return built(msg, (size_t)need);
}

int covrad_ctl_cmd_dump_mempools(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                 int)
{
    // The local pools are counted now and walked again below. Both walks must see the same list,
    // or the ASSERT on num_pools fails.
    uint32_t own = 0;
    for (struct mempool *pool = mempool_first(); pool; pool = mempool_next(pool))
        own++;
    struct vtrc *vtrc = data_plane(ctl);
    if (!vtrc)
        return -1;
    const struct mempool_info *pools = nullptr;
    int dp = vtrc_dump_mempools(vtrc, &pools);
    if (dp < 0)
        return -1;
    // One operand is widened before the addition, so the sum of the two counts cannot wrap.
    int need = list_need(COVRAD_MSG_MEMPOOLS, (uint64_t)dp + own);
    if ((size_t)need > capacity)
        return need;
    covrad_msg_init(msg, COVRAD_MSG_MEMPOOLS);
    struct covrad_msg_mempools *list = &msg->u.mempools;
    // The data plane's pools come first in one block, and num_pools is set to their number so that
    // the loop appends the local ones behind them. With 5 and 3 pools the local ones land at
    // indices 5 to 7.
    memcpy(list->pools, pools, (size_t)dp * sizeof(struct mempool_info));
    list->num_pools = (uint32_t)dp;
    for (struct mempool *pool = mempool_first(); pool; pool = mempool_next(pool))
        list->pools[list->num_pools++] = pool->info;
    ASSERT(list->num_pools == (uint32_t)dp + own);
    return built(msg, (size_t)need);
}

// ---- controller entries ----

int covrad_ctl_cmd_get_control(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    size_t need = reply_size(COVRAD_MSG_NEW_CONTROL);
    if (need > capacity)
        return (int)need;
    char name[256];
    request_name(msg->u.control_name.name, name);
    // An empty name selects whatever covrad_ctl_current_control returns instead of a named entry.
    // Only this command gives the empty name a meaning; ENOENT is returned if neither way yields
    // an entry.
    struct covrad_control *control =
        name[0] ? covrad_ctl_find_control(ctl, name) : covrad_ctl_current_control(ctl);
    if (!control)
        return fail(ENOENT);
    return reply_control(msg, COVRAD_MSG_NEW_CONTROL, control);
}

int covrad_ctl_cmd_add_control(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    size_t need = reply_size(COVRAD_MSG_NEW_CONTROL);
    if (need > capacity)
        return (int)need;
    const struct covraControl *request = &msg->u.control;
    char name[256];
    request_name(request->covraControlName, name);
    if (!name[0] || check_key_bits(request->covraControlKeyLength) < 0)
        return fail(EINVAL);
    // A forced add of a known name returns the entry as it stands: the key in the request is not
    // applied. Changing the key is left to the modify command.
    if (struct covrad_control *control = covrad_ctl_find_control(ctl, name)) {
        if (!forced(msg))
            return fail(EEXIST);
        return reply_control(msg, COVRAD_MSG_NEW_CONTROL, control);
    }
    auto control = static_cast<struct covrad_control *>(calloc(1, sizeof(struct covrad_control)));
    if (!control) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        return fail(ENOMEM);
    }
    memcpy(control->mib.covraControlName, name, sizeof(name));
    copy_key(&control->mib, request);
    // The list and num_controls have to change together, because the dump sizes its reply from the
    // counter and then walks the list.
    list_append(&ctl->controls, &control->link);
    ctl->num_controls++;
    return reply_control(msg, COVRAD_MSG_NEW_CONTROL, control);
}

int covrad_ctl_cmd_remove_control(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                  int)
{
    size_t need = reply_size(COVRAD_MSG_DELETE_CONTROL);
    if (need > capacity)
        return (int)need;
    char name[256];
    request_name(msg->u.control_name.name, name);
    struct covrad_control *control = covrad_ctl_find_control(ctl, name);
    if (!control)
        return forced(msg) ? 0 : fail(ENOENT);
    // The reply must be built before the entry is freed, since it is copied from it.
    int len = reply_control(msg, COVRAD_MSG_DELETE_CONTROL, control);
    covrad_ctl_free_control(ctl, control);
    // The main loop's next pass ends a connection nobody wants any more.
    if (ctl->sched)
        schedule_stop(ctl->sched);
    return len;
}

int covrad_ctl_cmd_modify_control(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                  int)
{
    size_t need = reply_size(COVRAD_MSG_NEW_CONTROL);
    if (need > capacity)
        return (int)need;
    const struct covraControl *request = &msg->u.control;
    char name[256];
    request_name(request->covraControlName, name);
    struct covrad_control *control = covrad_ctl_find_control(ctl, name);
    if (!control)
        return fail(ENOENT);
    // Tested before copy_key so that a refused request leaves the stored key as it was. errno is
    // already set by check_key_bits.
    if (check_key_bits(request->covraControlKeyLength) < 0)
        return -1;
    copy_key(&control->mib, request);
    return reply_control(msg, COVRAD_MSG_NEW_CONTROL, control);
}

int covrad_ctl_cmd_dump_controls(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                 int)
{
    // The size comes from the counter without walking the list. The loop below would write past
    // the checked capacity if the list held more entries than num_controls says, so the ASSERT
    // afterwards guards this invariant.
    int need = list_need(COVRAD_MSG_CONTROLS, ctl->num_controls);
    if ((size_t)need > capacity)
        return need;
    covrad_msg_init(msg, COVRAD_MSG_CONTROLS);
    struct covrad_msg_controls *list = &msg->u.controls;
    // Appending starts from num_mibs as covrad_msg_init leaves it; the code relies on that being
    // 0.
    list_for_each(pos, &ctl->controls) list->mibs[list->num_mibs++] =
        list_entry(pos, struct covrad_control, link)->mib;
    ASSERT(list->num_mibs == ctl->num_controls);
    return built(msg, (size_t)need);
}

// ---- port and device ----

int covrad_ctl_cmd_get_port(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    size_t need = reply_size(COVRAD_MSG_NEW_PORT);
    if (need > capacity)
        return (int)need;
    // Interface index 0 is never a real interface, so it marks a port that has not been set.
    if (!ctl->port.covraPortIfIndex)
        return fail(ENOENT);
    covrad_msg_init(msg, COVRAD_MSG_NEW_PORT);
    msg->u.port = ctl->port;
    return built(msg, need);
}

int covrad_ctl_cmd_get_device(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                              int privileged)
{
    size_t need = reply_size(COVRAD_MSG_NEW_DEVICE);
    if (need > capacity)
        return (int)need;
    covrad_msg_init(msg, COVRAD_MSG_NEW_DEVICE);
    msg->u.device = ctl->mib;
    // The login key is blanked in the reply only, after the whole record was copied; ctl->mib
    // keeps it.
    if (!privileged)
        memset(msg->u.device.covraLoginKey, 0, sizeof(msg->u.device.covraLoginKey));
    return built(msg, need);
}

// ---- radios ----

int covrad_ctl_cmd_get_radio(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    size_t need = reply_size(COVRAD_MSG_NEW_RADIO);
    if (need > capacity)
        return (int)need;
    // The index is read from the request here, before reply_radio writes over the same buffer.
    struct covrad_radio *radio = covrad_ctl_find_radio_by_ifindex(ctl, msg->u.ifindex);
    if (!radio)
        return fail(ENOENT);
    return reply_radio(ctl, msg, COVRAD_MSG_NEW_RADIO, radio, false);
}

int covrad_ctl_cmd_add_radio(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    size_t need = reply_size(COVRAD_MSG_NEW_RADIO);
    if (need > capacity)
        return (int)need;
    // A private copy is needed twice over: the clamp changes the record, and the reply is written
    // into the buffer it came from.
    struct covraRadio record = msg->u.radio;
    if (covrad_ctl_check_radio(&record) < 0)
        return -1;
    struct covrad_radio *radio = covrad_ctl_find_radio_by_ifindex(ctl, record.covraRadioIfIndex);
    // With force an existing radio is not an error and falls through to the reply below, unchanged
    // by the request. Only a new radio is clamped and created.
    if (radio && !forced(msg))
        return fail(EEXIST);
    if (!radio) {
        // Clamping comes before creation, so the radio never starts with values above the limits.
        covrad_ctl_clamp_radio(ctl, &record);
        radio = covrad_ctl_create_radio(ctl, &record);
        if (!radio)
            return -1;
        // The user's record takes the place of one a restart still holds.
        covrad_ctl_forget_restart(ctl, record.covraRadioIfIndex);
    }
    return reply_radio(ctl, msg, COVRAD_MSG_NEW_RADIO, radio, false);
}

int covrad_ctl_cmd_remove_radio(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                int)
{
    size_t need = reply_size(COVRAD_MSG_DELETE_RADIO);
    if (need > capacity)
        return (int)need;
    // A radio that a restart could not re-create is removed too: the tick
    // would otherwise bring it back.
    bool pending = covrad_ctl_forget_restart(ctl, msg->u.ifindex);
    struct covrad_radio *radio = covrad_ctl_find_radio_by_ifindex(ctl, msg->u.ifindex);
    // Dropping a pending restart counts as a successful removal even without force. There is no
    // live radio to describe then, so the result is 0 and no reply is built.
    if (!radio)
        return forced(msg) || pending ? 0 : fail(ENOENT);
    // A radio whose device is gone must still be removable: its reply then
    // carries zeroed PHY and LMAC records.
    int len = reply_radio(ctl, msg, COVRAD_MSG_DELETE_RADIO, radio, true);
    // The reply is already complete at this point, because the radio cannot be read after the
    // delete. The radio is taken down in steps: stopped, disabled, then deleted.
    covrad_ctl_stop_radio(ctl, radio);
    covrad_ctl_disable_radio(ctl, radio);
    covrad_ctl_delete_radio(ctl, radio);
    return len;
}

int covrad_ctl_cmd_modify_radio(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                int)
{
    size_t need = reply_size(COVRAD_MSG_NEW_RADIO);
    if (need > capacity)
        return (int)need;
    struct covraRadio record = msg->u.radio;
    if (covrad_ctl_check_radio(&record) < 0)
        return -1;
    struct covrad_radio *radio = covrad_ctl_find_radio_by_ifindex(ctl, record.covraRadioIfIndex);
    if (!radio)
        return fail(ENOENT);
    // The record is checked and clamped, and the radio looked up, before the running radio is
    // disturbed, so a bad request fails without interrupting it.
    covrad_ctl_clamp_radio(ctl, &record);
    // The old configuration is taken down before the new one is applied. A radio that has left the
    // configure state is stopped; one still in that state is only disabled.
    if (radio->mib.covraRadioStatus != COVRA_STATUS_CONFIGURE)
        covrad_ctl_stop_radio(ctl, radio);
    else
        covrad_ctl_disable_radio(ctl, radio);
    if (covrad_radio_configure(radio, &record) < 0)
        return -1;
    return reply_radio(ctl, msg, COVRAD_MSG_NEW_RADIO, radio, false);
}

int covrad_ctl_cmd_dump_radios(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    int need = list_need(COVRAD_MSG_RADIOS, ctl->num_radios);
    if ((size_t)need > capacity)
        return need;
    covrad_msg_init(msg, COVRAD_MSG_RADIOS);
    struct covrad_msg_radios *list = &msg->u.radios;
    // Radios are spread over several lists, and num_radios is the total over all of them. A radio
    // moved between lists does not change the counter.
    for (auto &head : ctl->radios)
        list_for_each(pos, &head) list->mibs[list->num_mibs++] =
            list_entry(pos, struct covrad_radio, link)->mib;
    ASSERT(list->num_mibs == ctl->num_radios);
    return built(msg, (size_t)need);
}

// ---- services ----

int covrad_ctl_cmd_get_service(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                               int privileged)
{
    size_t need = reply_size(COVRAD_MSG_NEW_SERVICE);
    if (need > capacity)
        return (int)need;
    struct covrad_service *service = covrad_ctl_find_service_by_ifindex(ctl, msg->u.ifindex);
    if (!service)
        return fail(ENOENT);
    return reply_service(msg, COVRAD_MSG_NEW_SERVICE, service, privileged);
}

int covrad_ctl_cmd_add_service(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                               int privileged)
{
    size_t need = reply_size(COVRAD_MSG_NEW_SERVICE);
    if (need > capacity)
        return (int)need;
    // Both structures are copied out because the reply reuses the message buffer, and the auth
    // config in the reply may have its key wiped.
    const struct covraService record = msg->u.service.service;
    const struct dot11_auth_config config = msg->u.service.auth;
    if (covrad_ctl_check_service(&record, &config) < 0)
        return -1;
    // The first interface identifies a service. A record without interfaces has nothing to
    // compare, so it skips the duplicate check and is created as a new service.
    if (record.covraServiceIfCount) {
        struct covrad_service *service =
            covrad_ctl_find_service_by_ifindex(ctl, record.covraServiceIfIndices[0]);
        if (service) {
            if (!forced(msg))
                return fail(EEXIST);
            return reply_service(msg, COVRAD_MSG_NEW_SERVICE, service, privileged);
        }
    }
    // The device is added first, so if that fails no service has been created and there is nothing
    // to undo.
    uint32_t device = service_device(&record);
    if (device && add_ether_device(ctl, device) < 0)
        return -1;
    struct covrad_service *service = covrad_service_create(ctl, &record, &config);
    if (!service) {
        // errno is saved because removing the device may overwrite it, and the client should get
        // the reason the creation failed. The device is removed only if this call added it.
        int err = errno;
        if (device)
            remove_device(ctl, device);
        return fail(err);
    }
    // A new service starts on the configure list. The list and num_services are updated together,
    // as the dump relies on the counter to size its reply.
    list_append(&ctl->services[COVRAD_LIST_CONFIGURE], &service->link);
    ctl->num_services++;
    return reply_service(msg, COVRAD_MSG_NEW_SERVICE, service, privileged);
}

int covrad_ctl_cmd_remove_service(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                  int privileged)
{
    size_t need = reply_size(COVRAD_MSG_DELETE_SERVICE);
    if (need > capacity)
        return (int)need;
    struct covrad_service *service = covrad_ctl_find_service_by_ifindex(ctl, msg->u.ifindex);
    if (!service)
        return forced(msg) ? 0 : fail(ENOENT);
    // Copied before the service is taken down, since the delete below ends the object. The key is
    // wiped for unprivileged clients here as well.
    int len = reply_service(msg, COVRAD_MSG_DELETE_SERVICE, service, privileged);
    covrad_ctl_stop_service(ctl, service);
    covrad_ctl_disable_service(ctl, service);
    covrad_ctl_delete_service(ctl, service);
    return len;
}

int covrad_ctl_cmd_modify_service(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                  int privileged)
{
    size_t need = reply_size(COVRAD_MSG_NEW_SERVICE);
    if (need > capacity)
        return (int)need;
    const struct covraService record = msg->u.service.service;
    const struct dot11_auth_config config = msg->u.service.auth;
    if (covrad_ctl_check_service(&record, &config) < 0)
        return -1;
    // The first interface is what names the service to change, so a record without one cannot
    // match any service.
    if (!record.covraServiceIfCount)
        return fail(ENOENT);
    struct covrad_service *service =
        covrad_ctl_find_service_by_ifindex(ctl, record.covraServiceIfIndices[0]);
    if (!service)
        return fail(ENOENT);
    // Everything that can fail is tried before the service is touched: its
    // elements must fit their template, and a new device must be added.
    uint8_t ies[COVRA_ESS_TEMPLATE_MAX];
    // A trial run into a scratch buffer that is not used afterwards; only the length counts. A
    // result above the buffer size is treated like an error, so the configuration is refused while
    // the old one is still in place.
    int len = dot11_auth_write_ies(&config, ies, sizeof(ies));
    if (len < 0 || (size_t)len > sizeof(ies)) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Failed to configure 802.11 ESS IEs");
        return fail(EINVAL);
    }
    // Read now, because the configure step below may replace the record this is derived from.
    uint32_t old_device = service_device(&service->mib);
    // Combines the requested record with the interface list the service already has, to find the
    // device it will need. Both results come from the same first interface, so if they differ one
    // of them is 0: the device is either added or dropped, not exchanged. With interface 7,
    // changing the BSS interface from 0 to 7 turns old 7 into new 0.
    struct covraService merged = record;
    merged.covraServiceIfCount = service->mib.covraServiceIfCount;
    memcpy(merged.covraServiceIfIndices, service->mib.covraServiceIfIndices,
           sizeof(merged.covraServiceIfIndices));
    uint32_t new_device = service_device(&merged);
    if (new_device != old_device && new_device && add_ether_device(ctl, new_device) < 0)
        return -1;

    // As with radios, a service past the configure state is stopped and one still in it is only
    // disabled, before the new settings go in.
    if (service->mib.covraServiceStatus != COVRA_STATUS_CONFIGURE)
        covrad_ctl_stop_service(ctl, service);
    else
        covrad_ctl_disable_service(ctl, service);
    if (covrad_service_configure(service, &record, &config) < 0) {
        // Undoes only a device that this request added. errno is kept across the removal so that
        // the cause of the failed configuration is what gets reported.
        int err = errno;
        if (new_device != old_device && new_device)
            remove_device(ctl, new_device);
        return fail(err);
    }
    // The old device goes last, after the new configuration was accepted. A failure above
    // therefore leaves it in the data plane.
    if (new_device != old_device && old_device)
        remove_device(ctl, old_device);
    return reply_service(msg, COVRAD_MSG_NEW_SERVICE, service, privileged);
}

int covrad_ctl_cmd_dump_services(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                 int)
{
    int need = list_need(COVRAD_MSG_SERVICES, ctl->num_services);
    if ((size_t)need > capacity)
        return need;
    covrad_msg_init(msg, COVRAD_MSG_SERVICES);
    struct covrad_msg_services *list = &msg->u.services;
    // All service lists are walked, not just the configure list, because num_services counts them
    // together.
    for (auto &head : ctl->services)
        list_for_each(pos, &head) list->mibs[list->num_mibs++] =
            list_entry(pos, struct covrad_service, link)->mib;
    ASSERT(list->num_mibs == ctl->num_services);
    return built(msg, (size_t)need);
}

// ---- bindings, VIFs and VAPs ----

int covrad_ctl_cmd_dump_bindings(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                 int)
{
    // The radio is looked up before the size check, unlike in the single-record commands, because
    // the reply's size depends on how many bindings it has.
    struct covrad_radio *radio = covrad_ctl_find_radio_by_ifindex(ctl, msg->u.ifindex);
    if (!radio)
        return fail(ENOENT);
    uint32_t n = covrad_radio_count_bindings(radio);
    int need = list_need(COVRAD_MSG_BINDINGS, n);
    if ((size_t)need > capacity)
        return need;
    covrad_msg_init(msg, COVRAD_MSG_BINDINGS);
    // The count n is also the limit for the export, so it cannot write more records than the
    // capacity was checked for.
    msg->u.bindings.num_mibs = covrad_radio_export_bindings(radio, msg->u.bindings.mibs, n);
    ASSERT(msg->u.bindings.num_mibs == n);
    return built(msg, (size_t)need);
}

int covrad_ctl_cmd_get_vif(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    size_t need = reply_size(COVRAD_MSG_NEW_VIF);
    if (need > capacity)
        return (int)need;
    // The BSSID names the VIF; the radio's index is not needed.
    struct covrad_vif *vif = covrad_table_find_vif(ctl->table, msg->u.get_bss.bssid);
    if (!vif)
        return fail(ENOENT);
    covrad_msg_init(msg, COVRAD_MSG_NEW_VIF);
    msg->u.vif.vif = vif->mib;
    struct vtrc *vtrc = data_plane(ctl);
    // The VIF record comes from the local table, but its PHY and LMAC records are asked from the
    // data plane by node id. If either is unavailable the whole request fails with EIO; no partial
    // reply is returned.
    if (!vtrc || vtrc_get_phy(vtrc, vif->mib.covraVtrNodeId, &msg->u.vif.phy) < 0 ||
        vtrc_get_lmac(vtrc, vif->mib.covraVtrNodeId, &msg->u.vif.lmac) < 0)
        return fail(EIO);
    return built(msg, need);
}

int covrad_ctl_cmd_dump_vifs(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    // Saved before the buffer is reused. Index 0 is not an error here: it gives an empty list.
    uint32_t ifindex = msg->u.ifindex;
    uint32_t n = 0;
    uint8_t radio_id[6] = {};
    if (ifindex) {
        struct sockaddr hw;
        // The table finds VIFs by the radio's hardware address, not by interface index, so the
        // index is translated first. An interface without a readable address fails the request.
        if (netdev_get_hwaddr(ifindex, &hw) < 0)
            return -1;
        memcpy(radio_id, hw.sa_data, 6);
        n = covrad_table_count_vifs(ctl->table, radio_id);
    }
    int need = list_need(COVRAD_MSG_VIFS, n);
    if ((size_t)need > capacity)
        return need;
    covrad_msg_init(msg, COVRAD_MSG_VIFS);
    struct covrad_msg_vifs *list = &msg->u.vifs;
    // Skips the walk when nothing was counted. That includes index 0, where radio_id is still all
    // zeroes and was never looked up.
    if (n)
        for (struct covrad_vif *vif = covrad_table_first_vif(ctl->table, radio_id); vif;
             vif = covrad_table_next_vif(vif))
            list->mibs[list->num_mibs++] = vif->mib;
    ASSERT(list->num_mibs == n);
    return built(msg, (size_t)need);
}

int covrad_ctl_cmd_get_vap(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                           int privileged)
{
    size_t need = reply_size(COVRAD_MSG_NEW_VAP);
    if (need > capacity)
        return (int)need;
    // A VAP is found by interface index and BSSID together, whereas a VIF needs the BSSID alone.
    struct covrad_vap *vap =
        covrad_table_find_vap(ctl->table, msg->u.get_bss.ifindex, msg->u.get_bss.bssid);
    if (!vap)
        return fail(ENOENT);
    covrad_msg_init(msg, COVRAD_MSG_NEW_VAP);
    msg->u.vap.vap = vap->mib;
    msg->u.vap.auth = vap->auth.config;
    // The key is dropped from the copy before the data plane is asked, so an unprivileged request
    // does not hold it during that call. The failure path below clears it for privileged clients
    // too.
    if (!privileged)
        dot11_auth_config_clear_psk(&msg->u.vap.auth);
    struct vtrc *vtrc = data_plane(ctl);
    if (!vtrc || vtrc_get_hmac(vtrc, vap->mib.covraVtrNodeId, &msg->u.vap.hmac) < 0) {
        // The key must not linger in the buffer of a failed request.
        dot11_auth_config_clear_psk(&msg->u.vap.auth);
        return fail(EIO);
    }
    return built(msg, need);
}

int covrad_ctl_cmd_dump_vaps(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    uint32_t ifindex = msg->u.ifindex;
    // Index 0 yields an empty list without asking the table. Otherwise the count must match the
    // walk below, which uses the same index.
    uint32_t n = ifindex ? covrad_table_count_vaps(ctl->table, ifindex) : 0;
    int need = list_need(COVRAD_MSG_VAPS, n);
    if ((size_t)need > capacity)
        return need;
    covrad_msg_init(msg, COVRAD_MSG_VAPS);
    struct covrad_msg_vaps *list = &msg->u.vaps;
    if (n)
        for (struct covrad_vap *vap = covrad_table_first_vap(ctl->table, ifindex); vap;
             vap = covrad_table_next_vap(vap))
            list->mibs[list->num_mibs++] = vap->mib;
    ASSERT(list->num_mibs == n);
    return built(msg, (size_t)need);
}

// ---- flows ----

int covrad_ctl_cmd_get_flow(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    size_t need = reply_size(COVRAD_MSG_NEW_FLOW);
    if (need > capacity)
        return (int)need;
    // Both addresses are read from the request before covrad_msg_init, since the flow record is
    // built in the same buffer.
    struct covrad_flow *flow =
        covrad_table_find_flow(ctl->table, msg->u.get_flow.bssid, msg->u.get_flow.client);
    if (!flow)
        return fail(ENOENT);
    covrad_msg_init(msg, COVRAD_MSG_NEW_FLOW);
    struct covrad_msg_flow *body = &msg->u.new_flow;
    const struct covraFlow *f = &flow->mib;
    body->flow = *f;
    // Taken directly instead of through data_plane because a flow without node ids needs no
    // connection: both queries are then skipped and the request still succeeds.
    struct vtrc *vtrc = ctl->vantrel;
    // The station records sit at the route node once the flow is connected.
    uint32_t route = f->covraVtrRouteNodeId;
    // With radio node 5, service node 8 and no route node, the local record is asked at 5 and the
    // HMAC one at 8. Once a route node 12 is set, both are asked at 12. The radio and service ids
    // still decide whether each query is made at all.
    if (f->covraVtrRadioNodeId &&
        (!vtrc || vtrc_get_lsta(vtrc, route ? route : f->covraVtrRadioNodeId, &f->covraVtrFlowId,
                                &body->lsta) < 0))
        return fail(EIO);
    if (f->covraVtrServiceNodeId &&
        (!vtrc || vtrc_get_hsta(vtrc, route ? route : f->covraVtrServiceNodeId, &f->covraVtrFlowId,
                                &body->hsta) < 0))
        return fail(EIO);
    body->rsna = flow->sta.mib;
    return built(msg, need);
}

// Turns offloading of one flow on or off, in the data plane first and then in the local record.
// Only bit 0 of the request counts. If the flow already has the wanted state, it returns 0 without
// needing a connection.
int covrad_ctl_set_flow_offload(struct covrad_flow *flow, const struct covraFlow *request)
{
    uint8_t want = request->covraOffloadEnable & 1;
    if ((flow->mib.covraOffloadEnable & 1) == want)
        return 0;
    struct vtrc *vtrc = data_plane(flow->ctl);
    if (!vtrc)
        return -1;
    // The current record is read, changed in one bit and written back, so the other flags and
    // fields keep their values. Flags of 5 become 7 when offload is switched off, and 7 becomes 5
    // when it is switched on again.
    struct vtrd_flow_mib mib;
    if (vtrc_get_flow(vtrc, &flow->mib.covraVtrFlowId, &mib) < 0)
        return -1;
    // Bit 1 set: the data plane must not offload the flow.
    mib.vtrFlowFlags = (uint16_t)((mib.vtrFlowFlags & ~2u) | (want ? 0 : 2u));
    if (vtrc_tune_flow(vtrc, &mib) < 0)
        return -1;
    // Updated only after the data plane accepted the change. If it were set earlier, a repeat
    // after a failure would find the state already as wanted and return without doing anything.
    flow->mib.covraOffloadEnable = (uint8_t)((flow->mib.covraOffloadEnable & ~1u) | want);
    return 0;
}

int covrad_ctl_cmd_modify_flow(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    if (HDR > capacity)
        return (int)HDR;
    // The flow is found by the data plane flow id in the record, not by BSSID and client as in the
    // get command.
    struct covrad_flow *flow =
        covrad_table_find_flow_by_id(ctl->table, &msg->u.flow.covraVtrFlowId);
    if (!flow)
        return fail(ENOENT);
    // Success is 0: no reply message is built, so a client that wants the new record has to ask
    // for it.
    return covrad_ctl_set_flow_offload(flow, &msg->u.flow) < 0 ? -1 : 0;
}

int covrad_ctl_cmd_dump_flows(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    // Copied because the filter is needed again for the walk, after the reply header has been
    // written over the request.
    const struct covrad_msg_dump_flows filter = msg->u.dump_flows;
    struct covrad_table *table = ctl->table;
    // Remembers which filter was used for counting, so that the walk below uses the same one.
    // Filters are not combined: the client address wins over the BSSID, which wins over the
    // interface index. With a client and a BSSID both given, the BSSID is ignored.
    enum { ALL, CLIENT, BSSID, IFINDEX } by;
    uint64_t n;
    if (!mac_zero(filter.client)) {
        by = CLIENT;
        n = covrad_table_count_client_flows(table, filter.client);
    } else if (!mac_zero(filter.bssid)) {
        by = BSSID;
        n = covrad_table_count_bssid_flows(table, filter.bssid);
    } else if (filter.ifindex) {
        by = IFINDEX;
        // The index may belong to a service or to a radio, so the flows of both kinds are counted,
        // and the walk below goes through both in the same way. The first count is widened so that
        // the sum cannot wrap.
        n = (uint64_t)covrad_table_count_service_flows(table, filter.ifindex) +
            covrad_table_count_radio_flows(table, filter.ifindex);
    } else {
        by = ALL;
        n = covrad_table_count_flows(table);
    }
    int need = list_need(COVRAD_MSG_FLOWS, n);
    if ((size_t)need > capacity)
        return need;
    covrad_msg_init(msg, COVRAD_MSG_FLOWS);
    struct covrad_msg_flows *list = &msg->u.flows;
    // Each case must visit exactly the flows counted for its filter above. A new filter needs both
    // a count and a walk, or the ASSERT after the switch fails.
    switch (by) {
    case CLIENT:
        for (struct covrad_flow *f = covrad_table_first_client_flow(table, filter.client); f;
             f = covrad_table_next_client_flow(f))
            list->mibs[list->num_mibs++] = f->mib;
        break;
    case BSSID:
        for (struct covrad_flow *f = covrad_table_first_bssid_flow(table, filter.bssid); f;
             f = covrad_table_next_bssid_flow(f))
            list->mibs[list->num_mibs++] = f->mib;
        break;
    case IFINDEX:
        for (struct covrad_flow *f = covrad_table_first_service_flow(table, filter.ifindex); f;
             f = covrad_table_next_service_flow(f))
            list->mibs[list->num_mibs++] = f->mib;
        for (struct covrad_flow *f = covrad_table_first_radio_flow(table, filter.ifindex); f;
             f = covrad_table_next_radio_flow(f))
            list->mibs[list->num_mibs++] = f->mib;
        break;
    case ALL: {
        // The walk over the whole table holds the lock of flows_by_id from start to end. The
        // braces around this case limit the guard's life, so the lock is released when the case is
        // left.
        hashtable_lock_guard guard(table->flows_by_id);
        for (struct covrad_flow *f = covrad_table_first_flow(table); f;
             f = covrad_table_next_flow(table, f))
            list->mibs[list->num_mibs++] = f->mib;
        break;
    }
    }
    ASSERT(list->num_mibs == n);
    return built(msg, (size_t)need);
}

// ---- survey ----

int covrad_ctl_cmd_get_survey(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity, int)
{
    size_t need = reply_size(COVRAD_MSG_NEW_SURVEY);
    if (need > capacity)
        return (int)need;
    // Survey entries are looked up by the client's address, which is read before the buffer is
    // turned into the reply.
    struct covrad_survey *entry = covrad_table_find_survey(ctl->table, msg->u.get_survey.client);
    if (!entry)
        return fail(ENOENT);
    covrad_msg_init(msg, COVRAD_MSG_NEW_SURVEY);
    // Unlike the other records, a survey is not copied as a whole: the table's export function
    // fills the reply from the entry. The dump below uses the same function, so both commands
    // report an entry alike.
    covrad_table_export_survey(entry, &msg->u.survey);
    return built(msg, need);
}

int covrad_ctl_cmd_dump_surveys(struct covrad_ctl *ctl, struct covrad_msg *msg, size_t capacity,
                                int)
{
    uint32_t n = covrad_table_count_surveys(ctl->table);
    int need = list_need(COVRAD_MSG_SURVEYS, n);
    if ((size_t)need > capacity)
        return need;
    covrad_msg_init(msg, COVRAD_MSG_SURVEYS);
    struct covrad_msg_surveys *list = &msg->u.surveys;
    // Each entry is exported straight into its slot in the reply. The slots were sized from the
    // count taken at the start, so the table must not grow in between.
    for (struct covrad_survey *entry = covrad_table_first_survey(ctl->table); entry;
         entry = covrad_table_next_survey(ctl->table, entry))
        covrad_table_export_survey(entry, &list->mibs[list->num_mibs++]);
    ASSERT(list->num_mibs == n);
    return built(msg, (size_t)need);
}
