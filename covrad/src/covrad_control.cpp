// Controller entries: the round-robin choice of the entry and address to
// connect to, the resolution of controller names on the worker thread,
// lookups, the session record kept in step with the entry in use, and the
// end of a connection.
#include "covrad/covrad_control.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_server.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/mdns.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libdtls/dtls.h"

// Treats the head of the controls list as the entry in use. Selection works over several calls:
// one call starts a lookup of the head's name on the worker, the completion callback stores the
// addresses in the ctl and stops the scheduler, and a later call walks them. An entry with no
// usable address goes to the tail, so the next one becomes head. The stored name tells which entry
// the addresses belong to, and both are cleared together. Session state is copied back into the
// head entry, where its status and close time steer the next walk.
struct covrad_control *covrad_ctl_current_control(struct covrad_ctl *ctl)
{
    if (list_isempty(&ctl->controls))
        return nullptr;
    auto control = list_entry(ctl->controls._next, struct covrad_control, link);
    // A zero family means no address has been stored in the entry yet.
    if (control->mib.covraRemoteInet.sin6_family == 0 ||
        control->mib.covraControlStatus != COVRA_STATUS_RUNNING)
        return nullptr;
    return control;
}

struct covrad_control *covrad_ctl_find_control(struct covrad_ctl *ctl, const char *name)
{
    list_for_each(pos, &ctl->controls)
    {
        auto control = list_entry(pos, struct covrad_control, link);
        if (strncmp(control->mib.covraControlName, name, 255) == 0)
            return control;
    }
    return nullptr;
}

namespace
{

// Seconds a closed controller address rests before it is tried again.
constexpr uint32_t CONTROL_HOLD_OFF = 4;

// How long stopping waits for a lookup before leaving it to end on its own:
// a thread inside getaddrinfo cannot be interrupted safely.
constexpr int RESOLVE_CANCEL_WAIT_MS = 1000;

// A lookup's own storage: an abandoned lookup writes nothing of the daemon's
// and frees its result itself when it ends.
struct resolve_job {
    char name[256];
    struct addrinfo *result;
};

// The name must be the one the lookup used, because it decides which library allocated the list
// and so which function may free it.
void free_result(const char *name, struct addrinfo *result)
{
    if (!result)
        return;
    if (mdns_is_local(name))
        mdns_freeaddrinfo(result);
    else
        freeaddrinfo(result);
}

int resolve_job_run(void *arg)
{
    auto job = static_cast<struct resolve_job *>(arg);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type and protocol yields one result per address instead of one per socket
    // type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    if (mdns_is_local(job->name))
        return mdns_getaddrinfo(job->name, &hints, &job->result);
    return getaddrinfo(job->name, nullptr, &hints, &job->result);
}

// Takes over the job of an abandoned lookup: the address list goes first, since freeing it needs
// the name stored in the job.
void resolve_job_discard(void *arg)
{
    auto job = static_cast<struct resolve_job *>(arg);
    free_result(job->name, job->result);
    free(job);
}

void resolve_done_cb(void *arg, int fd)
{
    auto ctl = static_cast<struct covrad_ctl *>(arg);
    schedule_remove_reader(ctl->sched, fd);
    // Fetched before the join, so nothing here depends on what the worker holds afterwards.
    auto job = static_cast<struct resolve_job *>(ctl->resolver.arg);
    // Starts as an error, so a join that sets no result cannot pass for a successful lookup.
    int result = EAI_SYSTEM;
    int rc = worker_join(&ctl->resolver, &result);
    // Saved at once, because the freeing below may change errno before it is logged.
    int err = errno;
    if (job) {
        // The result is the daemon's now, or nothing when the lookup failed.
        if (rc == 0 && result == 0)
            ctl->resolve_result = job->result;
        else
            free_result(job->name, job->result);
        free(job);
    }
    if (rc < 0) {
        LOG(LOG_MOD_COVRAD, LOG_INFO, "Asynchronous DNS lookup failed: %s", strerror(err));
        return;
    }
    if (result != 0) {
        LOG(LOG_MOD_COVRAD, LOG_INFO, "Could not resolve %s: %s", ctl->resolve_name,
            gai_strerror(result));
        return;
    }
    // Reached only when addresses were stored; a failed lookup leaves the scheduler running.
    schedule_stop(ctl->sched);
}

void start_resolve(struct covrad_ctl *ctl, const char *name)
{
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Resolving controller name %s", name);
    covrad_ctl_clear_resolve(ctl);
    // Set before anything can fail: a lookup that fails or never starts leaves this name with no
    // addresses, which makes the next selection pass on to another entry instead of retrying this
    // one.
    snprintf(ctl->resolve_name, sizeof(ctl->resolve_name), "%.255s", name);
    auto job = static_cast<struct resolve_job *>(calloc(1, sizeof(struct resolve_job)));
    if (!job) {
        LOG(LOG_MOD_COVRAD, LOG_INFO, "Asynchronous DNS lookup failed: %s", strerror(ENOMEM));
        return;
    }
    memcpy(job->name, ctl->resolve_name, sizeof(job->name));
    if (worker_start(&ctl->resolver, resolve_job_run, job) < 0) {
        LOG(LOG_MOD_COVRAD, LOG_INFO, "Asynchronous DNS lookup failed: %s", strerror(errno));
        // The thread never started, so the job still belongs to this function.
        free(job);
        return;
    }
    if (schedule_add_reader(ctl->sched, ctl->resolver.eventfd, resolve_done_cb, ctl) < 0) {
        int err = errno;
        LOG(LOG_MOD_COVRAD, LOG_INFO, "Asynchronous DNS lookup failed: %s", strerror(err));
        // The thread may still be using the job, so it is handed to the discard callback rather
        // than freed here.
        worker_abandon(&ctl->resolver, 0, resolve_job_discard);
        errno = err;
    }
}

// Accepts IPv4 always, and IPv6 unless its scope names another interface: with wan_ifindex 3,
// scopes 0 and 3 pass and scope 5 does not. A wan_ifindex of 0 accepts every scope.
bool scope_ok(const struct covrad_ctl *ctl, const struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return true;
    if (sa->sa_family != AF_INET6)
        return false;
    uint32_t scope = reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_scope_id;
    return scope == 0 || ctl->wan_ifindex == 0 || ctl->wan_ifindex == scope;
}

// Walks the resolved addresses for one the entry can take now.
bool take_address(struct covrad_ctl *ctl, struct covrad_control *control, uint32_t now)
{
    struct covraControl *mib = &control->mib;
    auto remote = reinterpret_cast<struct sockaddr *>(&mib->covraRemoteInet);
    for (struct addrinfo *ai = ctl->resolve_result; ai; ai = ai->ai_next) {
        const struct sockaddr *sa = ai->ai_addr;
        if (!sa || !scope_ok(ctl, sa))
            continue;
        switch (mib->covraControlStatus) {
        case COVRA_STATUS_CONFIGURE:
            // The close time belongs to the entry, so the rest covers all its addresses: closed at
            // 100, it is passed over at 103 and can be taken at 104.
            if (mib->covraCloseTime != 0 && now - mib->covraCloseTime < CONTROL_HOLD_OFF)
                continue;
            memset(&mib->covraRemoteInet, 0, sizeof(mib->covraRemoteInet));
            memcpy(&mib->covraRemoteInet, sa, sockaddr_len(sa));
            return true;
        case COVRA_STATUS_WAITING:
        case COVRA_STATUS_RUNNING:
            // A connection under way keeps its address only while the lookup still returns it.
            if (sockaddr_compare(sa, remote) == 0)
                return true;
            continue;
        case COVRA_STATUS_FAILURE:
        case COVRA_STATUS_EXPIRED:
            // Only the address that failed moves the walk on at once to the
            // next one; the addresses before it keep the hold-off, or a
            // failed last address would restart the walk without a rest.
            if (sockaddr_compare(sa, remote) != 0)
                continue;
            mib->covraControlStatus = COVRA_STATUS_CONFIGURE;
            if (!ai->ai_next)
                return false;
            // Lifts the rest for the following addresses: with A, B and C resolved and B failed,
            // this walk skips A and takes C. Had C failed, the close time would stay and the entry
            // would rest.
            mib->covraCloseTime = 0;
            continue;
        default:
            continue;
        }
    }
    return false;
}

} // namespace

// Returns null while a lookup is pending as well as when nothing can be taken, so callers have to
// call again.
struct covrad_control *covrad_ctl_select_control(struct covrad_ctl *ctl)
{
    if (list_isempty(&ctl->controls))
        return nullptr;
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    uint32_t now = uint32_t(time_now.tv_sec);
    // The count bounds the rotation, so entries that are all resting cannot keep the loop going.
    for (uint32_t n = 0; n < ctl->num_controls && !list_isempty(&ctl->controls); n++) {
        auto control = list_entry(ctl->controls._next, struct covrad_control, link);
        // Must come before the name check: during a lookup the name already matches but there are
        // no addresses, and the entry would be rotated away as unusable.
        if (worker_busy(&ctl->resolver))
            return nullptr;
        if (strncmp(ctl->resolve_name, control->mib.covraControlName, 255) != 0) {
            start_resolve(ctl, control->mib.covraControlName);
            return nullptr;
        }
        if (take_address(ctl, control, now)) {
            char text[INET6_ADDRSTRLEN + 8];
            LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Connecting to controller %s (%s)",
                control->mib.covraControlName,
                sockaddr_ntop(reinterpret_cast<const struct sockaddr *>(&control->mib.covraRemoteInet),
                              SOCKADDR_ADDRONLY, text, sizeof(text)));
            // The addresses serve one selection only; the next call resolves the name afresh.
            covrad_ctl_clear_resolve(ctl);
            return control;
        }
        list_remove(&control->link);
        list_append(&ctl->controls, &control->link);
        covrad_ctl_clear_resolve(ctl);
        // Drops a waiting or running state whose address was not found, so the entry's next turn
        // may take any address once the hold-off is over.
        control->mib.covraControlStatus = COVRA_STATUS_CONFIGURE;
    }
    return nullptr;
}

void covrad_ctl_update_control(struct covrad_ctl *ctl)
{
    if (list_isempty(&ctl->controls)) {
        // No controller is wanted any more: the connection ends too.
        if (ctl->dtls_sock) {
            LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Closing the controller connection: no entries left");
            dtls_sock_release(ctl->dtls_sock);
            ctl->dtls_sock = nullptr;
        }
        covra_close(&ctl->session);
        covra_session_clear(&ctl->session);
        covra_session_init(&ctl->endpoint, &ctl->session, nullptr);
        return;
    }
    auto control = list_entry(ctl->controls._next, struct covrad_control, link);
    const struct covraControl *rec = &ctl->session.mib;
    // The session may still describe another entry after a rotation, and its record must not
    // overwrite this one.
    if (strncmp(control->mib.covraControlName, rec->covraControlName, 255) != 0)
        return;
    uint32_t status = control->mib.covraControlStatus;
    uint8_t key[sizeof(control->mib.covraControlKey)];
    // The key and its length stay the entry's own; the copy of the whole record would otherwise
    // replace them with the session's.
    memcpy(key, control->mib.covraControlKey, sizeof(key));
    uint16_t key_bits = control->mib.covraControlKeyLength;
    control->mib = *rec;
    memcpy(control->mib.covraControlKey, key, sizeof(key));
    control->mib.covraControlKeyLength = key_bits;
    // A failure already dealt with stays dealt with. If the entry went back to configuring while
    // the session record still says failed, copying that status would make the next walk handle
    // the same failure again.
    if (status == COVRA_STATUS_CONFIGURE &&
        (control->mib.covraControlStatus == COVRA_STATUS_FAILURE ||
         control->mib.covraControlStatus == COVRA_STATUS_EXPIRED))
        control->mib.covraControlStatus = COVRA_STATUS_CONFIGURE;
}

void covrad_ctl_disconnect(struct covrad_ctl *ctl)
{
    // Looked up before the update, which may change the status so that the entry no longer counts
    // as running. The notification then carries the session's last values.
    if (struct covrad_control *control = covrad_ctl_current_control(ctl)) {
        covrad_ctl_update_control(ctl);
        covrad_ctl_notify_control(ctl, control, COVRAD_EVENT_DELETE_CONTROL);
    }
    covra_close(&ctl->session);
    if (ctl->dtls_sock)
        dtls_sock_release(ctl->dtls_sock);
    ctl->dtls_sock = nullptr;
}

void covrad_ctl_clear_resolve(struct covrad_ctl *ctl)
{
    // Freed before the name is blanked, since the name selects the freeing function.
    free_result(ctl->resolve_name, ctl->resolve_result);
    ctl->resolve_name[0] = '\0';
    ctl->resolve_result = nullptr;
}

void covrad_ctl_cancel_resolve(struct covrad_ctl *ctl)
{
    if (!worker_busy(&ctl->resolver))
        return;
    if (ctl->sched)
        schedule_remove_reader(ctl->sched, ctl->resolver.eventfd);
    // A return of 1 means the lookup outlasted the wait; the discard callback then frees its job
    // when it ends.
    if (worker_abandon(&ctl->resolver, RESOLVE_CANCEL_WAIT_MS, resolve_job_discard) == 1)
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Left the lookup of %s to end on its own",
            ctl->resolve_name);
}

void covrad_ctl_free_control(struct covrad_ctl *ctl, struct covrad_control *control)
{
    list_remove(&control->link);
    // Kept in step with the list, because selection uses this count as its loop limit.
    ctl->num_controls--;
    free(control);
}
