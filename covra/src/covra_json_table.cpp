// The JSON printer table.  Its printers are not built yet: every slot is
// empty, and a command that needs one fails with EOPNOTSUPP.  The JSON
// printers replace this file.
#include "covra/covra.h"

const struct covra_printers covra_json_printers = {};
