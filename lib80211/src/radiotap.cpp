// The radiotap iterator.
#include "lib80211/radiotap.h"

#include <cerrno>
#include <cstring>

#include "libcommon/bytes.h"

namespace
{

constexpr uint32_t RADIOTAP_NAMESPACE = 1u << 29;
constexpr uint32_t VENDOR_NAMESPACE = 1u << 30;
constexpr uint32_t EXT = 1u << 31;
constexpr uint32_t FIELD_BITS = RADIOTAP_NAMESPACE - 1;
constexpr size_t HEADER_SIZE = 8;

struct field_kind {
    uint8_t align; // 0: no entry
    uint8_t size;
};

constexpr field_kind fields[] = {
    {8, 8},  // 0 TSFT
    {1, 1},  // 1 Flags
    {1, 1},  // 2 Rate
    {2, 4},  // 3 Channel
    {2, 2},  // 4 FHSS
    {1, 1},  // 5 antenna signal (dBm)
    {1, 1},  // 6 antenna noise (dBm)
    {2, 2},  // 7 lock quality
    {2, 2},  // 8 TX attenuation
    {2, 2},  // 9 TX attenuation (dB)
    {1, 1},  // 10 TX power (dBm)
    {1, 1},  // 11 antenna
    {1, 1},  // 12 antenna signal (dB)
    {1, 1},  // 13 antenna noise (dB)
    {2, 2},  // 14 RX flags
    {2, 2},  // 15 TX flags
    {1, 1},  // 16 RTS retries
    {1, 1},  // 17 data retries
    {0, 0},  // 18 channel+ (not sized here)
    {1, 3},  // 19 MCS
    {4, 8},  // 20 A-MPDU status
    {2, 12}, // 21 VHT
    {8, 12}, // 22 timestamp
};

int fail(radiotap_iter *it, int error)
{
    it->error = error;
    it->field = nullptr;
    it->size = 0;
    it->index = 0;
    return -1;
}

} // namespace

int radiotap_iter_init(radiotap_iter *it, const uint8_t *header, size_t length)
{
    memset(it, 0, sizeof *it);
    if (length < HEADER_SIZE || header[0] != 0)
        return fail(it, EINVAL);
    size_t it_len = load_le16(header + 2);
    if (it_len < HEADER_SIZE || it_len > length)
        return fail(it, EINVAL);
    // Fields never reach past the header's own length into the frame.
    it->length = it_len;
    it->_header = header;
    size_t pos = 4;
    while (load_le32(header + pos) & EXT) {
        pos += 4;
        if (pos + 4 > it_len)
            return fail(it, EINVAL);
    }
    it->present_word = header + 4;
    it->present = load_le32(it->present_word);
    it->offset = pos + 4;
    return radiotap_iter_next(it);
}

int radiotap_iter_next(radiotap_iter *it)
{
    if (it->error != 0)
        return -1;
    it->offset += it->size;
    uint32_t bits;
    while ((bits = it->present & FIELD_BITS) == 0) {
        uint32_t word = load_le32(it->present_word);
        if (word & VENDOR_NAMESPACE)
            return fail(it, EOPNOTSUPP);
        if (!(word & EXT))
            return fail(it, ENOENT);
        // A word with the radiotap-namespace bit starts the namespace again
        // at field 0; otherwise the next word continues it at field 32 on.
        it->_base = (word & RADIOTAP_NAMESPACE) ? 0 : it->_base + 32;
        it->present_word += 4;
        it->present = load_le32(it->present_word);
    }
    unsigned bit = (unsigned)__builtin_ctz(bits);
    unsigned index = it->_base + bit;
    if (index >= sizeof fields / sizeof fields[0] || fields[index].align == 0)
        return fail(it, EOPNOTSUPP);
    const field_kind &kind = fields[index];
    size_t offset = (it->offset + kind.align - 1) & ~(size_t)(kind.align - 1);
    it->present &= ~(1u << bit);
    if (offset + kind.size > it->length)
        return fail(it, EINVAL);
    it->offset = offset;
    it->field = it->_header + offset;
    it->size = kind.size;
    it->index = index;
    return 0;
}
