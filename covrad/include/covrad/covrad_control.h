// Controller entries: the controllers the access point may talk to, in
// round-robin order, and the lookups of the one in use.
#pragma once

#include "libcommon/list.h"
#include "libcovra/covra_mib.h"

struct covrad_ctl;

struct covrad_control {
    struct covraControl mib; // covraControlName is the key
    struct list link;        // in covrad_ctl::controls
};

// The head entry when it has an address and is running, else null.
struct covrad_control *covrad_ctl_current_control(struct covrad_ctl *ctl);
// The first entry whose name equals `name` in its first 255 characters.
struct covrad_control *covrad_ctl_find_control(struct covrad_ctl *ctl, const char *name);
// The entry to connect to now, its covraRemoteInet set; null while none is
// ready (a resolution may have been started).
struct covrad_control *covrad_ctl_select_control(struct covrad_ctl *ctl);
// Copies the session's record over the head entry of the same name, keeping
// the entry's pinned key; with no entries re-initialises the session.
void covrad_ctl_update_control(struct covrad_ctl *ctl);
// Ends the current controller connection.
void covrad_ctl_disconnect(struct covrad_ctl *ctl);
// Drops the last resolution's result and forgets its name.
void covrad_ctl_clear_resolve(struct covrad_ctl *ctl);
// Stops waiting for a running lookup: it is joined when it ends within a
// second, else left to end on its own and free its result itself.
void covrad_ctl_cancel_resolve(struct covrad_ctl *ctl);
// Unlinks and frees an entry (the count drops).
void covrad_ctl_free_control(struct covrad_ctl *ctl, struct covrad_control *control);
