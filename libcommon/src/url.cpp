/*
 * Percent-encodes a string inside its own buffer: one pass counts the growth, then the text is
 * shifted right and rewritten from the front.
 */
#include "libcommon/url.h"

#include <cstring>

static bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

size_t urlencode(char *buf, size_t size)
{
    size_t len = strlen(buf), extra = 0;
    for (size_t i = 0; i < len; i++)
        if (!unreserved((unsigned char)buf[i]))
            extra += 2;
    // Too small a buffer is left untouched, and a result of size or more tells the caller so. "a
    // b" needs a size of 6.
    if (size < len + extra + 1)
        return len + extra;

    // Move the text to the end of the space and encode forwards: the writer
    // never overtakes the reader.
    static constexpr char hex[] = "0123456789ABCDEF";
    memmove(buf + extra, buf, len + 1);
    char *w = buf;
    for (const char *r = buf + extra; *r; r++) {
        unsigned char c = (unsigned char)*r;
        if (unreserved(c)) {
            *w++ = (char)c;
        } else {
            *w++ = '%';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 15];
        }
    }
    *w = '\0';
    return len + extra;
}
