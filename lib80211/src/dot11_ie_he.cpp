// HE Capabilities element, between the MIB tables and its bytes.
#include <cstring>

#include "dot11_ie_priv.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib.h"
#include "lib80211/dot11_mib_tables.h"
#include "libcommon/common.h"

using namespace dot11_ie_priv;

namespace
{

// Converts between the HE Capabilities element and the MIB tables in both directions. For writing,
// the tables are gathered from an lmac or lsta record, the HE flag is checked, and the encoder
// packs bit fields, MCS maps and PPE thresholds behind the header. For parsing, the tables are
// first filled from the lsta record, the decoder overwrites what the element carries,
// dot11_he_normalize brings dependent fields in line, and the result goes back to the record. Two
// field lists serve both directions, so an entry's bit position cannot differ between encoder and
// decoder.
constexpr size_t HE_CAP_MIN = 24; // ID to the 80 MHz maps
// Offsets count from the element ID byte: 6 bytes of MAC bits at 3, 11 bytes of PHY bits at 9,
// then the 80 MHz RX and TX maps at 20 and 22. The encoder subtracts 2 from them because its body
// starts behind the ID and length.
constexpr size_t MAC_OFF = 3, PHY_OFF = 9, MAPS_OFF = 20;
// These are bits of the 7-bit width value, not of the PHY bytes. The value starts at PHY bit 1, so
// WIDTH_160 (value 4) lands on PHY bit 3 and reads as 0x08 in the first PHY byte.
constexpr unsigned WIDTH_160 = 1u << 2, WIDTH_80P80 = 1u << 3; // channel width set
constexpr unsigned PHY_PPE_PRESENT = 55;
constexpr unsigned MAX_PPE_NSS = 8;

// Little-endian bit strings: bit n is bit n % 8 of byte n / 8.
void put_field(uint8_t *b, unsigned bit, unsigned width, unsigned v)
{
    // Bits are only ORed in, so the target must be zero beforehand and no field may be written
    // twice with different values. Bits of v above `width` are dropped and cannot spill into the
    // next field.
    for (unsigned i = 0; i < width; i++, bit++)
        if ((v >> i) & 1)
            b[bit / 8] |= (uint8_t)(1u << (bit % 8));
}

unsigned get_field(const uint8_t *b, unsigned bit, unsigned width)
{
    // The field may cross byte borders, since the byte is chosen anew for every bit. Three bits
    // from bit 7 take bit 7 of byte 0 and bits 0 and 1 of byte 1. There is no length check, so
    // callers must know that the bytes exist.
    unsigned v = 0;
    for (unsigned i = 0; i < width; i++, bit++)
        v |= ((b[bit / 8] >> (bit % 8)) & 1u) << i;
    return v;
}

// (element bit, width, table, attribute, condition for the writer).  The
// tables' attributes are bit fields, which cannot be addressed, so each list
// is expanded once per direction.  Conditions name the locals of the encoder.
#define HE_MAC_FIELDS(F)                                                                           \
    F(0, 1, he, dot11HEControlFieldOptionImplemented, true)                                        \
    F(1, 1, he, ext11TWTRequesterOptionActivated, twt)                                             \
    F(2, 1, he, ext11TWTResponderOptionActivated, twt)                                             \
    F(3, 2, he, dot11HEDynamicFragmentationLevel, true)                                            \
    F(5, 3, he, ext11HEMaxFragmentedMSDUExponent, frag)                                            \
    F(8, 2, he, ext11HEMinFragmentSize, frag)                                                      \
    F(10, 2, he, ext11MinTrigProcTime, true)                                                       \
    F(12, 3, he, ext11AMPDUWithMultipleTIDRxSupported, true)                                       \
    F(15, 2, he, dot11HEMCSFeedbackOptionImplemented, htc)                                         \
    F(17, 1, he, ext11AllAckOptionImplemented, true)                                               \
    F(18, 1, he, dot11TRSOptionImplemented, true)                                                  \
    F(19, 1, he, dot11HEBSRControlImplemented, htc)                                                \
    F(20, 1, he, ext11BroadcastTWTOptionImplemented, twt)                                          \
    F(21, 1, he, ext1132BABitmapOptionImplemented, true)                                           \
    F(22, 1, he, ext11MUCascadingOptionImplemented, true)                                          \
    F(23, 1, he, dot11AckEnabledAMPDUOptionImplemented, true)                                      \
    F(25, 1, he, dot11OMIOptionImplemented, htc)                                                   \
    F(26, 1, he, dot11OFDMARandomAccessOptionImplemented, true)                                    \
    F(27, 2, he, ext11MaxAMPDULengthExponentExtension, true)                                       \
    F(29, 1, he, dot11AMSDUFragmentationOptionImplemented, frag)                                   \
    F(30, 1, he, ext11FlexibleTWTScheduleOptionImplemented, twt)                                   \
    F(31, 1, he, ext11RxControlToMBSSOptionImplemented, true)                                      \
    F(32, 1, he, ext11BSRPBQRPInAMPDUOptionImplemented, true)                                      \
    F(33, 1, sc, ext11QTPOptionImplemented, true)                                                  \
    F(34, 1, he, dot11HEBQRControlImplemented, htc)                                                \
    F(35, 1, he, dot11SRResponderOptionImplemented, true)                                          \
    F(36, 1, he, ext11NDPFeedbackReportOptionImplemented, true)                                    \
    F(37, 1, he, ext11OpportunisticPowerSaveOptionImplemented, true)                               \
    F(38, 1, he, ext11AMSDUInAMPDUNoBAOptionImplemented, true)                                     \
    F(39, 3, he, ext11AMPDUWithMultipleTIDTxSupported, true)                                       \
    F(42, 1, he, dot11HESubchannelSelectiveTransmissionImplemented, true)                          \
    F(43, 1, he, ext11UL2X996ToneRUOptionImplemented, true)                                        \
    F(44, 1, he, ext11OMControlULMUDataDisableRxOptionImplemented, true)                           \
    F(45, 1, he, dot11HEDynamicSMPowerSaveOptionImplemented, true)                                 \
    F(46, 1, phy, dot11HEPuncturedSoundingOptionImplemented, true)                                 \
    F(47, 1, he, dot11HTVHTTriggerOptionImplemented, true)

// The PHY subfields stored as they are; the counts sent as "value minus 1"
// (beamformee STS, sounding dimensions, Max Nc) and bit 55 are handled apart.
#define HE_PHY_FIELDS(F)                                                                           \
    F(1, 7, phy, dot11HECurrentChannelWidthSet, true)                                              \
    F(8, 4, phy, dot11HEPuncturedPreambleRxImplemented, true)                                      \
    F(12, 1, phy, dot11HEDeviceClass, true)                                                        \
    F(13, 1, phy, dot11HELDPCCodingInPayloadImplemented, true)                                     \
    F(14, 1, phy, dot11HESUPPDUwith1xHELTFand0point8GIlmplemented, true)                           \
    F(15, 2, phy, dot11HEMidambleRxMaxNSTS, doppler)                                               \
    F(17, 1, phy, dot11HENDPwith4xHELTFand3point2GIImplemented, bfee)                              \
    F(18, 1, phy, dot11HESTBCTxLessThanOrEqualTo80Implemented, true)                               \
    F(19, 1, phy, dot11HESTBCRxLessThanOrEqualTo80Implemented, true)                               \
    F(20, 1, phy, dot11HEDopplerTxImplemented, true)                                               \
    F(21, 1, phy, dot11HEDopplerRxImplemented, true)                                               \
    F(22, 1, phy, dot11HEFullBWULMUMIMOImplemented, true)                                          \
    F(23, 1, phy, dot11HEPartialBWULMUMIMOImplemented, true)                                       \
    F(24, 2, phy, ext11HEDCMMaxConstellationTx, true)                                              \
    F(26, 1, phy, ext11HEDCMMaxNSSTx, phy->ext11HEDCMMaxConstellationTx != 0)                      \
    F(27, 2, phy, ext11HEDCMMaxConstellationRx, true)                                              \
    F(29, 1, phy, ext11HEDCMMaxNSSRx, phy->ext11HEDCMMaxConstellationRx != 0)                      \
    F(30, 1, phy, ext11HERxPartialBWSUIn20MUOptionImplemented, true)                               \
    F(31, 1, bf, dot11HESUBeamformerOptionImplemented, true)                                       \
    F(32, 1, bf, dot11HESUBeamformeeOptionImplemented, true)                                       \
    F(33, 1, bf, dot11HEMUBeamformerOptionImplemented, true)                                       \
    F(46, 1, bf, dot11HENG16SUFeedbackSupport, true)                                               \
    F(47, 1, bf, dot11HENG16MUFeedbackSupport, true)                                               \
    F(48, 1, bf, dot11HECodebookSizePhi4Psi2SUFeedbackSupport, true)                               \
    F(49, 1, bf, dot11HECodebookSizePhi7Psi5MUFeedbackSupport, true)                               \
    F(50, 1, bf, dot11HETriggeredSUBeamformingFeedbackImplemented, true)                           \
    F(51, 1, bf, dot11HETriggeredMUBeamformingFeedbackImplemented, true)                           \
    F(52, 1, bf, dot11HETriggeredCQIFeedbackSupportImplemented, true)                              \
    F(53, 1, phy, dot11HEPartialBWERSUPayloadImplemented, true)                                    \
    F(54, 1, phy, dot11HEPartialBWDLMUMIMOImplemented, true)                                       \
    F(56, 1, phy, dot11HEPSRbasedSRSupportImplemented, true)                                       \
    F(57, 1, phy, dot11HEPowerBoostFactorImplemented, true)                                        \
    F(58, 1, phy, dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented, true)                \
    F(62, 1, phy, dot11HESTBCTxGreaterThan80Implemented, wide)                                     \
    F(63, 1, phy, dot11HESTBCRxGreaterThan80Implemented, wide)                                     \
    F(64, 1, phy, dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented, true)                         \
    F(65, 1, phy, ext11HE20In40MHzIn2GHzOptionImplemented, true)                                   \
    F(66, 1, phy, ext11HE20In160Or80Plus80MHzOptionImplemented, true)                              \
    F(67, 1, phy, ext11HE80In160Or80Plus80MHzOptionImplemented, true)                              \
    F(68, 1, phy, dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented, true)                         \
    F(69, 1, phy, ext11HEMidambleWith2xAnd1xHELTFOptionImplemented, true)                          \
    F(70, 2, phy, ext11HEDCMMaxRUSupported, true)                                                  \
    F(72, 1, phy, ext11HELongerThan16HESIGBOFDMSymbolsSupport, true)                               \
    F(73, 1, bf, ext11HENonTriggeredCQIFeedbackSupportImplemented, true)                           \
    F(74, 1, phy, ext11HETx1024QAMWithLessThan242RUOptionImplemented, true)                        \
    F(75, 1, phy, ext11HERx1024QAMWithLessThan242RUOptionImplemented, true)                        \
    F(76, 1, phy, ext11HERxFullBWSUWithCompressedHESIGBOptionImplemented, true)                    \
    F(77, 1, phy, ext11HERxFullBWSUWithNonCompressedHESIGBOptionImplemented, true)                 \
    F(78, 2, phy, ext11HENominalPacketPadding, !ppe)                                               \
    F(80, 1, phy, ext11HEMUWithMoreThanOneRURxMaxNHELTF, true)

// A count of 1..8 in a 3-bit "count minus 1" field; 0 stays 0.
unsigned minus_one(unsigned n)
{
    // The zero case must come first, because 0 - 1 would wrap to a huge unsigned value. Counts
    // above 8 are cut to 8: 4 gives 3, while 8 and 12 both give 7. Since 0 and 1 both give 0, the
    // decoder cannot tell them apart.
    return n == 0 ? 0 : (n > 8 ? 8 : n) - 1;
}

void pack_map(uint8_t *out, const uint8_t *streams)
{
    // Stream 1 takes the lowest two bits. Streams {2, 2, 3, 3, 3, 3, 3, 3} give 0xfffa, stored as
    // the bytes fa ff.
    unsigned v = 0;
    for (unsigned i = 0; i < 8; i++)
        v |= (streams[i] & 3u) << (2 * i);
    store_le16(out, (uint16_t)v);
}

void unpack_map(const uint8_t *in, uint8_t *streams)
{
    // Inverse of pack_map: 0xfffa gives 2 for the first two streams and 3 for the other six.
    unsigned v = load_le16(in);
    for (unsigned i = 0; i < 8; i++)
        streams[i] = (uint8_t)((v >> (2 * i)) & 3);
}

void fill_map(uint8_t *streams)
{
    memset(streams, 3, 8); // not supported
}

size_t ppe_size(unsigned nss, unsigned ru_mask)
{
    // Seven header bits (NSS and RU mask) plus six bits per NSS and RU pair, rounded up to bytes.
    // Two streams with two RU indexes need 7 + 24 = 31 bits, so 4 bytes; the largest case, 8 by 4,
    // needs 199 bits, so 25 bytes. An empty mask still takes one byte for the header.
    return (7 + 6 * nss * (unsigned)__builtin_popcount(ru_mask) + 7) / 8;
}

// The PPE Thresholds field from the rows with NSS 1..8 (the last row of an
// NSS and RU index wins, a missing pair is "none"); 0 bytes without such a
// row.  `out` holds at least 25 bytes.
size_t mib_config_ppe_thresh(const struct dot11PPEThresholdsMappingsTable *rows, size_t count,
                             uint8_t *out)
{
    // PPET16 and PPET8 by NSS and RU index; 7 is "none".
    uint8_t ppet16[MAX_PPE_NSS][4], ppet8[MAX_PPE_NSS][4];
    // Start with "none" everywhere, because the field is a full grid of NSS by RU index while the
    // rows may name only some of its pairs.
    memset(ppet16, 7, sizeof ppet16);
    memset(ppet8, 7, sizeof ppet8);
    unsigned nss = 0, ru_mask = 0;
    for (size_t i = 0; i < count; i++) {
        unsigned n = rows[i].dot11PPEThresholdsMappingNSS;
        unsigned ru = rows[i].dot11PPEThresholdsMappingRUIndex;
        // Rows with NSS 0 or above 8 are skipped, which also keeps n - 1 inside the arrays. Unused
        // zeroed rows drop out here.
        if (n < 1 || n > MAX_PPE_NSS)
            continue;
        // The grid spans the highest NSS and the union of the RU indexes. Rows for (NSS 1, RU 0)
        // and (NSS 2, RU 1) give nss 2 and mask 0b0011, so four pairs are sent, two of them as
        // 7/7.
        nss = n > nss ? n : nss;
        ru_mask |= 1u << ru;
        ppet16[n - 1][ru] = (uint8_t)rows[i].dot11PPEThresholdsMappingPPET16;
        ppet8[n - 1][ru] = (uint8_t)rows[i].dot11PPEThresholdsMappingPPET8;
    }
    if (nss == 0)
        return 0;
    size_t size = ppe_size(nss, ru_mask);
    // put_field only sets bits, so the bytes must be cleared first; this also zeroes the padding
    // at the end.
    memset(out, 0, size);
    put_field(out, 0, 3, nss - 1);
    put_field(out, 3, 4, ru_mask);
    // The first pair follows the 7 header bits directly, so the pairs are not aligned to bytes.
    unsigned bit = 7;
    for (unsigned n = 0; n < nss; n++)
        for (unsigned ru = 0; ru < 4; ru++)
            if (ru_mask & (1u << ru)) {
                // PPET16 comes before PPET8 in a pair, and the RU index runs faster than the NSS.
                // The decoder walks the field in the same order, so a change here must be made
                // there too.
                put_field(out, bit, 3, ppet16[n][ru]);
                put_field(out, bit + 3, 3, ppet8[n][ru]);
                bit += 6;
            }
    // The loop and ppe_size must agree, because the element's length byte is computed from the
    // returned size.
    ASSERT((bit + 7) / 8 == size);
    return size;
}

} // namespace

int dot11_ie_encode_he_cap(const struct dot11StationConfig *sc,
                           const struct dot11HEStationConfig *he, const struct dot11PhyHE *phy,
                           const struct dot11HETransmitBeamformingConfig *bf,
                           const struct dot11PPEThresholdsMappingsTable *rows, size_t count,
                           uint8_t *out, size_t len)
{
    // Only 32 rows exist, whatever a record's count says.
    if (count > DOT11_MIB_PPE_ROWS)
        count = DOT11_MIB_PPE_ROWS;
    // 25 bytes hold the largest field: 8 streams by 4 RU indexes is 7 + 192 bits.
    uint8_t ppe_field[25];
    size_t ppe_len = mib_config_ppe_thresh(rows, count, ppe_field);
    // PPE Thresholds Present only with the field behind it.
    bool ppe = ppe_len != 0;

    // The flags from here to `wide` are the names used by the conditions in the field lists. A
    // dependent field is sent as 0 when its governing capability is off, even if the table still
    // holds a value, so tables that were not normalized encode correctly as well.
    bool twt = he->dot11TWTOptionImplemented;
    bool frag = he->dot11HEDynamicFragmentationLevel != 0;
    bool htc = he->dot11HEControlFieldOptionImplemented;
    bool doppler = phy->dot11HEDopplerTxImplemented || phy->dot11HEDopplerRxImplemented;
    bool bfee = bf->dot11HESUBeamformeeOptionImplemented;
    bool bfer = bf->dot11HESUBeamformerOptionImplemented;
    unsigned width = phy->dot11HECurrentChannelWidthSet;
    // Only the 160 MHz bit opens the fields for more than 80 MHz; the 80+80 bit alone adds its
    // maps but leaves those fields 0.
    bool wide = width & WIDTH_160;

    // Holds the fixed part from the extension ID on. The initializer zeroes the remaining 21
    // bytes, which put_field relies on and which leaves bits not named in the lists at 0.
    uint8_t body[HE_CAP_MIN - 2] = {WLAN_EID_EXT_HE_CAPABILITY};
    uint8_t *mac = body + MAC_OFF - 2, *phyb = body + PHY_OFF - 2;
#define ENCODE_MAC(bit, w, table, attr, cond)                                                      \
    if (cond)                                                                                      \
        put_field(mac, bit, w, table->attr);
#define ENCODE_PHY(bit, w, table, attr, cond)                                                      \
    if (cond)                                                                                      \
        put_field(phyb, bit, w, table->attr);
    // Each expansion is a run of separate `if` statements that use `mac`, `phyb` and the flags
    // above, so all of these must be set before this point.
    HE_MAC_FIELDS(ENCODE_MAC)
    HE_PHY_FIELDS(ENCODE_PHY)
#undef ENCODE_MAC
#undef ENCODE_PHY
    if (bfee) {
        // The beamformee counts are sent only with the beamformee flag. A subfield of 0 reads as a
        // count of 1, so the flag is what tells "one" from "not supported".
        put_field(phyb, 34, 3, minus_one(bf->dot11HEBeamformeeSTSSupportLessThanOrEqualTo80));
        if (wide)
            put_field(phyb, 37, 3, minus_one(bf->dot11HEBeamformeeSTSSupportGreaterThan80));
        put_field(phyb, 59, 3, minus_one(bf->ext11HEMaxNCInCompressedBFOrCQIReport));
    }
    if (bfer) {
        put_field(phyb, 40, 3, minus_one(bf->dot11HENumberSoundingDimensionsLessThanOrEqualTo80));
        if (wide)
            put_field(phyb, 43, 3, minus_one(bf->dot11HENumberSoundingDimensionsGreaterThan80));
    }
    // Follows the field actually built, not a table attribute. Bits 78 and 79 (nominal packet
    // padding) are sent only when this bit is 0.
    put_field(phyb, PHY_PPE_PRESENT, 1, ppe);
    pack_map(body + MAPS_OFF - 2, he->ext11HERxHEMCSMapLessThanOrEqualTo80);
    // The TX map lies two bytes behind the RX map; MAPS_OFF needs no correction here because the +
    // 2 and the - 2 cancel out.
    pack_map(body + MAPS_OFF, he->ext11HETxHEMCSMapLessThanOrEqualTo80);

    // The complete element with ID and length. With the 160 MHz bit and a 4-byte PPE field it is
    // 24 + 4 + 4 = 32, and the length byte becomes 30. The largest is 24 + 8 + 25 = 57, which fits
    // the length byte.
    size_t size = HE_CAP_MIN + (wide ? 4 : 0) + ((width & WIDTH_80P80) ? 4 : 0) + ppe_len;
    // Pieces that do not fit are skipped while the position still advances, so the result is the
    // full size even when `len` is too small. The output is complete only if the returned size is
    // not above `len`.
    piece_writer w{out, len};
    w.u8(WLAN_EID_EXTENSION);
    w.u8((uint8_t)(size - 2));
    w.put(body, sizeof body);
    uint8_t maps[4];
    if (wide) {
        pack_map(maps, he->ext11HERxHEMCSMap160);
        pack_map(maps + 2, he->ext11HETxHEMCSMap160);
        w.put(maps, 4);
    }
    // The 80+80 maps always come after the 160 MHz maps, or take their place when only this width
    // bit is set. The decoder finds them by the same rule.
    if (width & WIDTH_80P80) {
        pack_map(maps, he->ext11HERxHEMCSMap80Plus80);
        pack_map(maps + 2, he->ext11HETxHEMCSMap80Plus80);
        w.put(maps, 4);
    }
    w.put(ppe_field, ppe_len);
    return (int)w.pos;
}

int dot11_ie_decode_he_cap(const uint8_t *ie, struct dot11StationConfig *sc,
                           struct dot11HEStationConfig *he, struct dot11PhyHE *phy,
                           struct dot11HETransmitBeamformingConfig *bf,
                           struct dot11PPEThresholdsMappingsTable *rows)
{
    // The length is tested before ie[2] is read. At least 22 bytes must follow the length byte,
    // which covers everything up to the 80 MHz maps. The caller must make sure that the announced
    // bytes are really in the buffer.
    if (ie[0] != WLAN_EID_EXTENSION || ie[1] < HE_CAP_MIN - 2 ||
        ie[2] != WLAN_EID_EXT_HE_CAPABILITY)
        return -1;
    size_t size = dot11_ie_size(ie);
    const uint8_t *mac = ie + MAC_OFF, *phyb = ie + PHY_OFF;
    // Taken from the raw bytes rather than the table, because nothing may be stored until the
    // sizes are checked.
    unsigned width = get_field(phyb, 1, 7);
    // Every part the element announces must be there before anything is stored.
    size_t off = HE_CAP_MIN;
    // Optional parts have no offsets of their own in the element, so they are derived from the
    // width bits. With both bits set the 160 MHz maps are at 24, the 80+80 maps at 28 and the PPE
    // field at 32.
    size_t off160 = off;
    if (width & WIDTH_160)
        off += 4;
    size_t off8080 = off;
    if (width & WIDTH_80P80)
        off += 4;
    if (off > size)
        return -1;
    unsigned nss = 0, ru_mask = 0;
    bool ppe = get_field(phyb, PHY_PPE_PRESENT, 1);
    if (ppe) {
        // The first byte holds the NSS and the RU mask, and the size of the field follows from
        // them. So this byte is checked by itself before it is read, and the whole field
        // afterwards.
        if (off + 1 > size)
            return -1;
        nss = get_field(ie + off, 0, 3) + 1;
        ru_mask = get_field(ie + off, 3, 4);
        if (off + ppe_size(nss, ru_mask) > size)
            return -1;
    }

// The condition is ignored, so dependent fields are stored even when their capability is off;
// dot11_he_normalize clears them later. The local `bits` selects the MAC or PHY bytes, which lets
// one macro serve both lists. The mask keeps the value within the entry's width.
#define DECODE(bit, w, table, attr, cond) table->attr = get_field(bits, bit, w) & ((1u << w) - 1);
    {
        const uint8_t *bits = mac;
        HE_MAC_FIELDS(DECODE)
    }
    {
        const uint8_t *bits = phyb;
        HE_PHY_FIELDS(DECODE)
    }
#undef DECODE
    // Undoes "count minus 1", so 3 becomes 4 and a 0 becomes 1, even from a peer that is no
    // beamformee or beamformer. Normalizing sets these counts back to 0 in that case.
    bf->dot11HEBeamformeeSTSSupportLessThanOrEqualTo80 = get_field(phyb, 34, 3) + 1;
    bf->dot11HEBeamformeeSTSSupportGreaterThan80 = get_field(phyb, 37, 3) + 1;
    bf->dot11HENumberSoundingDimensionsLessThanOrEqualTo80 = get_field(phyb, 40, 3) + 1;
    bf->dot11HENumberSoundingDimensionsGreaterThan80 = get_field(phyb, 43, 3) + 1;
    bf->ext11HEMaxNCInCompressedBFOrCQIReport = get_field(phyb, 59, 3) + 1;

    unpack_map(ie + MAPS_OFF, he->ext11HERxHEMCSMapLessThanOrEqualTo80);
    unpack_map(ie + MAPS_OFF + 2, he->ext11HETxHEMCSMapLessThanOrEqualTo80);
    // Without the width bit the maps keep what the caller had in them; normalizing then fills them
    // with "not supported".
    if (width & WIDTH_160) {
        unpack_map(ie + off160, he->ext11HERxHEMCSMap160);
        unpack_map(ie + off160 + 2, he->ext11HETxHEMCSMap160);
    }
    if (width & WIDTH_80P80) {
        unpack_map(ie + off8080, he->ext11HERxHEMCSMap80Plus80);
        unpack_map(ie + off8080 + 2, he->ext11HETxHEMCSMap80Plus80);
    }

    int count = 0;
    if (ppe) {
        const uint8_t *field = ie + off;
        // Skips the 3-bit NSS and the 4-bit RU mask, as the encoder does.
        unsigned bit = 7;
        for (unsigned n = 1; n <= nss; n++)
            for (unsigned ru = 0; ru < 4; ru++)
                if (ru_mask & (1u << ru)) {
                    // 8 streams x 4 RU indexes: never more than the 32 rows.
                    struct dot11PPEThresholdsMappingsTable &r = rows[count++];
                    // The caller's row may hold an older threshold, so members not assigned below
                    // are cleared first.
                    r = {};
                    r.dot11PPEThresholdsMappingNSS = n & 15;
                    r.dot11PPEThresholdsMappingRUIndex = ru & 3;
                    r.dot11PPEThresholdsMappingPPET16 = get_field(field, bit, 3) & 7;
                    r.dot11PPEThresholdsMappingPPET8 = get_field(field, bit + 3, 3) & 7;
                    bit += 6;
                }
    }
    // The number of rows filled from the front, 0 without thresholds. Rows behind them are left as
    // they were, so the caller must use this count.
    return count;
}

void dot11_he_normalize(struct dot11HEStationConfig *he, struct dot11PhyHE *phy,
                        struct dot11HETransmitBeamformingConfig *bf)
{
    // These four travel in the HE control field and the encoder sends them only with it, so a peer
    // that sets them without it gets them cleared.
    if (!he->dot11HEControlFieldOptionImplemented) {
        he->dot11OMIOptionImplemented = 0;
        he->dot11HEMCSFeedbackOptionImplemented = 0;
        he->dot11HEBSRControlImplemented = 0;
        he->dot11HEBQRControlImplemented = 0;
    }
    // The element has no bit for this summary; it is derived from the RX and TX values.
    he->dot11AMPDUwithMultipleTIDOptionImplemented =
        he->ext11AMPDUWithMultipleTIDRxSupported != 0 ||
        he->ext11AMPDUWithMultipleTIDTxSupported != 0;
    // Also a derived summary. The encoder sends the four TWT bits only when it is set, so without
    // this step a decoded record would lose them when written again.
    he->dot11TWTOptionImplemented =
        he->ext11TWTRequesterOptionActivated || he->ext11TWTResponderOptionActivated ||
        he->ext11BroadcastTWTOptionImplemented || he->ext11FlexibleTWTScheduleOptionImplemented;
    if (he->dot11HEDynamicFragmentationLevel == 0) {
        he->ext11HEMaxFragmentedMSDUExponent = 0;
        he->dot11AMSDUFragmentationOptionImplemented = 0;
        he->ext11HEMinFragmentSize = 0;
    }
    // The NSS limit means nothing without a DCM constellation. The RU limit is shared by both
    // directions, so it is cleared only when neither has one.
    if (phy->ext11HEDCMMaxConstellationTx == 0)
        phy->ext11HEDCMMaxNSSTx = 0;
    if (phy->ext11HEDCMMaxConstellationRx == 0)
        phy->ext11HEDCMMaxNSSRx = 0;
    if (phy->ext11HEDCMMaxConstellationTx == 0 && phy->ext11HEDCMMaxConstellationRx == 0)
        phy->ext11HEDCMMaxRUSupported = 0;
    // Midamble settings apply when Doppler is supported in at least one direction.
    if (!phy->dot11HEDopplerTxImplemented && !phy->dot11HEDopplerRxImplemented) {
        phy->dot11HEMidambleRxMaxNSTS = 0;
        phy->ext11HEMidambleWith2xAnd1xHELTFOptionImplemented = 0;
    }
    // Sets the counts that the decoder raised to at least 1 back to 0 for a peer that is no
    // beamformee.
    if (!bf->dot11HESUBeamformeeOptionImplemented) {
        bf->dot11HEBeamformeeSTSSupportLessThanOrEqualTo80 = 0;
        bf->dot11HEBeamformeeSTSSupportGreaterThan80 = 0;
        bf->ext11HEMaxNCInCompressedBFOrCQIReport = 0;
        phy->dot11HENDPwith4xHELTFand3point2GIImplemented = 0;
    }
    if (!bf->dot11HESUBeamformerOptionImplemented) {
        bf->dot11HENumberSoundingDimensionsLessThanOrEqualTo80 = 0;
        bf->dot11HENumberSoundingDimensionsGreaterThan80 = 0;
    }
    // A map of zeros would not mean "absent", since 0 is a valid code for a stream; 3 in all eight
    // places marks the width as unsupported.
    if (!(phy->dot11HECurrentChannelWidthSet & WIDTH_160)) {
        fill_map(he->ext11HERxHEMCSMap160);
        fill_map(he->ext11HETxHEMCSMap160);
    }
    if (!(phy->dot11HECurrentChannelWidthSet & WIDTH_80P80)) {
        fill_map(he->ext11HERxHEMCSMap80Plus80);
        fill_map(he->ext11HETxHEMCSMap80Plus80);
    }
}

namespace
{

// The four tables and the PPE rows of one record.
struct he_tables {
    struct dot11StationConfig sc;
    struct dot11HEStationConfig he;
    struct dot11PhyHE phy;
    struct dot11HETransmitBeamformingConfig bf;
    struct dot11PPEThresholdsMappingsTable rows[DOT11_MIB_PPE_ROWS];
    size_t count;
};

void he_tables_fill(he_tables &t, const struct dot11_lmac_mib *lmac,
                    const struct dot11_lsta_mib *lsta)
{
    // Nothing undefined may stay in the tables, since they are later encoded or handed back to the
    // record as a whole. Callers here pass one record and null for the other.
    memset(&t, 0, sizeof t);
    dot11_mib_get_station_config(&t.sc, nullptr, nullptr, lmac, nullptr, nullptr, lsta, nullptr,
                                 nullptr);
    dot11_mib_get_he_station_config(&t.he, lmac, lsta);
    dot11_mib_get_phy_he(&t.phy, lmac, lsta);
    dot11_mib_get_he_txbf_config(&t.bf, lmac, lsta);
    t.count = dot11_mib_get_ppe_thresholds(t.rows, DOT11_MIB_PPE_ROWS, lmac, lsta);
}

int he_write(const he_tables &t, uint8_t *out, size_t len)
{
    // A record without HE gives no element: 0 is returned and `out` stays untouched.
    if (!t.sc.dot11HEOptionImplemented)
        return 0;
    return dot11_ie_encode_he_cap(&t.sc, &t.he, &t.phy, &t.bf, t.rows, t.count, out, len);
}

} // namespace

int dot11_ie_write_he_cap(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    he_tables t;
    he_tables_fill(t, lmac, nullptr);
    return he_write(t, out, len);
}

int dot11_ie_write_he_cap_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len)
{
    he_tables t;
    he_tables_fill(t, nullptr, lsta);
    return he_write(t, out, len);
}

int dot11_ie_parse_he_cap_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta)
{
    he_tables t;
    // Starts from the record's present values, because the tables are stored back whole and the
    // decoder does not set every attribute.
    he_tables_fill(t, nullptr, lsta);
    // Works on the local copy, so a malformed element leaves the lsta record unchanged. The rows
    // are filled from the front again and `t.count` is no longer used.
    int rows = dot11_ie_decode_he_cap(ie, &t.sc, &t.he, &t.phy, &t.bf, t.rows);
    if (rows < 0)
        return -1;
    t.sc.dot11HEOptionImplemented = 1;
    // Must come after decoding and before storing, since the decoder ignores the conditions
    // between fields.
    dot11_he_normalize(&t.he, &t.phy, &t.bf);
    dot11_mib_set_lsta(lsta, nullptr, &t.sc, nullptr, nullptr, &t.he, nullptr, &t.bf, nullptr,
                       nullptr, nullptr, nullptr, nullptr, &t.phy, nullptr, nullptr, nullptr,
                       nullptr, nullptr, t.rows, (size_t)rows);
    // Also reached when the element announces thresholds but its RU mask is empty, which yields no
    // rows.
    if (rows == 0) {
        // An element without PPE thresholds: none of an earlier association stays.
        memset(lsta->ppeThresholds, 0, sizeof lsta->ppeThresholds);
        set_bits(lsta->hePpeOptions, 4, 6, 0);
    }
    return 0;
}
