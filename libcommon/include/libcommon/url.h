// Percent-encoding.
#pragma once

#include <cstddef>

// Percent-encodes the string in `buf` in place (unreserved: letters, digits
// and "-_.~").  Returns the encoded length; when that plus the terminator
// does not fit in `size`, buf is left unchanged.
size_t urlencode(char *buf, size_t size);
