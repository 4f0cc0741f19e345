// The executor: one parsed command against the daemon.  A client per
// command; set and unset read the record, edit it, and send a Modify only
// when the editor changed something.
#include <net/if_arp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "covra/covra.h"
#include "covra/covra_modify.h"
#include "covrac/covrac.h"
#include "libcommon/array.h"
#include "libcommon/netdev.h"
#include "libcommon/strings.h"

// Maps an output mode to a shared table of printer slots, which the caller must not free. Null
// means an unknown mode, which covra_exec_with reports as EINVAL.
const struct covra_printers *covra_printers_for(int output)
{
    switch (output) {
    case COVRA_OUTPUT_TEXT:
        return &covra_text_printers;
    case COVRA_OUTPUT_ABBREV:
        return &covra_abbrev_printers;
    case COVRA_OUTPUT_JSON:
        return &covra_json_printers;
    default:
        return nullptr;
    }
}

namespace
{

// Everything one command may read, zeroed per command.
struct exec_records {
    struct covraControl control;
    struct covraPort port;
    struct covraDevice device;
    struct covraRadio radio;
    struct covraService service;
    struct covraRadioBSS vif;
    struct covraServiceBSS vap;
    struct covraFlow flow;
    struct covraClientSurvey survey;
    struct mempool_info pool;
    struct log_config log;
    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
    struct dot11_hmac_mib hmac;
    struct dot11_auth_config auth;
    struct dot11_lsta_mib lsta;
    struct dot11_hsta_mib hsta;
    struct dot11_rsna_mib rsna;
};

// The state of one command, value-initialised to zero by covra_exec_with; the add commands rely on
// that for the fields they leave unset.
struct exec_state {
    struct covrac *client;
    const struct covra_printers *out;
    bool json;
    // Set by PRINT, so that a command without output gets no trailing newline in JSON mode.
    bool printed;
    struct array list;
    struct exec_records r;
};

// Calls a printer slot: EOPNOTSUPP when the mode has none, since a command
// that shows nothing must not pass for one that showed its result.
#define PRINT(st, slot, ...)                                                                       \
    ((st)->out->slot ? ((st)->out->slot(__VA_ARGS__), (st)->printed = true, 0)                   \
                     : (errno = EOPNOTSUPP, -1))

// An empty list gives null, which the printer receives with a count of 0. The cast is unchecked: T
// must be the type the preceding dump call stored.
template <typename T> const T *first(const struct array *ary)
{
    return ary->count ? static_cast<const T *>(array_elem(ary, 0)) : nullptr;
}

// The editor of a set/unset kind, and r (0 log ... 4 flow).
int edit(struct exec_state *st, const struct covra_cmd *cmd, unsigned r, bool set, void *record,
         void *auth)
{
    // Unset editors take slots 0 to 4 and set editors 5 to 9: for a radio (r = 2) unset is slot 2
    // and set is slot 7.
    covra_modify_fn fn = covra_modify_slot(&covra_modify, (set ? 5 : 0) + r);
    if (!fn) {
        errno = EINVAL;
        return -1;
    }
    // The settings sit in different union members, so this choice must match the command's kind;
    // radios (2) and services (3) share objconf.
    const struct covra_conf *conf;
    switch (r) {
    case 0:
        conf = &cmd->u.conf;
        break;
    case 1:
        conf = &cmd->u.name.conf;
        break;
    case 4:
        conf = &cmd->u.flow.conf;
        break;
    default:
        conf = &cmd->u.objconf.conf;
        break;
    }
    (void)st;
    return fn(record, auth, conf);
}

// Carries out one command; a negative result is a failure, with errno kept by covra_exec_with.
// Cases that show or list daemon data fetch it first, and a failed fetch returns before anything
// is printed. Set and unset share a case and differ in the flag given to edit.
int run(struct exec_state *st, const struct covra_cmd *cmd)
{
    struct covrac *c = st->client;
    struct exec_records *r = &st->r;
    const auto &u = cmd->u;
    int rc;
    switch (cmd->kind) {
    case COVRA_CMD_CONFIGURE:
        return covrac_configure(c);
    case COVRA_CMD_COMMIT:
        return covrac_commit(c);
    case COVRA_CMD_CHECK:
        return covrac_check(c);
    case COVRA_CMD_LIST_MODULES:
        return PRINT(st, list_modules);
    case COVRA_CMD_SHOW_LOG:
        if (covrac_get_log(c, &r->log) < 0)
            return -1;
        return PRINT(st, show_log, &r->log);
    case COVRA_CMD_SET_LOG:
    case COVRA_CMD_UNSET_LOG:
        if (covrac_get_log(c, &r->log) < 0)
            return -1;
        rc = edit(st, cmd, 0, cmd->kind == COVRA_CMD_SET_LOG, &r->log, nullptr);
        // A negative rc is a failed edit and 0 an edit that changed nothing, which counts as
        // success without a request. The other set and unset cases work the same way.
        return rc <= 0 ? rc : covrac_set_log(c, &r->log);
    case COVRA_CMD_SHOW_PORT:
        if (covrac_get_port(c, &r->port) < 0)
            return -1;
        return PRINT(st, show_port, &r->port);
    case COVRA_CMD_SHOW_DEVICE:
        if (covrac_get_device(c, &r->device) < 0)
            return -1;
        return PRINT(st, show_device, &r->device);
    case COVRA_CMD_LIST_CONTROLS:
        if (covrac_dump_controls(c, &st->list) < 0)
            return -1;
        return PRINT(st, list_controls, first<covraControl>(&st->list), st->list.count);
    case COVRA_CMD_SHOW_CONTROL:
        if (covrac_get_control(c, u.name.name, &r->control) < 0)
            return -1;
        return PRINT(st, show_control, &r->control);
    case COVRA_CMD_ADD_CONTROL:
        // The rest of the record stays zero; strlcpy cuts a name that does not fit and still
        // terminates it.
        strlcpy(r->control.covraControlName, u.name.name, sizeof(r->control.covraControlName));
        return covrac_add_control(c, &r->control);
    case COVRA_CMD_REMOVE_CONTROL:
        return covrac_remove_control(c, u.name.name, nullptr);
    case COVRA_CMD_SET_CONTROL:
    case COVRA_CMD_UNSET_CONTROL:
        if (covrac_get_control(c, u.name.name, &r->control) < 0)
            return -1;
        rc = edit(st, cmd, 1, cmd->kind == COVRA_CMD_SET_CONTROL, &r->control, nullptr);
        return rc <= 0 ? rc : covrac_modify_control(c, &r->control);
    case COVRA_CMD_LIST_RADIOS:
        if (covrac_dump_radios(c, &st->list) < 0)
            return -1;
        return PRINT(st, list_radios, first<covraRadio>(&st->list), st->list.count);
    case COVRA_CMD_SHOW_RADIO:
        if (covrac_get_radio(c, u.obj.ifindex, &r->radio, &r->phy, &r->lmac) < 0)
            return -1;
        return PRINT(st, show_radio, &r->radio, &r->phy, &r->lmac);
    case COVRA_CMD_ADD_RADIO:
        // The defaults go in first, because this assignment overwrites the whole record, the
        // interface index included.
        r->radio = covra_mib_default_radio;
        r->radio.covraRadioIfIndex = u.obj.ifindex;
        return covrac_add_radio(c, &r->radio, nullptr, nullptr);
    case COVRA_CMD_REMOVE_RADIO:
        return covrac_remove_radio(c, u.obj.ifindex, nullptr, nullptr, nullptr);
    case COVRA_CMD_SET_RADIO:
    case COVRA_CMD_UNSET_RADIO:
        // The PHY settings are read because the Modify below sends them back with the radio,
        // although the editor never sees them.
        if (covrac_get_radio(c, u.objconf.ifindex, &r->radio, &r->phy, nullptr) < 0)
            return -1;
        rc = edit(st, cmd, 2, cmd->kind == COVRA_CMD_SET_RADIO, &r->radio, nullptr);
        return rc <= 0 ? rc : covrac_modify_radio(c, &r->radio, &r->phy, nullptr);
    case COVRA_CMD_LIST_BINDINGS:
        if (covrac_dump_bindings(c, u.obj.ifindex, &st->list) < 0)
            return -1;
        return PRINT(st, list_bindings, first<covraBinding>(&st->list), st->list.count);
    case COVRA_CMD_LIST_SERVICES:
        if (covrac_dump_services(c, &st->list) < 0)
            return -1;
        return PRINT(st, list_services, first<covraService>(&st->list), st->list.count);
    case COVRA_CMD_SHOW_SERVICE:
        if (covrac_get_service(c, u.obj.ifindex, &r->service, &r->auth) < 0)
            return -1;
        return PRINT(st, show_service, &r->service, &r->auth);
    case COVRA_CMD_ADD_SERVICE:
        // What is not set here goes out as zero, so a new service starts with exactly one
        // interface.
        r->service.covraServiceIfIndices[0] = u.obj.ifindex;
        r->service.covraServiceIfCount = 1;
        r->service.covraVisibility = COVRA_VISIBILITY_BROADCAST;
        r->auth = dot11_default_auth_config;
        return covrac_add_service(c, &r->service, &r->auth);
    case COVRA_CMD_REMOVE_SERVICE:
        return covrac_remove_service(c, u.obj.ifindex, nullptr, nullptr);
    case COVRA_CMD_SET_SERVICE:
    case COVRA_CMD_UNSET_SERVICE:
        if (covrac_get_service(c, u.objconf.ifindex, &r->service, &r->auth) < 0)
            return -1;
        // Unlike the other editors, this one also gets the authentication settings, and both
        // records are sent back together.
        rc = edit(st, cmd, 3, cmd->kind == COVRA_CMD_SET_SERVICE, &r->service, &r->auth);
        return rc <= 0 ? rc : covrac_modify_service(c, &r->service, &r->auth);
    case COVRA_CMD_LIST_VIFS:
        if (covrac_dump_vifs(c, u.obj.ifindex, &st->list) < 0)
            return -1;
        return PRINT(st, list_vifs, first<covraRadioBSS>(&st->list), st->list.count);
    case COVRA_CMD_SHOW_VIF: {
        // The second interface index names the BSS: its hardware address becomes the BSSID of the
        // request.
        struct sockaddr sa = {};
        if (netdev_get_hwaddr(u.obj.ifindex2, &sa) < 0)
            return -1;
        // For Ethernet the first six bytes of sa_data are the MAC address; another hardware type
        // is refused before its bytes are taken for a BSSID.
        if (sa.sa_family != ARPHRD_ETHER) {
            errno = EINVAL;
            return -1;
        }
        if (covrac_get_vif(c, u.obj.ifindex, (const uint8_t *)sa.sa_data, &r->vif, &r->phy,
                           &r->lmac) < 0)
            return -1;
        return PRINT(st, show_vif, &r->vif, &r->phy, &r->lmac);
    }
    case COVRA_CMD_LIST_VAPS:
        if (covrac_dump_vaps(c, u.obj.ifindex, &st->list) < 0)
            return -1;
        return PRINT(st, list_vaps, first<covraServiceBSS>(&st->list), st->list.count);
    case COVRA_CMD_SHOW_VAP:
        if (covrac_get_vap(c, u.filter.ifindex, u.filter.bssid, &r->vap, &r->auth,
                           &r->hmac) < 0)
            return -1;
        return PRINT(st, show_vap, &r->vap, &r->auth, &r->hmac);
    case COVRA_CMD_LIST_FLOWS:
        if (covrac_dump_flows(c, u.filter.ifindex, u.filter.bssid, u.filter.mac, &st->list) < 0)
            return -1;
        return PRINT(st, list_flows, first<covraFlow>(&st->list), st->list.count);
    // Builds the view from up to three requests: the flow, then its radio side and its service
    // side where present. If one fails, nothing is printed.
    case COVRA_CMD_SHOW_FLOW: {
        if (covrac_get_flow(c, u.flow.bssid, u.flow.mac, &r->flow, &r->lsta, &r->hsta,
                            &r->rsna) < 0)
            return -1;
        // Index 0 means the flow lacks that side: with radio index 3 and service index 0, the vif
        // request is sent and the vap request is not.
        bool radio = r->flow.covraRadioIfIndex != 0, service = r->flow.covraServiceIfIndex != 0;
        if (radio && covrac_get_vif(c, r->flow.covraRadioIfIndex, r->flow.covraBSSID, &r->vif,
                                    &r->phy, &r->lmac) < 0)
            return -1;
        if (service && covrac_get_vap(c, r->flow.covraServiceIfIndex, r->flow.covraBSSID,
                                      &r->vap, &r->auth, &r->hmac) < 0)
            return -1;
        // Records of an absent side are passed as null, so the printer does not take unfilled
        // buffers for real values.
        return PRINT(st, show_flow, &r->flow, radio ? &r->phy : nullptr,
                     radio ? &r->lmac : nullptr, service ? &r->hmac : nullptr,
                     service ? &r->auth : nullptr, radio ? &r->lsta : nullptr,
                     service ? &r->hsta : nullptr, service ? &r->rsna : nullptr);
    }
    case COVRA_CMD_SET_FLOW:
    case COVRA_CMD_UNSET_FLOW:
        if (covrac_get_flow(c, u.flow.bssid, u.flow.mac, &r->flow, nullptr, nullptr, nullptr) < 0)
            return -1;
        rc = edit(st, cmd, 4, cmd->kind == COVRA_CMD_SET_FLOW, &r->flow, nullptr);
        return rc <= 0 ? rc : covrac_modify_flow(c, &r->flow);
    case COVRA_CMD_LIST_SURVEYS:
        if (covrac_dump_surveys(c, &st->list) < 0)
            return -1;
        return PRINT(st, list_surveys, first<covraClientSurvey>(&st->list), st->list.count);
    case COVRA_CMD_SHOW_SURVEY:
        if (covrac_get_survey(c, u.flow.bssid, &r->survey) < 0)
            return -1;
        return PRINT(st, show_survey, &r->survey);
    case COVRA_CMD_LIST_MEMORY:
        if (covrac_dump_mempools(c, &st->list) < 0)
            return -1;
        return PRINT(st, list_memory, first<mempool_info>(&st->list), st->list.count);
    case COVRA_CMD_SHOW_MEMORY:
        if (covrac_get_mempool(c, u.name.name, &r->pool, nullptr) < 0)
            return -1;
        return PRINT(st, show_memory, &r->pool);
    case COVRA_CMD_LIST_ALLOCATIONS:
        // One request fills both the pool record and the list of its sites.
        if (covrac_get_mempool(c, u.name.name, &r->pool, &st->list) < 0)
            return -1;
        return PRINT(st, list_allocations, &r->pool, first<mempool_site>(&st->list),
                     st->list.count);
    default:
        errno = EOPNOTSUPP;
        return -1;
    }
}

} // namespace

// Runs one command on a client that the caller opened and still has to close. Returns 0 or -1;
// errno counts only after -1, because a success can leave the EOPNOTSUPP preset below in it.
int covra_exec_with(struct covrac *client, const struct covra_cmd *cmd, int output)
{
    const struct covra_printers *out = covra_printers_for(output);
    if (!out || cmd->kind > COVRA_CMD_LIST_ALLOCATIONS) {
        errno = out ? EOPNOTSUPP : EINVAL;
        return -1;
    }
    // The records are large: one zeroed block on the heap per command.
    auto *st = new (std::nothrow) exec_state{};
    if (!st) {
        errno = ENOMEM;
        return -1;
    }
    st->client = client;
    st->out = out;
    st->json = output == COVRA_OUTPUT_JSON;
    // Done before run, so that array_purge has a valid list even for commands that never fill it.
    array_init(&st->list, 1);
    // A fallback for a failure that sets no errno of its own; otherwise a stale value would reach
    // the caller.
    errno = EOPNOTSUPP;
    int rc = run(st, cmd);
    // The output and cleanup below may change errno, so the command's value is saved here and
    // restored last.
    int err = errno;
    // A commit or a set prints nothing, so it must not emit a lone newline either.
    if (rc >= 0 && st->json && st->printed)
        putchar('\n');
    // The list is a member of st, so its storage has to go before st does.
    array_purge(&st->list);
    delete st;
    errno = err;
    return rc < 0 ? -1 : 0;
}

// Opens a client, runs the command and closes the client again whether or not the command worked.
// If opening fails, that errno reaches the caller.
int covra_exec(const char *path, const struct covra_cmd *cmd, int output, bool force)
{
    struct covrac *client = covrac_open(path, nullptr, nullptr, force ? COVRAC_FORCE : 0);
    if (!client)
        return -1;
    int rc = covra_exec_with(client, cmd, output);
    // Closing may overwrite the errno that explains a failed command.
    int err = errno;
    covrac_close(client);
    errno = err;
    return rc;
}
