// covra's JSON output: the display printers (one JSON document per command,
// on one line; the executor ends the line) and the event printers of listen
// mode (one JSON object per notification, a line each, flushed).
#pragma once

#include "covra/covra_printers.h"
#include "covrac/covrac.h"

extern const struct covra_printers covra_json_printers;
extern const struct covrac_ops covra_json_events;
