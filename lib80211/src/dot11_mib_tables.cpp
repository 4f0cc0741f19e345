// The MIB table getters, their inverse for station records, and the counter
// arithmetic.
#include "lib80211/dot11_mib_tables.h"

#include <cstring>

namespace
{

// Field of `n` bits at bit `lo` of a flag word.
constexpr uint32_t bits(uint32_t word, unsigned lo, unsigned n = 1)
{
    // The shift brings the field down to bit 0 and the mask removes what lies above it, so
    // bits(0x00c00000, 22, 2) gives 3. The mask comes from shifting 1u by n, so n has to stay
    // below 32; the widest field read in this file is 10 bits.
    return (word >> lo) & ((1u << n) - 1);
}

// Replaces the n-bit field at bit lo and leaves the other bits of the word as they were. The
// _to_lsta functions depend on that, because one flag word of the station record carries fields of
// several tables and each function may touch just its own. W is deduced from the word, and the
// result is cast back to it.
template <typename W> void put(W &word, unsigned lo, unsigned n, uint32_t value)
{
    // The same width rule as in bits applies here: n below 32, or the shift that builds the mask
    // is undefined.
    uint32_t mask = ((1u << n) - 1) << lo;
    // The value is masked after the shift, so one too wide for its field is cut and cannot spill
    // into a neighbour. For put(s, 22, 2, 5) the shifted value is 0x01400000, the mask 0x00c00000
    // leaves 0x00400000, and the field reads back as 1.
    word = W((word & ~mask) | ((value << lo) & mask));
}

// One-bit form, chosen by the compiler when three arguments are given instead of four. Just bit 0
// of the value reaches the word, so a flag has to arrive as 0 or 1; a 2 would be stored as 0.
template <typename W> void put(W &word, unsigned lo, uint32_t value)
{
    put(word, lo, 1, value);
}

// Suite selectors are compared as whole 32-bit numbers with the first byte of the selector lowest.
// 0x02ac0f00 is the byte sequence 00 0f ac 02, that is OUI 00-0F-AC followed by suite type 2.
constexpr uint32_t SUITE_TKIP = 0x02ac0f00;
constexpr uint32_t SUITE_CCMP = 0x04ac0f00;
// The WPA variants differ from the two above in the OUI, 00-50-F2, and keep the same suite types,
// 2 for TKIP and 4 for CCMP. dot11_cipher_key_size has to test both spellings of each cipher.
constexpr uint32_t SUITE_WPA_TKIP = 0x02f25000;
constexpr uint32_t SUITE_WPA_CCMP = 0x04f25000;

// Copies the five reason and status codes from a record that names them as the table does; the
// template lets the lmac, hmac, auth, lsta, hsta and rsna records share it. It copies zeros too,
// so when several records are given, the last call decides the codes even if an earlier record
// held a nonzero one.
template <typename T> void codes_from(dot11StationConfig *t, const T *r)
{
    t->dot11DisassociateReason = r->dot11DisassociateReason;
    t->dot11DeauthenticateReason = r->dot11DeauthenticateReason;
    t->dot11AuthenticateFailStatus = r->dot11AuthenticateFailStatus;
    t->dot11AssociateFailStatus = r->dot11AssociateFailStatus;
    t->dot11ReassociateFailStatus = r->dot11ReassociateFailStatus;
}

// ---- the station record's part of each table, and its inverse ----
//
// Each pair reads and writes exactly the same fields, so that a station
// record survives a round trip through the tables.

void sc_from_lsta(dot11StationConfig *t, const dot11_lsta_mib *l)
{
    // Writes just the fields that a station record can supply and leaves the rest of the table
    // alone. dot11_mib_get_station_config relies on this: values that came from the lmac or auth
    // record, such as the country string or the RSNA flags, survive this call.
    memcpy(t->dot11StationID, l->dot11StationID, 6);
    // The size is taken from the table's array, so the whole buffer is copied whatever the length
    // is. ssidLength has to travel with it, because an SSID may contain zero bytes and its end
    // cannot be found by looking for one.
    memcpy(t->dot11DesiredSSID, l->dot11DesiredSSID, sizeof t->dot11DesiredSSID);
    t->ssidLength = l->ssidLength;
    t->dot11AssociateID = l->dot11AssociateID;
    t->dot11AuthenticationResponseTimeout = l->dot11AuthenticationResponseTimeout;
    t->dot11AssociationResponseTimeout = l->dot11AssociationResponseTimeout;
    t->dot11ListenInterval = l->dot11ListenInterval;
    t->dot11BssMaxIdlePeriod = l->dot11BssMaxIdlePeriod;
    codes_from(t, l);
    memcpy(t->dot11OperationalRateSet, l->dot11OperationalRateSet, 12);
    t->rateCount = l->rateCount;
    // The flags of this table are spread over three words that it shares with other tables. In
    // staOptions the gaps belong elsewhere: bit 1 to the privacy table, 11 and 12 to HR/DSSS, 13
    // and 16 to ERP, and 19 to 30 to the HT and operation tables.
    uint32_t s = l->staOptions, q = l->vhtQosOptions, h = l->heMacOptions;
    t->dot11HiddenSSIDActivated = bits(s, 0);
    t->dot11BSSMembershipHT = bits(s, 2);
    t->ext11BSSMembershipVHT = bits(s, 3);
    t->dot11HROptionImplemented = bits(s, 4);
    t->dot11OFDMOptionImplemented = bits(s, 5);
    t->dot11ERPOptionImplemented = bits(s, 6);
    t->dot11HighThroughputOptionImplemented = bits(s, 7);
    t->dot11VHTOptionImplemented = bits(s, 8);
    t->dot11QosOptionImplemented = bits(s, 9);
    t->dot11WMMOptionImplemented = bits(s, 10);
    t->dot11APSDOptionImplemented = bits(s, 14);
    t->dot11UAPSDOptionImplemented = bits(s, 15);
    t->dot11DelayedBlockAckOptionImplemented = bits(s, 17);
    t->dot11ImmediateBlockAckOptionImplemented = bits(s, 18);
    // Bits 19 to 22 and 30 of vhtQosOptions are the station configuration's. The bits between
    // them, 23 to 29, belong to apsd_from_lsta, which is why this group jumps from 22 to 30.
    t->dot11SpectrumManagementImplemented = bits(q, 19);
    t->dot11SpectrumManagementRequired = bits(q, 20);
    t->dot11RadioMeasurementImplemented = bits(q, 21);
    t->dot11RadioMeasurementActivated = bits(q, 22);
    t->dot11QAckOptionImplemented = bits(q, 30);
    // Bits 0 and 1 of heMacOptions are read here and not in he_from_lsta, which starts at bit 2.
    // The HE flag itself has to be in the station configuration, since dot11_mib_applicable
    // decides from it whether the HE tables apply.
    t->dot11HEOptionImplemented = bits(h, 0);
    t->ext11QTPOptionImplemented = bits(h, 1);
}

// Folds the station configuration back into the record, field by field at the positions
// sc_from_lsta reads. Table fields with no place in the record, such as the beacon period or the
// country string, are not carried. A position changed here has to be changed in sc_from_lsta as
// well.
void sc_to_lsta(dot11_lsta_mib *l, const dot11StationConfig *t)
{
    memcpy(l->dot11StationID, t->dot11StationID, 6);
    memcpy(l->dot11DesiredSSID, t->dot11DesiredSSID, sizeof l->dot11DesiredSSID);
    l->ssidLength = t->ssidLength;
    l->dot11AssociateID = t->dot11AssociateID;
    l->dot11AuthenticationResponseTimeout = t->dot11AuthenticationResponseTimeout;
    l->dot11AssociationResponseTimeout = t->dot11AssociationResponseTimeout;
    l->dot11ListenInterval = t->dot11ListenInterval;
    l->dot11BssMaxIdlePeriod = t->dot11BssMaxIdlePeriod;
    // The five codes are written out by hand because codes_from runs in the other direction, from
    // a record into the table. A code added to that template needs a matching line here to survive
    // the round trip.
    l->dot11DisassociateReason = t->dot11DisassociateReason;
    l->dot11DeauthenticateReason = t->dot11DeauthenticateReason;
    l->dot11AuthenticateFailStatus = t->dot11AuthenticateFailStatus;
    l->dot11AssociateFailStatus = t->dot11AssociateFailStatus;
    l->dot11ReassociateFailStatus = t->dot11ReassociateFailStatus;
    memcpy(l->dot11OperationalRateSet, t->dot11OperationalRateSet, 12);
    l->rateCount = t->rateCount;
    // References, not copies as in sc_from_lsta: put has to change the record's own words. With
    // plain uint32_t variables the flags would be set in locals and lost on return.
    uint32_t &s = l->staOptions, &q = l->vhtQosOptions, &h = l->heMacOptions;
    put(s, 0, t->dot11HiddenSSIDActivated);
    put(s, 2, t->dot11BSSMembershipHT);
    put(s, 3, t->ext11BSSMembershipVHT);
    put(s, 4, t->dot11HROptionImplemented);
    put(s, 5, t->dot11OFDMOptionImplemented);
    put(s, 6, t->dot11ERPOptionImplemented);
    put(s, 7, t->dot11HighThroughputOptionImplemented);
    put(s, 8, t->dot11VHTOptionImplemented);
    put(s, 9, t->dot11QosOptionImplemented);
    put(s, 10, t->dot11WMMOptionImplemented);
    put(s, 14, t->dot11APSDOptionImplemented);
    put(s, 15, t->dot11UAPSDOptionImplemented);
    put(s, 17, t->dot11DelayedBlockAckOptionImplemented);
    put(s, 18, t->dot11ImmediateBlockAckOptionImplemented);
    // Bit 20, which sc_from_lsta reads next to this one, is not written, so the record keeps
    // whatever value it had there before the call.
    put(q, 19, t->dot11SpectrumManagementImplemented);
    // dot11SpectrumManagementRequired is a BSS policy, never the station's.
    put(q, 21, t->dot11RadioMeasurementImplemented);
    put(q, 22, t->dot11RadioMeasurementActivated);
    put(q, 30, t->dot11QAckOptionImplemented);
    put(h, 0, t->dot11HEOptionImplemented);
    put(h, 1, t->ext11QTPOptionImplemented);
}

// Two flags of the operation table that sit at the upper ends of words otherwise used by other
// tables. dot11FortyMHzIntolerant has no other source in dot11_mib_get_operation; without a
// station record it keeps the value the table had.
void op_from_lsta(dot11Operation *t, const dot11_lsta_mib *l)
{
    t->dot11DSSSCCKModeIn40MHz = bits(l->staOptions, 30);
    t->dot11FortyMHzIntolerant = bits(l->vhtQosOptions, 31);
}

// Sets the two bits op_from_lsta reads. The remaining operation fields, such as thresholds and
// retry limits, come from other records and are ignored here.
void op_to_lsta(dot11_lsta_mib *l, const dot11Operation *t)
{
    put(l->staOptions, 30, t->dot11DSSSCCKModeIn40MHz);
    put(l->vhtQosOptions, 31, t->dot11FortyMHzIntolerant);
}

// Reads the HT station fields from bits 21 to 29 of staOptions and 0 to 5 of htVhtOptions. The SPP
// A-MSDU flags, the STBC control frame flag and dot11FortyMHzOptionImplemented have no place in a
// station record, so dot11_mib_get_ht_station_config keeps what other records gave for them.
void ht_from_lsta(dot11HTStationConfig *t, const dot11_lsta_mib *l)
{
    memcpy(t->dot11HTOperationalMCSSet, l->dot11HTOperationalMCSSet, 76);
    uint32_t s = l->staOptions, h = l->htVhtOptions;
    t->dot11MaxAMSDULength = bits(s, 21);
    // Multi-bit fields follow one another without gaps: this one takes bits 22 and 23, so the next
    // starts at 24 and, being three bits wide, ends at 26. Widening one field means moving those
    // after it, here and in ht_to_lsta.
    t->dot11MaxRxAMPDUFactor = bits(s, 22, 2);
    t->dot11MinimumMPDUStartSpacing = bits(s, 24, 3);
    t->dot11PCOOptionImplemented = bits(s, 27);
    t->dot11TransitionTime = bits(s, 28, 2);
    t->dot11MCSFeedbackOptionImplemented = bits(h, 0, 2);
    t->dot11HTControlFieldSupported = bits(h, 2);
    t->dot11RDResponderOptionImplemented = bits(h, 3);
    t->dot11NDelayedBlockAckOptionImplemented = bits(h, 4);
    t->dot11LsigTxopProtectionOptionImplemented = bits(h, 5);
}

// Inverse of ht_from_lsta, with the same positions and widths. Values above a field's range lose
// their upper bits: dot11MaxRxAMPDUFactor keeps 0 to 3 and dot11MinimumMPDUStartSpacing 0 to 7.
void ht_to_lsta(dot11_lsta_mib *l, const dot11HTStationConfig *t)
{
    memcpy(l->dot11HTOperationalMCSSet, t->dot11HTOperationalMCSSet, 76);
    uint32_t &s = l->staOptions, &h = l->htVhtOptions;
    put(s, 21, t->dot11MaxAMSDULength);
    put(s, 22, 2, t->dot11MaxRxAMPDUFactor);
    put(s, 24, 3, t->dot11MinimumMPDUStartSpacing);
    put(s, 27, t->dot11PCOOptionImplemented);
    put(s, 28, 2, t->dot11TransitionTime);
    put(h, 0, 2, t->dot11MCSFeedbackOptionImplemented);
    put(h, 2, t->dot11HTControlFieldSupported);
    put(h, 3, t->dot11RDResponderOptionImplemented);
    put(h, 4, t->dot11NDelayedBlockAckOptionImplemented);
    put(h, 5, t->dot11LsigTxopProtectionOptionImplemented);
}

// The VHT station fields take bits 21 to 27 of htVhtOptions, between the HT PHY fields below and
// the VHT PHY fields from bit 28 up. dot11VHTOBSSScanCount is not in the station record and is
// left untouched.
void vht_from_lsta(dot11VHTStationConfig *t, const dot11_lsta_mib *l)
{
    uint32_t h = l->htVhtOptions;
    t->dot11MaxMPDULength = bits(h, 21, 2);
    t->dot11VHTMaxRxAMPDUFactor = bits(h, 23, 3);
    t->dot11VHTControlFieldOptionImplemented = bits(h, 26);
    t->dot11VHTTXOPPowerSaveOptionImplemented = bits(h, 27);
    memcpy(t->dot11VHTRxVHTMCSMap, l->dot11VHTRxVHTMCSMap, 8);
    t->dot11VHTRxHighestDataRateSupported = l->dot11VHTRxHighestDataRateSupported;
    memcpy(t->dot11VHTTxVHTMCSMap, l->dot11VHTTxVHTMCSMap, 8);
    t->dot11VHTTxHighestDataRateSupported = l->dot11VHTTxHighestDataRateSupported;
}

// Inverse of vht_from_lsta. It shares htVhtOptions with ht_to_lsta, phy_ht_to_lsta and
// phy_vht_to_lsta; each writes a separate range of bits, so they can run in any order.
void vht_to_lsta(dot11_lsta_mib *l, const dot11VHTStationConfig *t)
{
    uint32_t &h = l->htVhtOptions;
    put(h, 21, 2, t->dot11MaxMPDULength);
    put(h, 23, 3, t->dot11VHTMaxRxAMPDUFactor);
    put(h, 26, t->dot11VHTControlFieldOptionImplemented);
    put(h, 27, t->dot11VHTTXOPPowerSaveOptionImplemented);
    memcpy(l->dot11VHTRxVHTMCSMap, t->dot11VHTRxVHTMCSMap, 8);
    l->dot11VHTRxHighestDataRateSupported = t->dot11VHTRxHighestDataRateSupported;
    memcpy(l->dot11VHTTxVHTMCSMap, t->dot11VHTTxVHTMCSMap, 8);
    l->dot11VHTTxHighestDataRateSupported = t->dot11VHTTxHighestDataRateSupported;
}

// Reads bits 7 to 18 of vhtQosOptions: four single flags, then two four-bit counts at 11 and 15,
// which can therefore hold 0 to 15.
void vht_txbf_from_lsta(dot11VHTTransmitBeamformingConfig *t, const dot11_lsta_mib *l)
{
    uint32_t q = l->vhtQosOptions;
    t->dot11VHTSUBeamformeeOptionImplemented = bits(q, 7);
    t->dot11VHTSUBeamformerOptionImplemented = bits(q, 8);
    t->dot11VHTMUBeamformeeOptionImplemented = bits(q, 9);
    t->dot11VHTMUBeamformerOptionImplemented = bits(q, 10);
    t->dot11VHTNumberSoundingDimensions = bits(q, 11, 4);
    t->dot11VHTBeamformeeNTxSupport = bits(q, 15, 4);
}

// Inverse of vht_txbf_from_lsta. Bits 0 to 6 below this range belong to the VHT PHY table and bits
// 19 and up to the station configuration, APSD and operation tables, and put leaves them standing.
void vht_txbf_to_lsta(dot11_lsta_mib *l, const dot11VHTTransmitBeamformingConfig *t)
{
    uint32_t &q = l->vhtQosOptions;
    put(q, 7, t->dot11VHTSUBeamformeeOptionImplemented);
    put(q, 8, t->dot11VHTSUBeamformerOptionImplemented);
    put(q, 9, t->dot11VHTMUBeamformeeOptionImplemented);
    put(q, 10, t->dot11VHTMUBeamformerOptionImplemented);
    put(q, 11, 4, t->dot11VHTNumberSoundingDimensions);
    put(q, 15, 4, t->dot11VHTBeamformeeNTxSupport);
}

// HE parameters and MCS maps sit in the same place relative to each other in
// both records and in the table.
template <typename R> void he_params_from(dot11HEStationConfig *t, const R *r)
{
    // The six maps alternate receive and transmit: indexes 0 and 1 are for widths up to 80, 2 and
    // 3 for 160, 4 and 5 for 80 plus 80. he_to_lsta repeats this order by hand, so a change here
    // has to be made there too.
    memcpy(t->ext11HERxHEMCSMapLessThanOrEqualTo80, r->heMCSMaps[0], 8);
    memcpy(t->ext11HETxHEMCSMapLessThanOrEqualTo80, r->heMCSMaps[1], 8);
    memcpy(t->ext11HERxHEMCSMap160, r->heMCSMaps[2], 8);
    memcpy(t->ext11HETxHEMCSMap160, r->heMCSMaps[3], 8);
    memcpy(t->ext11HERxHEMCSMap80Plus80, r->heMCSMaps[4], 8);
    memcpy(t->ext11HETxHEMCSMap80Plus80, r->heMCSMaps[5], 8);
    // The parameter blocks are moved as raw bytes, with sizes given as numbers rather than sizeof.
    // Resizing one of these arrays means changing the number here and in he_to_lsta.
    memcpy(t->heParams, r->heParams, 16);
    t->heParamWord = r->heParamWord;
    memcpy(t->heSignedParams, r->heSignedParams, 4);
    memcpy(t->heUnsignedParams, r->heUnsignedParams, 2);
}

// Unpacks heMacOptions from bit 2 upward and the low 17 bits of heMacPhyOptions, then lets
// he_params_from fetch the maps and parameters. Bits 17 to 31 of heMacPhyOptions belong to
// phy_he_from_lsta. Fields the station record lacks, such as dot11TXOPDurationRTSThreshold or
// ext11TWTRequired, are not touched.
void he_from_lsta(dot11HEStationConfig *t, const dot11_lsta_mib *l)
{
    uint32_t m = l->heMacOptions, p = l->heMacPhyOptions;
    t->dot11TRSOptionImplemented = bits(m, 2);
    t->dot11OFDMARandomAccessOptionImplemented = bits(m, 3);
    t->dot11HEControlFieldOptionImplemented = bits(m, 4);
    t->dot11OMIOptionImplemented = bits(m, 5);
    t->dot11HEMCSFeedbackOptionImplemented = bits(m, 6, 2);
    t->dot11HEDynamicFragmentationLevel = bits(m, 8, 2);
    t->dot11AMPDUwithMultipleTIDOptionImplemented = bits(m, 10);
    t->ext11AMPDUWithMultipleTIDRxSupported = bits(m, 11, 3);
    t->ext11AMPDUWithMultipleTIDTxSupported = bits(m, 14, 3);
    t->dot11PPEThresholdsRequired = bits(m, 17);
    t->dot11AMSDUFragmentationOptionImplemented = bits(m, 18);
    t->dot11HEBSRControlImplemented = bits(m, 19);
    t->dot11HEBQRControlImplemented = bits(m, 20);
    t->dot11HESubchannelSelectiveTransmissionImplemented = bits(m, 21);
    t->dot11SRResponderOptionImplemented = bits(m, 22);
    t->dot11HTVHTTriggerOptionImplemented = bits(m, 23);
    t->dot11HEDynamicSMPowerSaveOptionImplemented = bits(m, 24);
    t->dot11AckEnabledAMPDUOptionImplemented = bits(m, 25);
    t->dot11TWTOptionImplemented = bits(m, 26);
    t->ext11TWTRequesterOptionActivated = bits(m, 27);
    t->ext11TWTResponderOptionActivated = bits(m, 28);
    t->ext11HEMaxFragmentedMSDUExponent = bits(m, 29, 3);
    // The field list runs on into the second word here: ext11HEMaxFragmentedMSDUExponent above
    // takes bits 29 to 31 of heMacOptions, which fills that word.
    t->ext11HEMinFragmentSize = bits(p, 0, 2);
    t->ext11MinTrigProcTime = bits(p, 2, 2);
    t->ext11AllAckOptionImplemented = bits(p, 4);
    t->ext11BroadcastTWTOptionImplemented = bits(p, 5);
    t->ext1132BABitmapOptionImplemented = bits(p, 6);
    t->ext11MUCascadingOptionImplemented = bits(p, 7);
    t->ext11MaxAMPDULengthExponentExtension = bits(p, 8, 2);
    t->ext11FlexibleTWTScheduleOptionImplemented = bits(p, 10);
    t->ext11RxControlToMBSSOptionImplemented = bits(p, 11);
    t->ext11BSRPBQRPInAMPDUOptionImplemented = bits(p, 12);
    t->ext11NDPFeedbackReportOptionImplemented = bits(p, 13);
    t->ext11OpportunisticPowerSaveOptionImplemented = bits(p, 14);
    t->ext11AMSDUInAMPDUNoBAOptionImplemented = bits(p, 15);
    t->ext11UL2X996ToneRUOptionImplemented = bits(p, 16);
    he_params_from(t, l);
}

// Inverse of he_from_lsta. Both words are shared, heMacOptions with sc_to_lsta in bits 0 and 1 and
// heMacPhyOptions with phy_he_to_lsta from bit 17 up, so the fields go in one at a time through
// put instead of the words being built from zero.
void he_to_lsta(dot11_lsta_mib *l, const dot11HEStationConfig *t)
{
    uint32_t &m = l->heMacOptions, &p = l->heMacPhyOptions;
    put(m, 2, t->dot11TRSOptionImplemented);
    put(m, 3, t->dot11OFDMARandomAccessOptionImplemented);
    put(m, 4, t->dot11HEControlFieldOptionImplemented);
    put(m, 5, t->dot11OMIOptionImplemented);
    put(m, 6, 2, t->dot11HEMCSFeedbackOptionImplemented);
    put(m, 8, 2, t->dot11HEDynamicFragmentationLevel);
    put(m, 10, t->dot11AMPDUwithMultipleTIDOptionImplemented);
    put(m, 11, 3, t->ext11AMPDUWithMultipleTIDRxSupported);
    put(m, 14, 3, t->ext11AMPDUWithMultipleTIDTxSupported);
    put(m, 17, t->dot11PPEThresholdsRequired);
    put(m, 18, t->dot11AMSDUFragmentationOptionImplemented);
    put(m, 19, t->dot11HEBSRControlImplemented);
    put(m, 20, t->dot11HEBQRControlImplemented);
    put(m, 21, t->dot11HESubchannelSelectiveTransmissionImplemented);
    put(m, 22, t->dot11SRResponderOptionImplemented);
    put(m, 23, t->dot11HTVHTTriggerOptionImplemented);
    put(m, 24, t->dot11HEDynamicSMPowerSaveOptionImplemented);
    put(m, 25, t->dot11AckEnabledAMPDUOptionImplemented);
    put(m, 26, t->dot11TWTOptionImplemented);
    put(m, 27, t->ext11TWTRequesterOptionActivated);
    put(m, 28, t->ext11TWTResponderOptionActivated);
    put(m, 29, 3, t->ext11HEMaxFragmentedMSDUExponent);
    put(p, 0, 2, t->ext11HEMinFragmentSize);
    put(p, 2, 2, t->ext11MinTrigProcTime);
    put(p, 4, t->ext11AllAckOptionImplemented);
    put(p, 5, t->ext11BroadcastTWTOptionImplemented);
    put(p, 6, t->ext1132BABitmapOptionImplemented);
    put(p, 7, t->ext11MUCascadingOptionImplemented);
    put(p, 8, 2, t->ext11MaxAMPDULengthExponentExtension);
    put(p, 10, t->ext11FlexibleTWTScheduleOptionImplemented);
    put(p, 11, t->ext11RxControlToMBSSOptionImplemented);
    put(p, 12, t->ext11BSRPBQRPInAMPDUOptionImplemented);
    put(p, 13, t->ext11NDPFeedbackReportOptionImplemented);
    put(p, 14, t->ext11OpportunisticPowerSaveOptionImplemented);
    put(p, 15, t->ext11AMSDUInAMPDUNoBAOptionImplemented);
    put(p, 16, t->ext11UL2X996ToneRUOptionImplemented);
    // he_params_from cannot be used for this direction, so its copies are mirrored here in the
    // same order and with the same sizes. Swapping two indexes would exchange receive and transmit
    // maps after a round trip.
    memcpy(l->heMCSMaps[0], t->ext11HERxHEMCSMapLessThanOrEqualTo80, 8);
    memcpy(l->heMCSMaps[1], t->ext11HETxHEMCSMapLessThanOrEqualTo80, 8);
    memcpy(l->heMCSMaps[2], t->ext11HERxHEMCSMap160, 8);
    memcpy(l->heMCSMaps[3], t->ext11HETxHEMCSMap160, 8);
    memcpy(l->heMCSMaps[4], t->ext11HERxHEMCSMap80Plus80, 8);
    memcpy(l->heMCSMaps[5], t->ext11HETxHEMCSMap80Plus80, 8);
    memcpy(l->heParams, t->heParams, 16);
    l->heParamWord = t->heParamWord;
    memcpy(l->heSignedParams, t->heSignedParams, 4);
    memcpy(l->heUnsignedParams, t->heUnsignedParams, 2);
}

// Reads bits 6 to 31 of heBeamformingOptions; bits 0 to 5 hold HE PHY fields.
// dot11HEMUBeamformerOptionImplemented has no bit in the station record, so the value from the
// lmac record, if one was given, stays in the table.
void he_txbf_from_lsta(dot11HETransmitBeamformingConfig *t, const dot11_lsta_mib *l)
{
    uint32_t b = l->heBeamformingOptions;
    t->dot11HESUBeamformerOptionImplemented = bits(b, 6);
    t->dot11HESUBeamformeeOptionImplemented = bits(b, 7);
    t->dot11HEBeamformeeSTSSupportLessThanOrEqualTo80 = bits(b, 8, 4);
    t->dot11HEBeamformeeSTSSupportGreaterThan80 = bits(b, 12, 4);
    t->dot11HENumberSoundingDimensionsLessThanOrEqualTo80 = bits(b, 16, 4);
    t->dot11HENumberSoundingDimensionsGreaterThan80 = bits(b, 20, 4);
    t->dot11HENG16SUFeedbackSupport = bits(b, 24);
    t->dot11HENG16MUFeedbackSupport = bits(b, 25);
    t->dot11HECodebookSizePhi4Psi2SUFeedbackSupport = bits(b, 26);
    t->dot11HECodebookSizePhi7Psi5MUFeedbackSupport = bits(b, 27);
    t->dot11HETriggeredSUBeamformingFeedbackImplemented = bits(b, 28);
    t->dot11HETriggeredMUBeamformingFeedbackImplemented = bits(b, 29);
    t->dot11HETriggeredCQIFeedbackSupportImplemented = bits(b, 30);
    t->ext11HENonTriggeredCQIFeedbackSupportImplemented = bits(b, 31);
    // This field does not fit in heBeamformingOptions, whose last bit is taken just above, and so
    // lives in the low four bits of hePpeOptions. The six bits after it hold the number of PPE
    // threshold rows.
    t->ext11HEMaxNCInCompressedBFOrCQIReport = bits(l->hePpeOptions, 0, 4);
}

// Inverse of he_txbf_from_lsta.
void he_txbf_to_lsta(dot11_lsta_mib *l, const dot11HETransmitBeamformingConfig *t)
{
    uint32_t &b = l->heBeamformingOptions;
    put(b, 6, t->dot11HESUBeamformerOptionImplemented);
    put(b, 7, t->dot11HESUBeamformeeOptionImplemented);
    put(b, 8, 4, t->dot11HEBeamformeeSTSSupportLessThanOrEqualTo80);
    put(b, 12, 4, t->dot11HEBeamformeeSTSSupportGreaterThan80);
    put(b, 16, 4, t->dot11HENumberSoundingDimensionsLessThanOrEqualTo80);
    put(b, 20, 4, t->dot11HENumberSoundingDimensionsGreaterThan80);
    put(b, 24, t->dot11HENG16SUFeedbackSupport);
    put(b, 25, t->dot11HENG16MUFeedbackSupport);
    put(b, 26, t->dot11HECodebookSizePhi4Psi2SUFeedbackSupport);
    put(b, 27, t->dot11HECodebookSizePhi7Psi5MUFeedbackSupport);
    put(b, 28, t->dot11HETriggeredSUBeamformingFeedbackImplemented);
    put(b, 29, t->dot11HETriggeredMUBeamformingFeedbackImplemented);
    put(b, 30, t->dot11HETriggeredCQIFeedbackSupportImplemented);
    put(b, 31, t->ext11HENonTriggeredCQIFeedbackSupportImplemented);
    // Replaces just bits 0 to 3 of hePpeOptions. The row count in bits 4 to 9 is set separately by
    // dot11_mib_set_lsta and has to survive this write.
    put(l->hePpeOptions, 0, 4, t->ext11HEMaxNCInCompressedBFOrCQIReport);
}

// The two HR/DSSS flags are stored in staOptions between bits of the station configuration, not in
// a word of their own.
void hrdsss_from_lsta(dot11PhyHRDSSS *t, const dot11_lsta_mib *l)
{
    t->dot11ShortPreambleOptionImplemented = bits(l->staOptions, 11);
    t->dot11PBCCOptionImplemented = bits(l->staOptions, 12);
}

// Inverse of hrdsss_from_lsta, at the same two bits of staOptions.
void hrdsss_to_lsta(dot11_lsta_mib *l, const dot11PhyHRDSSS *t)
{
    put(l->staOptions, 11, t->dot11ShortPreambleOptionImplemented);
    put(l->staOptions, 12, t->dot11PBCCOptionImplemented);
}

// Takes the two Implemented flags. The Activated flags of the same table describe the PHY's
// present state and come from the phy record in dot11_mib_get_phy_erp, so they are left alone
// here.
void erp_from_lsta(dot11PhyERP *t, const dot11_lsta_mib *l)
{
    t->dot11ShortSlotTimeOptionImplemented = bits(l->staOptions, 13);
    t->dot11DSSSOFDMOptionImplemented = bits(l->staOptions, 16);
}

// Inverse of erp_from_lsta. The two bits are not adjacent: 14 and 15 between them are the APSD
// flags that sc_to_lsta writes.
void erp_to_lsta(dot11_lsta_mib *l, const dot11PhyERP *t)
{
    put(l->staOptions, 13, t->dot11ShortSlotTimeOptionImplemented);
    put(l->staOptions, 16, t->dot11DSSSOFDMOptionImplemented);
}

// Fills the Implemented half of the HT PHY table, plus the SM power save mode and the highest data
// rate. The channel numbers and the Activated flags other than that mode are not in a station
// record and keep their values from the phy record.
void phy_ht_from_lsta(dot11PhyHT *t, const dot11_lsta_mib *l)
{
    uint32_t h = l->htVhtOptions;
    t->dot11HighestSupportedDataRate = l->dot11HighestSupportedDataRate;
    t->dot11SMPSModeActivated = bits(l->staOptions, 19, 2);
    t->dot11LDPCCodingOptionImplemented = bits(h, 6);
    t->dot11FortyMHzOperationImplemented = bits(h, 7);
    t->dot11HTGreenfieldOptionImplemented = bits(h, 8);
    t->dot11ShortGIOptionInTwentyImplemented = bits(h, 9);
    t->dot11ShortGIOptionInFortyImplemented = bits(h, 10);
    t->dot11TxSTBCOptionImplemented = bits(h, 11);
    t->dot11RxSTBCOptionImplemented = bits(h, 12);
    // Three bits wide, so a count read from a record is between 0 and 7, as is the one
    // dot11_mib_get_phy_ht takes from the lmac record.
    t->dot11NumberOfSpatialStreamsImplemented = bits(h, 13, 3);
    t->dot11TxMCSSetDefined = bits(h, 16);
    t->dot11TxRxMCSSetNotEqual = bits(h, 17);
    t->dot11TxMaximumNumberSpatialStreamsSupported = bits(h, 18, 2);
    t->dot11TxUnequalModulationSupported = bits(h, 20);
}

// Inverse of phy_ht_from_lsta. It writes bits 6 to 20 of htVhtOptions and bits 19 and 20 of
// staOptions, next to the ranges that ht_to_lsta writes in the same two words.
void phy_ht_to_lsta(dot11_lsta_mib *l, const dot11PhyHT *t)
{
    uint32_t &h = l->htVhtOptions;
    l->dot11HighestSupportedDataRate = t->dot11HighestSupportedDataRate;
    put(l->staOptions, 19, 2, t->dot11SMPSModeActivated);
    put(h, 6, t->dot11LDPCCodingOptionImplemented);
    put(h, 7, t->dot11FortyMHzOperationImplemented);
    put(h, 8, t->dot11HTGreenfieldOptionImplemented);
    put(h, 9, t->dot11ShortGIOptionInTwentyImplemented);
    put(h, 10, t->dot11ShortGIOptionInFortyImplemented);
    put(h, 11, t->dot11TxSTBCOptionImplemented);
    put(h, 12, t->dot11RxSTBCOptionImplemented);
    // The record has room for 7 streams; the table's fourth bit is dropped.
    put(h, 13, 3, t->dot11NumberOfSpatialStreamsImplemented);
    // The field before this one ends at bit 15, so the cut to three bits is what keeps a larger
    // stream count out of this flag: 9 is stored as 1 and bit 16 stays unharmed.
    put(h, 16, t->dot11TxMCSSetDefined);
    put(h, 17, t->dot11TxRxMCSSetNotEqual);
    put(h, 18, 2, t->dot11TxMaximumNumberSpatialStreamsSupported);
    put(h, 20, t->dot11TxUnequalModulationSupported);
}

// The VHT PHY flags cross a word boundary: they take the top four bits of htVhtOptions and go on
// in the low seven bits of vhtQosOptions. The Activated flags and channel centre fields are not
// part of the station record.
void phy_vht_from_lsta(dot11PhyVHT *t, const dot11_lsta_mib *l)
{
    uint32_t h = l->htVhtOptions, q = l->vhtQosOptions;
    t->dot11VHTChannelWidthOptionImplemented = bits(h, 28, 2);
    t->dot11VHTShortGIOptionIn80Implemented = bits(h, 30);
    t->dot11VHTShortGIOptionIn160and80p80Implemented = bits(h, 31);
    t->dot11VHTLDPCCodingOptionImplemented = bits(q, 0);
    t->dot11VHTTxSTBCOptionImplemented = bits(q, 1);
    t->dot11VHTRxSTBCOptionImplemented = bits(q, 2);
    t->dot11VHTLinkAdaptationImplemented = bits(q, 3, 2);
    t->dot11VHTRxAntPatternConsistency = bits(q, 5);
    t->dot11VHTTxAntPatternConsistency = bits(q, 6);
}

// Inverse of phy_vht_from_lsta, over the same boundary between the two words.
void phy_vht_to_lsta(dot11_lsta_mib *l, const dot11PhyVHT *t)
{
    uint32_t &h = l->htVhtOptions, &q = l->vhtQosOptions;
    put(h, 28, 2, t->dot11VHTChannelWidthOptionImplemented);
    put(h, 30, t->dot11VHTShortGIOptionIn80Implemented);
    put(h, 31, t->dot11VHTShortGIOptionIn160and80p80Implemented);
    put(q, 0, t->dot11VHTLDPCCodingOptionImplemented);
    put(q, 1, t->dot11VHTTxSTBCOptionImplemented);
    put(q, 2, t->dot11VHTRxSTBCOptionImplemented);
    put(q, 3, 2, t->dot11VHTLinkAdaptationImplemented);
    put(q, 5, t->dot11VHTRxAntPatternConsistency);
    put(q, 6, t->dot11VHTTxAntPatternConsistency);
}

// The HE PHY fields are packed straight through three words: from bit 17 of heMacPhyOptions,
// through the whole of hePhyOptions, to bit 5 of heBeamformingOptions. The low part of the first
// word is read by he_from_lsta and the upper part of the last by he_txbf_from_lsta.
void phy_he_from_lsta(dot11PhyHE *t, const dot11_lsta_mib *l)
{
    uint32_t p = l->heMacPhyOptions, h = l->hePhyOptions, b = l->heBeamformingOptions;
    // Seven bits, copied as one number; the table receives the set of channel widths in the same
    // packed form in which the record holds it.
    t->dot11HECurrentChannelWidthSet = bits(p, 17, 7);
    t->dot11HEPuncturedPreambleRxImplemented = bits(p, 24, 4);
    t->dot11HEDeviceClass = bits(p, 28);
    t->dot11HELDPCCodingInPayloadImplemented = bits(p, 29);
    t->dot11HESUPPDUwith1xHELTFand0point8GIlmplemented = bits(p, 30);
    t->dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented = bits(p, 31);
    t->dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented = bits(h, 0);
    t->dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented = bits(h, 1);
    t->dot11HEMidambleRxMaxNSTS = bits(h, 2, 2);
    t->dot11HENDPwith4xHELTFand3point2GIImplemented = bits(h, 4);
    t->dot11HESTBCTxLessThanOrEqualTo80Implemented = bits(h, 5);
    t->dot11HESTBCRxLessThanOrEqualTo80Implemented = bits(h, 6);
    t->dot11HESTBCTxGreaterThan80Implemented = bits(h, 7);
    t->dot11HESTBCRxGreaterThan80Implemented = bits(h, 8);
    t->dot11HEDopplerTxImplemented = bits(h, 9);
    t->dot11HEDopplerRxImplemented = bits(h, 10);
    t->ext11HEDCMMaxConstellationTx = bits(h, 11, 2);
    t->ext11HEDCMMaxConstellationRx = bits(h, 13, 2);
    t->ext11HEDCMMaxNSSTx = bits(h, 15);
    t->ext11HEDCMMaxNSSRx = bits(h, 16);
    t->dot11HEFullBWULMUMIMOImplemented = bits(h, 17);
    t->dot11HEPartialBWULMUMIMOImplemented = bits(h, 18);
    t->dot11HEPartialBWDLMUMIMOImplemented = bits(h, 19);
    t->dot11HEPSRbasedSRSupportImplemented = bits(h, 20);
    t->dot11HEPowerBoostFactorImplemented = bits(h, 21);
    t->dot11HEPartialBWERSUPayloadImplemented = bits(h, 22);
    t->dot11HEPuncturedSoundingOptionImplemented = bits(h, 23);
    t->ext11HE20In40MHzIn2GHzOptionImplemented = bits(h, 24);
    t->ext11HE20In160Or80Plus80MHzOptionImplemented = bits(h, 25);
    t->ext11HE80In160Or80Plus80MHzOptionImplemented = bits(h, 26);
    t->ext11HEMidambleWith2xAnd1xHELTFOptionImplemented = bits(h, 27);
    t->ext11HEDCMMaxRUSupported = bits(h, 28, 2);
    t->ext11HELongerThan16HESIGBOFDMSymbolsSupport = bits(h, 30);
    t->ext11HETx1024QAMWithLessThan242RUOptionImplemented = bits(h, 31);
    // hePhyOptions is used up to bit 31 by the line above, so the last five fields come from the
    // third word.
    t->ext11HERx1024QAMWithLessThan242RUOptionImplemented = bits(b, 0);
    t->ext11HERxFullBWSUWithCompressedHESIGBOptionImplemented = bits(b, 1);
    t->ext11HERxFullBWSUWithNonCompressedHESIGBOptionImplemented = bits(b, 2);
    t->ext11HENominalPacketPadding = bits(b, 3, 2);
    t->ext11HEMUWithMoreThanOneRURxMaxNHELTF = bits(b, 5);
}

// Inverse of phy_he_from_lsta, with one exception in hePhyOptions: bit 20 is read there but not
// written here, so the record keeps its earlier value. Every other position has to agree between
// the two functions.
void phy_he_to_lsta(dot11_lsta_mib *l, const dot11PhyHE *t)
{
    uint32_t &p = l->heMacPhyOptions, &h = l->hePhyOptions, &b = l->heBeamformingOptions;
    put(p, 17, 7, t->dot11HECurrentChannelWidthSet);
    put(p, 24, 4, t->dot11HEPuncturedPreambleRxImplemented);
    put(p, 28, t->dot11HEDeviceClass);
    put(p, 29, t->dot11HELDPCCodingInPayloadImplemented);
    put(p, 30, t->dot11HESUPPDUwith1xHELTFand0point8GIlmplemented);
    put(p, 31, t->dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented);
    put(h, 0, t->dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented);
    put(h, 1, t->dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented);
    put(h, 2, 2, t->dot11HEMidambleRxMaxNSTS);
    put(h, 4, t->dot11HENDPwith4xHELTFand3point2GIImplemented);
    put(h, 5, t->dot11HESTBCTxLessThanOrEqualTo80Implemented);
    put(h, 6, t->dot11HESTBCRxLessThanOrEqualTo80Implemented);
    put(h, 7, t->dot11HESTBCTxGreaterThan80Implemented);
    put(h, 8, t->dot11HESTBCRxGreaterThan80Implemented);
    put(h, 9, t->dot11HEDopplerTxImplemented);
    put(h, 10, t->dot11HEDopplerRxImplemented);
    put(h, 11, 2, t->ext11HEDCMMaxConstellationTx);
    put(h, 13, 2, t->ext11HEDCMMaxConstellationRx);
    put(h, 15, t->ext11HEDCMMaxNSSTx);
    put(h, 16, t->ext11HEDCMMaxNSSRx);
    put(h, 17, t->dot11HEFullBWULMUMIMOImplemented);
    put(h, 18, t->dot11HEPartialBWULMUMIMOImplemented);
    put(h, 19, t->dot11HEPartialBWDLMUMIMOImplemented);
    // dot11HEPSRbasedSRSupportImplemented is not folded back.
    put(h, 21, t->dot11HEPowerBoostFactorImplemented);
    put(h, 22, t->dot11HEPartialBWERSUPayloadImplemented);
    put(h, 23, t->dot11HEPuncturedSoundingOptionImplemented);
    put(h, 24, t->ext11HE20In40MHzIn2GHzOptionImplemented);
    put(h, 25, t->ext11HE20In160Or80Plus80MHzOptionImplemented);
    put(h, 26, t->ext11HE80In160Or80Plus80MHzOptionImplemented);
    put(h, 27, t->ext11HEMidambleWith2xAnd1xHELTFOptionImplemented);
    put(h, 28, 2, t->ext11HEDCMMaxRUSupported);
    put(h, 30, t->ext11HELongerThan16HESIGBOFDMSymbolsSupport);
    put(h, 31, t->ext11HETx1024QAMWithLessThan242RUOptionImplemented);
    put(b, 0, t->ext11HERx1024QAMWithLessThan242RUOptionImplemented);
    put(b, 1, t->ext11HERxFullBWSUWithCompressedHESIGBOptionImplemented);
    put(b, 2, t->ext11HERxFullBWSUWithNonCompressedHESIGBOptionImplemented);
    put(b, 3, 2, t->ext11HENominalPacketPadding);
    put(b, 5, t->ext11HEMUWithMoreThanOneRURxMaxNHELTF);
}

// Reads bits 23 to 29 of vhtQosOptions. The access categories stand in the order VO, VI, BK, BE,
// which is not the order of their priority, so a loop over categories could not simply count bits.
void apsd_from_lsta(dot11APSD *t, const dot11_lsta_mib *l)
{
    uint32_t q = l->vhtQosOptions;
    t->dot11APSDVOImplemented = bits(q, 23);
    t->dot11APSDVIImplemented = bits(q, 24);
    t->dot11APSDBKImplemented = bits(q, 25);
    t->dot11APSDBEImplemented = bits(q, 26);
    t->dot11MaxSPLength = bits(q, 27, 2);
    t->dot11MoreDataAckImplemented = bits(q, 29);
}

// Inverse of apsd_from_lsta. dot11MaxSPLength has two bits and so keeps values 0 to 3.
void apsd_to_lsta(dot11_lsta_mib *l, const dot11APSD *t)
{
    uint32_t &q = l->vhtQosOptions;
    put(q, 23, t->dot11APSDVOImplemented);
    put(q, 24, t->dot11APSDVIImplemented);
    put(q, 25, t->dot11APSDBKImplemented);
    put(q, 26, t->dot11APSDBEImplemented);
    put(q, 27, 2, t->dot11MaxSPLength);
    put(q, 29, t->dot11MoreDataAckImplemented);
}

// A station record knows just the two selected ciphers. The configured and requested suites,
// timers and counters of the table come from the auth and rsna records in
// dot11_mib_get_rsna_config.
void rsna_from_lsta(dot11RSNAConfig *t, const dot11_lsta_mib *l)
{
    t->dot11RSNAPairwiseCipherSelected = l->dot11RSNAPairwiseCipherSelected;
    t->dot11RSNAGroupCipherSelected = l->dot11RSNAGroupCipherSelected;
}

// Inverse of rsna_from_lsta; what the rest of the table holds has no place in the station record
// and is not looked at.
void rsna_to_lsta(dot11_lsta_mib *l, const dot11RSNAConfig *t)
{
    l->dot11RSNAPairwiseCipherSelected = t->dot11RSNAPairwiseCipherSelected;
    l->dot11RSNAGroupCipherSelected = t->dot11RSNAGroupCipherSelected;
}

// The station's counts, time stamps, signal and rates.
void counters_from_lsta(dot11Counters *t, const dot11_lsta_mib *l)
{
    // Plain assignment, not a merge, so the values already in the table are replaced. Counts the
    // low MAC does not keep for a station, such as frames, A-MSDUs and duplicates, are not
    // touched. dot11_mib_get_counters aims this at a scratch table and merges afterwards.
    t->dot11ReceivedFragmentCount = l->dot11ReceivedFragmentCount;
    t->dot11TransmittedFragmentCount = l->dot11TransmittedFragmentCount;
    t->dot11GroupTransmittedFrameCount = l->dot11GroupTransmittedFrameCount;
    t->dot11FailedCount = l->dot11FailedCount;
    t->dot11RetryCount = l->dot11RetryCount;
    t->dot11ReceivedFragmentOctets = l->dot11ReceivedFragmentOctets;
    t->dot11TransmittedFragmentOctets = l->dot11TransmittedFragmentOctets;
    t->dot11ReceiveTimeStamp = l->dot11ReceiveTimeStamp;
    t->dot11ReceiveSignalLevel = l->dot11ReceiveSignalLevel;
    t->dot11ReceiveDataRate = l->dot11ReceiveDataRate;
    t->dot11TransmitTimeStamp = l->dot11TransmitTimeStamp;
    t->dot11TransmitDataRate = l->dot11TransmitDataRate;
    t->dot11EstimatedThroughput = l->dot11EstimatedThroughput;
}

// Inverse of counters_from_lsta. When the table was merged from several records, the counts
// written here are the merged ones, which can be larger than those the station record held.
void counters_to_lsta(dot11_lsta_mib *l, const dot11Counters *t)
{
    l->dot11ReceivedFragmentCount = t->dot11ReceivedFragmentCount;
    l->dot11TransmittedFragmentCount = t->dot11TransmittedFragmentCount;
    l->dot11GroupTransmittedFrameCount = t->dot11GroupTransmittedFrameCount;
    l->dot11FailedCount = t->dot11FailedCount;
    l->dot11RetryCount = t->dot11RetryCount;
    l->dot11ReceivedFragmentOctets = t->dot11ReceivedFragmentOctets;
    l->dot11TransmittedFragmentOctets = t->dot11TransmittedFragmentOctets;
    l->dot11ReceiveTimeStamp = t->dot11ReceiveTimeStamp;
    l->dot11ReceiveSignalLevel = t->dot11ReceiveSignalLevel;
    l->dot11ReceiveDataRate = t->dot11ReceiveDataRate;
    l->dot11TransmitTimeStamp = t->dot11TransmitTimeStamp;
    l->dot11TransmitDataRate = t->dot11TransmitDataRate;
    l->dot11EstimatedThroughput = t->dot11EstimatedThroughput;
}

// Later of two time stamps on a wrapping clock; 0 is no time stamp at all, so
// that merging into a zeroed table keeps any stamp.
inline uint32_t later(uint32_t a, uint32_t b)
{
    // With at least one operand zero, the OR returns the other one, or 0 when neither is set.
    if (a == 0 || b == 0)
        return a | b;
    // The difference is taken in unsigned arithmetic and then read as signed, so order survives
    // the wrap: for a = 0xfffffff0 and b = 0x10 the difference is 0xffffffe0, which is -32, and b
    // is later. This holds while the two stamps are less than half the clock's range, 2 to the 31,
    // apart.
    return (int32_t)(a - b) < 0 ? b : a;
}

// Both arguments must have the same type, which rules out an unnoticed mix of signed and unsigned.
// The callers satisfy this by passing the same member of two dot11Counters.
template <typename T> inline T larger(T a, T b)
{
    return a < b ? b : a;
}

// Applies op to every count of dot11Counters, from the station count to the
// QoS discards.
template <typename Op> void each_count(dot11Counters *a, const dot11Counters *b, Op op)
{
    // op gets the field of a by reference and changes it in place; b is just read. The add,
    // subtract and maximum functions all go through this list, so a new count belongs here once,
    // and one left out would silently keep a's value in all three.
    op(a->dot11AssociatedStationCount, b->dot11AssociatedStationCount);
    op(a->dot11ReceivedFragmentCount, b->dot11ReceivedFragmentCount);
    op(a->dot11ReceivedFragmentOctets, b->dot11ReceivedFragmentOctets);
    op(a->dot11ReceivedFrameCount, b->dot11ReceivedFrameCount);
    op(a->dot11ReceivedAMSDUCount, b->dot11ReceivedAMSDUCount);
    op(a->dot11ReceivedOctetsInAMSDUCount, b->dot11ReceivedOctetsInAMSDUCount);
    op(a->dot11TransmittedFragmentCount, b->dot11TransmittedFragmentCount);
    op(a->dot11TransmittedFragmentOctets, b->dot11TransmittedFragmentOctets);
    op(a->dot11TransmittedFrameCount, b->dot11TransmittedFrameCount);
    op(a->dot11GroupTransmittedFrameCount, b->dot11GroupTransmittedFrameCount);
    op(a->dot11FrameDuplicateCount, b->dot11FrameDuplicateCount);
    op(a->dot11TransmittedAMSDUCount, b->dot11TransmittedAMSDUCount);
    op(a->dot11TransmittedOctetsInAMSDUCount, b->dot11TransmittedOctetsInAMSDUCount);
    op(a->dot11FailedCount, b->dot11FailedCount);
    op(a->dot11RetryCount, b->dot11RetryCount);
    op(a->dot11QosDiscardedFragmentCount, b->dot11QosDiscardedFragmentCount);
    // The stamps are not counts: a sum or difference of them would mean nothing, so op is not
    // applied. Whatever op is, a ends with the later stamp, after a subtraction too.
    a->dot11ReceiveTimeStamp = later(a->dot11ReceiveTimeStamp, b->dot11ReceiveTimeStamp);
    a->dot11TransmitTimeStamp = later(a->dot11TransmitTimeStamp, b->dot11TransmitTimeStamp);
}

} // namespace

// Key length in bytes for a cipher suite selector. A TKIP key is 32 bytes, the 16-byte temporal
// key plus two 8-byte MIC keys; a CCMP key is 16.
unsigned dot11_cipher_key_size(uint32_t suite)
{
    if (suite == SUITE_TKIP || suite == SUITE_WPA_TKIP)
        return 32;
    if (suite == SUITE_CCMP || suite == SUITE_WPA_CCMP)
        return 16;
    // Any other selector, including 0 for no suite, gives 0. Callers store that number as it is,
    // so a size of 0 in a table means the cipher is none of the four known here, not that a key is
    // empty.
    return 0;
}

// Merges up to eight sources into one table. Each record that is given overwrites the fields it
// knows, in the order phy, caps, lmac, hmac, auth, lsta, hsta, rsna, so the last one that has a
// field wins. A null record is skipped, and a field that no record supplies keeps its old value;
// the caller has to clear the table first, as dot11_mib_get_all does.
void dot11_mib_get_station_config(dot11StationConfig *t, const dot11_phy_mib *phy,
                                  const dot11_mib_capabilities *caps, const dot11_lmac_mib *lmac,
                                  const dot11_hmac_mib *hmac, const dot11_auth_config *auth,
                                  const dot11_lsta_mib *lsta, const dot11_hsta_mib *hsta,
                                  const dot11_rsna_mib *rsna)
{
    if (phy != nullptr) {
        // The station address is the plainest case of the order: seven of the sources carry it,
        // and with phy, lmac and lsta given, the table ends with the address from lsta.
        memcpy(t->dot11StationID, phy->dot11StationID, 6);
        memcpy(t->dot11CountryString, phy->dot11CountryString, 4);
        t->dot11BeaconPeriod = phy->dot11BeaconPeriod;
        t->dot11DTIMPeriod = phy->dot11DTIMPeriod;
    }
    // caps gives the four spectrum and radio measurement flags and nothing else. The lmac and lsta
    // records carry the same four, so they override it; it matters when neither of those is given.
    // dot11_mib_get_all passes null here.
    if (caps != nullptr) {
        t->dot11SpectrumManagementImplemented = bits(caps->options, 0);
        t->dot11SpectrumManagementRequired = bits(caps->options, 1);
        t->dot11RadioMeasurementImplemented = bits(caps->options, 2);
        t->dot11RadioMeasurementActivated = bits(caps->options, 3);
    }
    if (lmac != nullptr) {
        memcpy(t->dot11StationID, lmac->dot11StationID, 6);
        t->dot11AuthenticationResponseTimeout = lmac->dot11AuthenticationResponseTimeout;
        t->dot11AssociationResponseTimeout = lmac->dot11AssociationResponseTimeout;
        t->dot11MaxTransmitMSDULifetime = lmac->dot11MaxTransmitMSDULifetime;
        t->dot11BssMaxIdlePeriod = lmac->dot11BssMaxIdlePeriod;
        codes_from(t, lmac);
        memcpy(t->dot11CountryString, lmac->dot11CountryString, 4);
        memcpy(t->dot11OperationalRateSet, lmac->dot11OperationalRateSet, 12);
        t->rateCount = lmac->rateCount;
        // The flags lie in four words of the lmac record, at positions unrelated to those in the
        // station record: the HT flag is bit 15 of macOptions here and bit 7 of staOptions there.
        // Whole words therefore cannot be copied between records.
        uint32_t b = lmac->bssOptions, m = lmac->macOptions, v = lmac->vhtHeOptions,
                 d = lmac->domainOptions;
        // Bits 0 and 1 of bssOptions are skipped because they belong to other tables: 20/40
        // coexistence goes to the operation table and RSNA activation to the privacy table.
        t->dot11BSSMembershipHT = bits(b, 2);
        t->ext11BSSMembershipVHT = bits(b, 3);
        t->dot11HROptionImplemented = bits(m, 12);
        t->dot11OFDMOptionImplemented = bits(m, 13);
        t->dot11ERPOptionImplemented = bits(m, 14);
        t->dot11HighThroughputOptionImplemented = bits(m, 15);
        t->dot11VHTOptionImplemented = bits(m, 16);
        t->dot11QosOptionImplemented = bits(m, 17);
        t->dot11WMMOptionImplemented = bits(m, 18);
        t->dot11DelayedBlockAckOptionImplemented = bits(m, 19);
        t->dot11ImmediateBlockAckOptionImplemented = bits(m, 20);
        t->dot11APSDOptionImplemented = bits(m, 21);
        t->dot11UAPSDOptionImplemented = bits(m, 22);
        t->dot11QAckOptionImplemented = bits(m, 23);
        t->dot11HEOptionImplemented = bits(v, 13);
        t->ext11VHTOperationInformationPresent = bits(v, 14);
        t->ext11QTPOptionImplemented = bits(v, 15);
        // The low six bits of domainOptions; the six above them are the PPE row count that
        // dot11_mib_get_ppe_thresholds reads.
        t->dot11MultidomaincapabilityImplemented = bits(d, 0);
        t->ext11BssMaxIdlePeriodPerStation = bits(d, 1);
        t->dot11SpectrumManagementImplemented = bits(d, 2);
        t->dot11SpectrumManagementRequired = bits(d, 3);
        t->dot11RadioMeasurementImplemented = bits(d, 4);
        t->dot11RadioMeasurementActivated = bits(d, 5);
    }
    if (hmac != nullptr) {
        memcpy(t->dot11StationID, hmac->dot11StationID, 6);
        codes_from(t, hmac);
        // The hmac, hsta and rsna records each repeat the HT, QoS and RSNA flags, but at different
        // bits: HT is bit 1 here, bit 0 in hstaOptions and bit 3 in rsnaOptions. Being assigned
        // and not ORed, a 0 from a later record clears a 1 from an earlier one.
        uint32_t o = hmac->hmacOptions;
        t->dot11BSSType = bits(o, 0);
        t->dot11HighThroughputOptionImplemented = bits(o, 1);
        t->dot11QosOptionImplemented = bits(o, 2);
        t->dot11RSNAOptionImplemented = bits(o, 3);
    }
    if (auth != nullptr) {
        memcpy(t->dot11StationID, auth->dot11StationID, 6);
        // The SSID and its length come from the same record, so they stay a matching pair. If a
        // station record follows, sc_from_lsta replaces both together.
        memcpy(t->dot11DesiredSSID, auth->dot11DesiredSSID, sizeof t->dot11DesiredSSID);
        t->ssidLength = auth->ssidLength;
        t->dot11BssMaxIdlePeriod = auth->dot11BssMaxIdlePeriod;
        codes_from(t, auth);
        uint32_t o = auth->authOptions;
        // Besides the RSNA flag, which the hmac, hsta and rsna records also carry, auth is the one
        // source here for the preauthentication and fast transition flags. dot11_mib_applicable
        // uses the latter to select the FT table.
        t->dot11RSNAOptionImplemented = bits(o, 0);
        t->dot11RSNAPreauthenticationImplemented = bits(o, 1);
        t->dot11FastBSSTransitionImplemented = bits(o, 2);
    }
    // Placed after lmac and auth so that, when a particular station is shown, its own rates,
    // options and SSID replace those of the BSS.
    if (lsta != nullptr)
        sc_from_lsta(t, lsta);
    if (hsta != nullptr) {
        memcpy(t->dot11StationID, hsta->dot11StationID, 6);
        codes_from(t, hsta);
        uint32_t o = hsta->hstaOptions;
        t->dot11HighThroughputOptionImplemented = bits(o, 0);
        t->dot11QosOptionImplemented = bits(o, 1);
        t->dot11RSNAOptionImplemented = bits(o, 2);
    }
    if (rsna != nullptr) {
        memcpy(t->dot11StationID, rsna->dot11StationID, 6);
        codes_from(t, rsna);
        uint32_t o = rsna->rsnaOptions;
        t->dot11RSNAOptionImplemented = bits(o, 1);
        t->dot11QosOptionImplemented = bits(o, 2);
        t->dot11HighThroughputOptionImplemented = bits(o, 3);
    }
}

// Builds the operation table by the same rule as the station configuration: given records are
// applied in a fixed order, later ones win, null ones are skipped, and unsupplied fields stay as
// they were. Here the sources overlap in just two fields, the 40 MHz DSSS/CCK mode and the A-MSDU
// flag.
void dot11_mib_get_operation(dot11Operation *t, const dot11_phy_mib *phy, const dot11_lmac_mib *lmac,
                             const dot11_hmac_mib *hmac, const dot11_lsta_mib *lsta,
                             const dot11_hsta_mib *hsta)
{
    if (phy != nullptr) {
        memcpy(t->dot11ManufacturerID, phy->dot11ManufacturerID, 32);
        memcpy(t->dot11ProductID, phy->dot11ProductID, 32);
        t->dot11RTSThreshold = phy->dot11RTSThreshold;
        t->dot11ShortRetryLimit = phy->dot11ShortRetryLimit;
        t->dot11LongRetryLimit = phy->dot11LongRetryLimit;
        t->dot11CurrentTransmitPowerLevel = phy->dot11CurrentTransmitPowerLevel;
        // phyState serves several tables. This one takes bits 8 to 18; the channel width and PHY
        // type lie below, and the ERP and HT PHY state above.
        uint32_t s = phy->phyState;
        t->dot11HTProtection = bits(s, 8, 2);
        t->dot11RIFSMode = bits(s, 10);
        t->dot11LSIGTXOPFullProtectionActivated = bits(s, 11);
        t->dot11NonGFEntitiesPresent = bits(s, 12);
        t->dot11DualCTSProtection = bits(s, 13);
        t->dot11PCOActivated = bits(s, 14);
        t->dot11OBSSNonHTEntitiesPresent = bits(s, 15);
        t->dot11NonERPEntitiesPresent = bits(s, 16);
        t->dot11ERPProtectionActivated = bits(s, 17);
        t->dot11BarkerPreambleMode = bits(s, 18);
    }
    if (lmac != nullptr) {
        t->dot11BSSWidthTriggerScanInterval = lmac->dot11BSSWidthTriggerScanInterval;
        t->dot11BSSWidthChannelTransitionDelayFactor =
            lmac->dot11BSSWidthChannelTransitionDelayFactor;
        t->dot11OBSSScanActivityThreshold = lmac->dot11OBSSScanActivityThreshold;
        t->dot11OBSSScanPassiveDwell = lmac->dot11OBSSScanPassiveDwell;
        t->dot11OBSSScanActiveDwell = lmac->dot11OBSSScanActiveDwell;
        t->dot11OBSSScanPassiveTotalPerChannel = lmac->dot11OBSSScanPassiveTotalPerChannel;
        t->dot11OBSSScanActiveTotalPerChannel = lmac->dot11OBSSScanActiveTotalPerChannel;
        t->dot112040BSSCoexistenceManagementSupport = bits(lmac->bssOptions, 0);
        t->dot11DSSSCCKModeIn40MHz = bits(lmac->macOptions, 6);
    }
    if (hmac != nullptr) {
        t->dot11MaxTransmitMPDULength = hmac->dot11MaxTransmitMPDULength;
        t->dot11FragmentationThreshold = hmac->dot11FragmentationThreshold;
        // Bit 4 in the hmac record but bit 3 in the hsta record further down. With both given, the
        // station's value stands.
        t->dot11AMSDUOptionActivated = bits(hmac->hmacOptions, 4);
    }
    if (lsta != nullptr)
        op_from_lsta(t, lsta);
    if (hsta != nullptr)
        t->dot11AMSDUOptionActivated = bits(hsta->hstaOptions, 3);
}

// Address of the access point, from the last of lsta, hsta and rsna that is given. With none of
// them the table is unchanged, and dot11_mib_applicable leaves the BSSID table out for exactly
// that combination of records.
void dot11_mib_get_bssid(dot11BSSId *t, const dot11_lsta_mib *lsta, const dot11_hsta_mib *hsta,
                         const dot11_rsna_mib *rsna)
{
    if (lsta != nullptr)
        memcpy(t->dot11APMacAddress, lsta->dot11APMacAddress, 6);
    if (hsta != nullptr)
        memcpy(t->dot11APMacAddress, hsta->dot11APMacAddress, 6);
    if (rsna != nullptr)
        memcpy(t->dot11APMacAddress, rsna->dot11APMacAddress, 6);
}

// Fills an array instead of a single table. Unlike most getters here it clears its output first,
// so rows without data read as zero even if the caller did not prepare them. The number of rows
// used is not returned.
void dot11_mib_get_multi_domain(dot11MultiDomainCapability *rows, const dot11_lmac_mib *lmac,
                                size_t capacity)
{
    // Nothing is written for a capacity of 0, so rows is not looked at in that case.
    if (capacity == 0)
        return;
    // Comes before the null check so that a missing lmac record still gives zeroed rows. It clears
    // the full capacity, including rows past the 16 that the loop can fill.
    memset(rows, 0, capacity * sizeof *rows);
    if (lmac == nullptr)
        return;
    // The record holds 16 triplets, so a larger capacity must not drive the loop past them: a
    // capacity of 20 copies 16 rows and leaves the last 4 zero.
    size_t n = capacity < 16 ? capacity : 16;
    for (size_t i = 0; i < n; i++) {
        const dot11_triplet &tr = lmac->dot11MultiDomainCapability[i];
        rows[i].dot11FirstChannelNumber = tr.firstChannel;
        rows[i].dot11NumberOfChannels = tr.numberOfChannels;
        rows[i].dot11MaximumTransmitPowerLevel = tr.maximumTransmitPowerLevel;
    }
}

// Same merging rule as the station configuration, but auth is applied after hsta here instead of
// before lsta. The order matters for the SPP A-MSDU flags: hmac, hsta, auth and rsna all carry
// them and the last one given decides.
void dot11_mib_get_ht_station_config(dot11HTStationConfig *t, const dot11_lmac_mib *lmac,
                                     const dot11_hmac_mib *hmac, const dot11_lsta_mib *lsta,
                                     const dot11_hsta_mib *hsta, const dot11_auth_config *auth,
                                     const dot11_rsna_mib *rsna)
{
    if (lmac != nullptr) {
        memcpy(t->dot11HTOperationalMCSSet, lmac->dot11HTOperationalMCSSet, 76);
        uint32_t b = lmac->bssOptions, m = lmac->macOptions;
        // The fields run from bit 8 of bssOptions to its bit 13 and go on at bit 0 of macOptions.
        // Bit 6 of macOptions, missing from the sequence, is the DSSS/CCK mode of the operation
        // table.
        t->dot11NDelayedBlockAckOptionImplemented = bits(b, 8);
        t->dot11MaxAMSDULength = bits(b, 9);
        t->dot11STBCControlFrameOptionImplemented = bits(b, 10);
        t->dot11LsigTxopProtectionOptionImplemented = bits(b, 11);
        t->dot11MaxRxAMPDUFactor = bits(b, 12, 2);
        t->dot11MinimumMPDUStartSpacing = bits(m, 0, 3);
        t->dot11PCOOptionImplemented = bits(m, 3);
        t->dot11TransitionTime = bits(m, 4, 2);
        t->dot11MCSFeedbackOptionImplemented = bits(m, 7, 2);
        t->dot11HTControlFieldSupported = bits(m, 9);
        t->dot11RDResponderOptionImplemented = bits(m, 10);
        t->dot11FortyMHzOptionImplemented = bits(m, 11);
    }
    if (hmac != nullptr) {
        uint32_t o = hmac->hmacOptions;
        t->dot11MaxAMSDULength = bits(o, 5);
        t->dot11SPPAMSDUCapable = bits(o, 6);
        t->dot11SPPAMSDURequired = bits(o, 7);
    }
    if (lsta != nullptr)
        ht_from_lsta(t, lsta);
    if (hsta != nullptr) {
        uint32_t o = hsta->hstaOptions;
        t->dot11MaxAMSDULength = bits(o, 4);
        t->dot11SPPAMSDUCapable = bits(o, 5);
        t->dot11SPPAMSDURequired = bits(o, 6);
    }
    if (auth != nullptr) {
        // auth has the two SPP flags but no maximum A-MSDU length, so that field keeps the value
        // from the records before it.
        t->dot11SPPAMSDUCapable = bits(auth->authOptions, 13);
        t->dot11SPPAMSDURequired = bits(auth->authOptions, 14);
    }
    if (rsna != nullptr) {
        uint32_t o = rsna->rsnaOptions;
        t->dot11MaxAMSDULength = bits(o, 4);
        t->dot11SPPAMSDUCapable = bits(o, 5);
        t->dot11SPPAMSDURequired = bits(o, 6);
    }
}

// The lmac record gives the complete table; a station record then replaces every field but
// dot11VHTOBSSScanCount, which it does not have.
void dot11_mib_get_vht_station_config(dot11VHTStationConfig *t, const dot11_lmac_mib *lmac,
                                      const dot11_lsta_mib *lsta)
{
    if (lmac != nullptr) {
        uint32_t h = lmac->htVhtOptions;
        t->dot11MaxMPDULength = bits(h, 15, 2);
        t->dot11VHTMaxRxAMPDUFactor = bits(h, 17, 3);
        t->dot11VHTControlFieldOptionImplemented = bits(h, 20);
        t->dot11VHTTXOPPowerSaveOptionImplemented = bits(h, 21);
        memcpy(t->dot11VHTRxVHTMCSMap, lmac->dot11VHTRxVHTMCSMap, 8);
        t->dot11VHTRxHighestDataRateSupported = lmac->dot11VHTRxHighestDataRateSupported;
        memcpy(t->dot11VHTTxVHTMCSMap, lmac->dot11VHTTxVHTMCSMap, 8);
        t->dot11VHTTxHighestDataRateSupported = lmac->dot11VHTTxHighestDataRateSupported;
        t->dot11VHTOBSSScanCount = lmac->dot11VHTOBSSScanCount;
    }
    if (lsta != nullptr)
        vht_from_lsta(t, lsta);
}

// A station's values replace those of the lmac record field for field; both sources fill the same
// six fields.
void dot11_mib_get_vht_txbf_config(dot11VHTTransmitBeamformingConfig *t,
                                   const dot11_lmac_mib *lmac, const dot11_lsta_mib *lsta)
{
    if (lmac != nullptr) {
        uint32_t v = lmac->vhtHeOptions;
        // Starts at bit 1 because bit 0 of vhtHeOptions is the last flag of the VHT PHY table,
        // read in dot11_mib_get_phy_vht.
        t->dot11VHTSUBeamformeeOptionImplemented = bits(v, 1);
        t->dot11VHTSUBeamformerOptionImplemented = bits(v, 2);
        t->dot11VHTMUBeamformeeOptionImplemented = bits(v, 3);
        t->dot11VHTMUBeamformerOptionImplemented = bits(v, 4);
        t->dot11VHTNumberSoundingDimensions = bits(v, 5, 4);
        t->dot11VHTBeamformeeNTxSupport = bits(v, 9, 4);
    }
    if (lsta != nullptr)
        vht_txbf_from_lsta(t, lsta);
}

// Applies the lmac record and then the station record. The two do not cover the same fields: the
// TXOP duration threshold, the partial BSS colour and the co-hosted BSSID flags exist in lmac
// alone, while dot11TRSOptionImplemented and ext11MinTrigProcTime come from the station alone and
// otherwise keep the value the table had.
void dot11_mib_get_he_station_config(dot11HEStationConfig *t, const dot11_lmac_mib *lmac,
                                     const dot11_lsta_mib *lsta)
{
    if (lmac != nullptr) {
        uint32_t v = lmac->vhtHeOptions, m = lmac->heMacOptions, p = lmac->hePhyOptions;
        t->dot11OFDMARandomAccessOptionImplemented = bits(v, 16);
        t->dot11HEControlFieldOptionImplemented = bits(v, 17);
        t->dot11OMIOptionImplemented = bits(v, 18);
        t->dot11HEMCSFeedbackOptionImplemented = bits(v, 19, 2);
        t->dot11HEDynamicFragmentationLevel = bits(v, 21, 2);
        t->dot11AMPDUwithMultipleTIDOptionImplemented = bits(v, 23);
        t->ext11AMPDUWithMultipleTIDRxSupported = bits(v, 24, 3);
        t->ext11AMPDUWithMultipleTIDTxSupported = bits(v, 27, 3);
        // A ten-bit number among the flags, so its range is 0 to 1023. It fills bits 0 to 9 of
        // heMacOptions.
        t->dot11TXOPDurationRTSThreshold = bits(m, 0, 10);
        t->dot11PPEThresholdsRequired = bits(m, 10);
        t->dot11AMSDUFragmentationOptionImplemented = bits(m, 11);
        t->dot11HEBSRControlImplemented = bits(m, 12);
        t->dot11HEBQRControlImplemented = bits(m, 13);
        t->dot11PartialBSSColorImplemented = bits(m, 14);
        t->dot11HESubchannelSelectiveTransmissionImplemented = bits(m, 15);
        t->dot11SRResponderOptionImplemented = bits(m, 16);
        t->dot11CoHostedBSSIDImplemented = bits(m, 17);
        t->dot11AckEnabledAMPDUOptionImplemented = bits(m, 18);
        t->dot11TWTOptionImplemented = bits(m, 19);
        t->ext11TWTRequired = bits(m, 20);
        t->ext11TWTRequesterOptionActivated = bits(m, 21);
        t->ext11TWTResponderOptionActivated = bits(m, 22);
        t->ext11HEMaxFragmentedMSDUExponent = bits(m, 23, 3);
        t->ext11HEMinFragmentSize = bits(m, 26, 2);
        t->ext11AllAckOptionImplemented = bits(m, 28);
        t->ext11BroadcastTWTOptionImplemented = bits(m, 29);
        t->ext1132BABitmapOptionImplemented = bits(m, 30);
        t->ext11MUCascadingOptionImplemented = bits(m, 31);
        t->ext11MaxAMPDULengthExponentExtension = bits(p, 0, 2);
        t->ext11FlexibleTWTScheduleOptionImplemented = bits(p, 2);
        t->ext11NDPFeedbackReportOptionImplemented = bits(p, 3);
        t->ext11OpportunisticPowerSaveOptionImplemented = bits(p, 4);
        t->ext11AMSDUInAMPDUNoBAOptionImplemented = bits(p, 5);
        t->ext11OMControlULMUDataDisableRxOptionImplemented = bits(p, 6);
        // he_params_from works on either record because both name the maps and parameter blocks
        // alike. If a station record follows, he_from_lsta calls it again and overwrites
        // everything copied here.
        he_params_from(t, lmac);
    }
    if (lsta != nullptr)
        he_from_lsta(t, lsta);
}

// Same merge of lmac and then station. In the lmac record the fields straddle two words:
// hePhyOptions2 from bit 17 to its top, then the low half of heBeamformingOptions.
void dot11_mib_get_he_txbf_config(dot11HETransmitBeamformingConfig *t, const dot11_lmac_mib *lmac,
                                  const dot11_lsta_mib *lsta)
{
    if (lmac != nullptr) {
        uint32_t p = lmac->hePhyOptions2, b = lmac->heBeamformingOptions;
        t->dot11HESUBeamformerOptionImplemented = bits(p, 17);
        t->dot11HESUBeamformeeOptionImplemented = bits(p, 18);
        // Has no counterpart in the station record, so this value remains in the table when
        // he_txbf_from_lsta runs afterwards.
        t->dot11HEMUBeamformerOptionImplemented = bits(p, 19);
        t->dot11HEBeamformeeSTSSupportLessThanOrEqualTo80 = bits(p, 20, 4);
        t->dot11HEBeamformeeSTSSupportGreaterThan80 = bits(p, 24, 4);
        t->dot11HENumberSoundingDimensionsLessThanOrEqualTo80 = bits(p, 28, 4);
        t->dot11HENumberSoundingDimensionsGreaterThan80 = bits(b, 0, 4);
        t->dot11HENG16SUFeedbackSupport = bits(b, 4);
        t->dot11HENG16MUFeedbackSupport = bits(b, 5);
        t->dot11HECodebookSizePhi4Psi2SUFeedbackSupport = bits(b, 6);
        t->dot11HECodebookSizePhi7Psi5MUFeedbackSupport = bits(b, 7);
        t->dot11HETriggeredSUBeamformingFeedbackImplemented = bits(b, 8);
        t->dot11HETriggeredMUBeamformingFeedbackImplemented = bits(b, 9);
        t->dot11HETriggeredCQIFeedbackSupportImplemented = bits(b, 10);
        t->ext11HENonTriggeredCQIFeedbackSupportImplemented = bits(b, 11);
        t->ext11HEMaxNCInCompressedBFOrCQIReport = bits(b, 12, 4);
    }
    if (lsta != nullptr)
        he_txbf_from_lsta(t, lsta);
}

// The PHY type is a four-bit field of phyState. A result of 0 makes dot11_mib_applicable leave
// this table out.
void dot11_mib_get_phy_operation(dot11PhyOperation *t, const dot11_phy_mib *phy)
{
    if (phy != nullptr)
        t->dot11PHYType = bits(phy->phyState, 4, 4);
}

// Reads the two flags from bits 24 and 25 of macOptions, or from the station record when there is
// one.
void dot11_mib_get_phy_hrdsss(dot11PhyHRDSSS *t, const dot11_lmac_mib *lmac,
                              const dot11_lsta_mib *lsta)
{
    if (lmac != nullptr) {
        t->dot11ShortPreambleOptionImplemented = bits(lmac->macOptions, 24);
        t->dot11PBCCOptionImplemented = bits(lmac->macOptions, 25);
    }
    if (lsta != nullptr)
        hrdsss_from_lsta(t, lsta);
}

// The current frequency is the one field supplied, and just from the phy record; a null record
// leaves the table as it was.
void dot11_mib_get_phy_ofdm(dot11PhyOFDM *t, const dot11_phy_mib *phy)
{
    if (phy != nullptr)
        t->dot11CurrentFrequency = phy->dot11CurrentFrequency;
}

// Combines two kinds of flags: Activated, what the PHY is doing now, from the phy record, and
// Implemented, what it is able to do, from lmac or the station. They are different fields, so a
// station record never disturbs the phy part.
void dot11_mib_get_phy_erp(dot11PhyERP *t, const dot11_phy_mib *phy, const dot11_lmac_mib *lmac,
                           const dot11_lsta_mib *lsta)
{
    if (phy != nullptr) {
        t->dot11DSSSOFDMOptionActivated = bits(phy->phyState, 22);
        t->dot11ShortSlotTimeOptionActivated = bits(phy->phyState, 23);
    }
    if (lmac != nullptr) {
        uint32_t m = lmac->macOptions;
        // Given by the lmac record alone; erp_from_lsta replaces the other two Implemented flags
        // and leaves this one.
        t->dot11ERPPBCCOptionImplemented = bits(m, 26);
        t->dot11DSSSOFDMOptionImplemented = bits(m, 27);
        t->dot11ShortSlotTimeOptionImplemented = bits(m, 28);
    }
    if (lsta != nullptr)
        erp_from_lsta(t, lsta);
}

// Same split as for ERP: the channels and Activated flags come from phy, the Implemented flags
// from lmac and then from the station. The SM power save mode is the exception, an activated state
// that is read from lmac or the station.
void dot11_mib_get_phy_ht(dot11PhyHT *t, const dot11_phy_mib *phy, const dot11_lmac_mib *lmac,
                          const dot11_lsta_mib *lsta)
{
    if (phy != nullptr) {
        uint32_t s = phy->phyState;
        t->dot11CurrentPrimaryChannel = phy->dot11CurrentPrimaryChannel;
        t->dot11CurrentSecondaryChannel = phy->dot11CurrentSecondaryChannel;
        // Count of streams in use, from phyState. The count of streams supported is a separate
        // field, filled from lmac or the station below.
        t->dot11NumberOfSpatialStreamsActivated = bits(s, 19, 3);
        t->dot11FortyMHzOperationActivated = bits(s, 24);
        t->dot11HTGreenfieldOptionActivated = bits(s, 25);
        t->dot11ShortGIOptionInTwentyActivated = bits(s, 26);
        t->dot11ShortGIOptionInFortyActivated = bits(s, 27);
        t->dot11LDPCCodingOptionActivated = bits(s, 28);
        t->dot11TxSTBCOptionActivated = bits(s, 29);
        t->dot11RxSTBCOptionActivated = bits(s, 30);
        t->dot11BeamFormingOptionActivated = bits(s, 31);
    }
    if (lmac != nullptr) {
        uint32_t b = lmac->bssOptions, m = lmac->macOptions, h = lmac->htVhtOptions;
        t->dot11HighestSupportedDataRate = lmac->dot11HighestSupportedDataRate;
        // The static and dynamic SM power save options and the beamforming option exist in lmac
        // alone. The mode at bits 6 and 7 is also in the station record and is replaced by it.
        t->dot11SMPSStaticOptionImplemented = bits(b, 4);
        t->dot11SMPSDynamicOptionImplemented = bits(b, 5);
        t->dot11SMPSModeActivated = bits(b, 6, 2);
        // This flag comes from the top part of macOptions, while the other HT abilities are in
        // htVhtOptions from bit 0 on.
        t->dot11FortyMHzOperationImplemented = bits(m, 29);
        t->dot11NumberOfSpatialStreamsImplemented = bits(h, 0, 3);
        t->dot11HTGreenfieldOptionImplemented = bits(h, 3);
        t->dot11ShortGIOptionInTwentyImplemented = bits(h, 4);
        t->dot11ShortGIOptionInFortyImplemented = bits(h, 5);
        t->dot11LDPCCodingOptionImplemented = bits(h, 6);
        t->dot11TxSTBCOptionImplemented = bits(h, 7);
        t->dot11RxSTBCOptionImplemented = bits(h, 8);
        t->dot11BeamFormingOptionImplemented = bits(h, 9);
        t->dot11TxMCSSetDefined = bits(h, 10);
        t->dot11TxRxMCSSetNotEqual = bits(h, 11);
        t->dot11TxMaximumNumberSpatialStreamsSupported = bits(h, 12, 2);
        t->dot11TxUnequalModulationSupported = bits(h, 14);
    }
    if (lsta != nullptr)
        phy_ht_from_lsta(t, lsta);
}

// phy supplies the present channel and Activated flags, lmac and then the station the Implemented
// ones.
void dot11_mib_get_phy_vht(dot11PhyVHT *t, const dot11_phy_mib *phy, const dot11_lmac_mib *lmac,
                           const dot11_lsta_mib *lsta)
{
    if (phy != nullptr) {
        uint32_t v = phy->vhtState;
        t->dot11CurrentChannelCenterFrequencyIndex0 = phy->dot11CurrentChannelCenterFrequencyIndex0;
        t->dot11CurrentChannelCenterFrequencyIndex1 = phy->dot11CurrentChannelCenterFrequencyIndex1;
        // The width is kept in phyState, not in vhtState with the other VHT state: three bits from
        // bit 1, so 0 to 7.
        t->dot11CurrentChannelWidth = bits(phy->phyState, 1, 3);
        t->dot11VHTShortGIOptionIn80Activated = bits(v, 0);
        t->dot11VHTShortGIOptionIn160and80p80Activated = bits(v, 1);
        t->dot11VHTLDPCCodingOptionActivated = bits(v, 2);
        t->dot11VHTTxSTBCOptionActivated = bits(v, 3);
        t->dot11VHTRxSTBCOptionActivated = bits(v, 4);
    }
    if (lmac != nullptr) {
        uint32_t h = lmac->htVhtOptions;
        t->dot11VHTChannelWidthOptionImplemented = bits(h, 22, 2);
        t->dot11VHTShortGIOptionIn80Implemented = bits(h, 24);
        t->dot11VHTShortGIOptionIn160and80p80Implemented = bits(h, 25);
        t->dot11VHTLDPCCodingOptionImplemented = bits(h, 26);
        t->dot11VHTTxSTBCOptionImplemented = bits(h, 27);
        t->dot11VHTRxSTBCOptionImplemented = bits(h, 28);
        t->dot11VHTLinkAdaptationImplemented = bits(h, 29, 2);
        t->dot11VHTRxAntPatternConsistency = bits(h, 31);
        // htVhtOptions ends with the flag above at bit 31, so this last one is taken from bit 0 of
        // the next word, vhtHeOptions.
        t->dot11VHTTxAntPatternConsistency = bits(lmac->vhtHeOptions, 0);
    }
    if (lsta != nullptr)
        phy_vht_from_lsta(t, lsta);
}

// There is no phy argument: the HE PHY table is filled from lmac and the station alone. Without a
// station record, fields lmac does not carry, such as dot11HEDeviceClass and the transmit side of
// STBC and DCM, keep the value the caller left in the table.
void dot11_mib_get_phy_he(dot11PhyHE *t, const dot11_lmac_mib *lmac, const dot11_lsta_mib *lsta)
{
    if (lmac != nullptr) {
        uint32_t p = lmac->hePhyOptions, q = lmac->hePhyOptions2;
        // The top two bits of hePhyOptions. Assignment order within this block does not matter,
        // since each field is written once.
        t->ext11HEDCMMaxConstellationRx = bits(p, 30, 2);
        t->dot11HECurrentChannelWidthSet = bits(p, 7, 7);
        t->dot11HEPuncturedPreambleRxImplemented = bits(p, 14, 4);
        t->dot11HELDPCCodingInPayloadImplemented = bits(p, 18);
        t->dot11HESUPPDUwith1xHELTFand0point8GIlmplemented = bits(p, 19);
        t->dot11HESUPPDUandHEMUPPDUwith4xHELTFand0point8GIlmplemented = bits(p, 20);
        t->dot11HEERSUPPDUwith4xHELTFand0point8GIImplemented = bits(p, 21);
        t->dot11HEERSUPPDUwith1xHELTFand0point8GIImplemented = bits(p, 22);
        t->dot11HEMidambleRxMaxNSTS = bits(p, 23, 2);
        t->dot11HENDPwith4xHELTFand3point2GIImplemented = bits(p, 25);
        t->dot11HESTBCRxLessThanOrEqualTo80Implemented = bits(p, 26);
        t->dot11HESTBCRxGreaterThan80Implemented = bits(p, 27);
        t->dot11HEDopplerTxImplemented = bits(p, 28);
        t->dot11HEDopplerRxImplemented = bits(p, 29);
        t->ext11HEDCMMaxNSSRx = bits(q, 0);
        // Not present in the station record, so it remains from lmac after phy_he_from_lsta has
        // run.
        t->ext11HERxPartialBWSUIn20MUOptionImplemented = bits(q, 1);
        t->dot11HEFullBWULMUMIMOImplemented = bits(q, 2);
        t->dot11HEPartialBWULMUMIMOImplemented = bits(q, 3);
        t->dot11HEPSRbasedSRSupportImplemented = bits(q, 4);
        t->dot11HEPowerBoostFactorImplemented = bits(q, 5);
        t->dot11HEPartialBWERSUPayloadImplemented = bits(q, 6);
        t->dot11HEPuncturedSoundingOptionImplemented = bits(q, 7);
        t->ext11HEMidambleWith2xAnd1xHELTFOptionImplemented = bits(q, 8);
        t->ext11HEDCMMaxRUSupported = bits(q, 9, 2);
        t->ext11HELongerThan16HESIGBOFDMSymbolsSupport = bits(q, 11);
        t->ext11HERx1024QAMWithLessThan242RUOptionImplemented = bits(q, 12);
        t->ext11HERxFullBWSUWithCompressedHESIGBOptionImplemented = bits(q, 13);
        t->ext11HERxFullBWSUWithNonCompressedHESIGBOptionImplemented = bits(q, 14);
        t->ext11HENominalPacketPadding = bits(q, 15, 2);
    }
    if (lsta != nullptr)
        phy_he_from_lsta(t, lsta);
}

// Copies the PPE threshold rows and returns how many are valid. The station record, if given,
// takes the place of the lmac rows and its count is the one returned.
size_t dot11_mib_get_ppe_thresholds(dot11PPEThresholdsMappingsTable *rows, size_t capacity,
                                    const dot11_lmac_mib *lmac, const dot11_lsta_mib *lsta)
{
    // The records keep the rows as 16-bit words and the copy below uses the size of a table row,
    // so the two must agree. If the row type grew, this stops the build instead of letting memcpy
    // read past the source.
    static_assert(sizeof(dot11PPEThresholdsMappingsTable) == 2);
    if (capacity == 0)
        return 0;
    // Clears the full capacity, so that rows not filled by either record read as zero. A capacity
    // of 0 has already returned without touching rows.
    memset(rows, 0, capacity * sizeof *rows);
    size_t stored = 0;
    // Captures by reference, because it has to update stored as well as write the rows. A second
    // call starts over at row 0 and sets stored anew; it does not append.
    auto copy = [&](const uint16_t *src, unsigned count) {
        // The records hold 32 rows whatever their count says.
        stored = count < capacity ? count : capacity;
        // The count is a six-bit field and can say up to 63, more than the source array holds.
        // With a count of 40 and a capacity of 64, stored becomes 32.
        if (stored > DOT11_MIB_PPE_ROWS)
            stored = DOT11_MIB_PPE_ROWS;
        memcpy(rows, src, stored * sizeof *rows);
    };
    if (lmac != nullptr)
        copy(lmac->ppeThresholds, bits(lmac->domainOptions, 6, 6));
    // Overwrites from row 0. With 10 rows from lmac and 4 from the station the result is 4, and
    // rows 4 to 9 still hold lmac values; a reader has to stop at the returned count and not at
    // the first zero row.
    if (lsta != nullptr)
        copy(lsta->ppeThresholds, bits(lsta->hePpeOptions, 4, 6));
    return stored;
}

// Copies the access point's EDCA table as one block. The caller's array must have its four rows,
// as the parameter's bound is not checked by the compiler; a null record leaves them unchanged.
void dot11_mib_get_ap_edca(dot11APEDCA rows[4], const dot11_phy_mib *phy)
{
    // The block copy needs a table row and a record entry of equal size. The check covers size
    // alone: the order of the members has to be kept equal by hand.
    static_assert(sizeof(dot11APEDCA) == sizeof(dot11_edca_entry));
    if (phy != nullptr)
        memcpy(rows, phy->dot11APEDCATable, sizeof phy->dot11APEDCATable);
}

// Same block copy for the EDCA parameters of the lmac record, under the same conditions as
// dot11_mib_get_ap_edca. The two tables have separate sources and do not override each other.
void dot11_mib_get_edca(dot11EDCA rows[4], const dot11_lmac_mib *lmac)
{
    static_assert(sizeof(dot11EDCA) == sizeof(dot11_edca_entry));
    if (lmac != nullptr)
        memcpy(rows, lmac->dot11EDCATable, sizeof lmac->dot11EDCATable);
}

// APSD settings exist per station, so lsta is the one source. dot11_mib_applicable offers this
// table just when a station record is present.
void dot11_mib_get_apsd(dot11APSD *t, const dot11_lsta_mib *lsta)
{
    if (lsta != nullptr)
        apsd_from_lsta(t, lsta);
}

// The values come from a source of its own and not from one of the MIB records. dot11_mib_get_all
// has none to give and passes null, which leaves the table zeroed.
void dot11_mib_get_spectrum_mgmt(dot11SpectrumManagement *t, const dot11_spectrum_source *source)
{
    if (source != nullptr) {
        t->dot11ChannelSwitchTime = source->channelSwitchTime;
        t->dot11PowerCapabilityMaxImplemented = source->powerCapabilityMax;
        t->dot11PowerCapabilityMinImplemented = source->powerCapabilityMin;
    }
}

// The flags are copied as raw bytes in the layout of the source, so the table's bit fields have to
// follow that layout. The assertion guards the size, not the meaning of each bit.
void dot11_mib_get_radio_measurement(dot11RadioMeasurement *t, const dot11_rm_source *source)
{
    static_assert(sizeof(dot11RadioMeasurement) == sizeof(dot11_rm_source));
    if (source != nullptr)
        memcpy(t, source->options, sizeof source->options);
}

// The algorithm from the rsna record wins over that of the station record when both are given.
void dot11_mib_get_auth_algorithms(dot11AuthenticationAlgorithms *t, const dot11_lsta_mib *lsta,
                                   const dot11_rsna_mib *rsna)
{
    if (lsta != nullptr)
        t->dot11AuthenticationAlgorithm = lsta->dot11AuthenticationAlgorithm;
    if (rsna != nullptr)
        t->dot11AuthenticationAlgorithm = rsna->dot11AuthenticationAlgorithm;
}

// RSNA activation is read from lmac, then lsta, then auth, the last one given deciding. It is bit
// 1 in the first two and bit 3 in authOptions. Preauthentication is known to auth alone.
void dot11_mib_get_privacy(dot11Privacy *t, const dot11_lmac_mib *lmac, const dot11_lsta_mib *lsta,
                           const dot11_auth_config *auth)
{
    if (lmac != nullptr)
        t->dot11RSNAActivated = bits(lmac->bssOptions, 1);
    if (lsta != nullptr)
        t->dot11RSNAActivated = bits(lsta->staOptions, 1);
    if (auth != nullptr) {
        t->dot11RSNAActivated = bits(auth->authOptions, 3);
        t->dot11RSNAPreauthenticationActivated = bits(auth->authOptions, 8);
    }
}

// Merges in the order lmac, lsta, hmac, hsta, auth, rsna and returns the group key size in bytes.
// The selected group cipher is in all six records, so the last one given sets it; the first four
// add at most the selected pairwise cipher to it.
unsigned dot11_mib_get_rsna_config(dot11RSNAConfig *t, const dot11_lmac_mib *lmac,
                                   const dot11_lsta_mib *lsta, const dot11_hmac_mib *hmac,
                                   const dot11_hsta_mib *hsta, const dot11_auth_config *auth,
                                   const dot11_rsna_mib *rsna)
{
    if (lmac != nullptr)
        t->dot11RSNAGroupCipherSelected = lmac->dot11RSNAGroupCipherSelected;
    if (lsta != nullptr)
        rsna_from_lsta(t, lsta);
    if (hmac != nullptr)
        t->dot11RSNAGroupCipherSelected = hmac->dot11RSNAGroupCipherSelected;
    if (hsta != nullptr) {
        t->dot11RSNAPairwiseCipherSelected = hsta->dot11RSNAPairwiseCipherSelected;
        t->dot11RSNAGroupCipherSelected = hsta->dot11RSNAGroupCipherSelected;
    }
    if (auth != nullptr) {
        // Everything but the pre-shared key, which a display must never hold.
        t->dot11RSNAConfigGroupRekeyTime = auth->dot11RSNAConfigGroupRekeyTime;
        t->dot11RSNAConfigGroupRekeyPackets = auth->dot11RSNAConfigGroupRekeyPackets;
        t->dot11RSNAConfigGroupCipher = auth->dot11RSNAConfigGroupCipher;
        // authOptions is shared with other tables: bits 0 to 3 and 8 serve the station
        // configuration and privacy tables, 10 to 12 fast transition, and 13 and 14 the HT SPP
        // flags. This table takes 4 to 7 and 9.
        t->dot11RSNAConfigGroupRekeyMethod = bits(auth->authOptions, 4, 3);
        t->dot11RSNAConfigGroupRekeyStrict = bits(auth->authOptions, 7);
        t->dot11RSNAConfigGroupUpdateCount = auth->dot11RSNAConfigGroupUpdateCount;
        t->dot11RSNAConfigPairwiseUpdateCount = auth->dot11RSNAConfigPairwiseUpdateCount;
        t->dot11RSNAConfigPMKLifetime = auth->dot11RSNAConfigPMKLifetime;
        t->dot11RSNAConfigPMKReauthThreshold = auth->dot11RSNAConfigPMKReauthThreshold;
        t->dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented =
            auth->dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented;
        t->dot11RSNAConfigPMKIDCacheSize = auth->dot11RSNAConfigPMKIDCacheSize;
        t->dot11RSNAConfigSATimeout = auth->dot11RSNAConfigSATimeout;
        t->dot11RSNAAuthenticationSuiteRequested = auth->dot11RSNAAuthenticationSuiteRequested;
        t->dot11RSNAPairwiseCipherRequested = auth->dot11RSNAPairwiseCipherRequested;
        t->dot11RSNAGroupCipherRequested = auth->dot11RSNAGroupCipherRequested;
        t->dot11RSNAAuthenticationSuiteSelected = auth->dot11RSNAAuthenticationSuiteSelected;
        t->dot11RSNAPairwiseCipherSelected = auth->dot11RSNAPairwiseCipherSelected;
        t->dot11RSNAGroupCipherSelected = auth->dot11RSNAGroupCipherSelected;
        memcpy(t->dot11RSNAPMKIDUsed, auth->dot11RSNAPMKIDUsed, 16);
        t->dot11RSNAPMKIDCached = bits(auth->authOptions, 9);
        t->dot11RSNATKIPCounterMeasuresInvoked = auth->dot11RSNATKIPCounterMeasuresInvoked;
        t->dot11RSNA4WayHandshakeFailures = auth->dot11RSNA4WayHandshakeFailures;
    }
    // Replaces the suites, the PMKID and the handshake failures with those of this record. The
    // configured timers, limits and group cipher are not in it, so those from auth remain.
    if (rsna != nullptr) {
        t->dot11RSNAAuthenticationSuiteRequested = rsna->dot11RSNAAuthenticationSuiteRequested;
        t->dot11RSNAPairwiseCipherRequested = rsna->dot11RSNAPairwiseCipherRequested;
        t->dot11RSNAGroupCipherRequested = rsna->dot11RSNAGroupCipherRequested;
        t->dot11RSNAAuthenticationSuiteSelected = rsna->dot11RSNAAuthenticationSuiteSelected;
        t->dot11RSNAPairwiseCipherSelected = rsna->dot11RSNAPairwiseCipherSelected;
        t->dot11RSNAGroupCipherSelected = rsna->dot11RSNAGroupCipherSelected;
        memcpy(t->dot11RSNAPMKIDUsed, rsna->dot11RSNAPMKIDUsed, 16);
        t->dot11RSNAPMKIDCached = bits(rsna->rsnaOptions, 0);
        t->dot11RSNA4WayHandshakeFailures = rsna->dot11RSNA4WayHandshakeFailures;
    }
    // Worked out after the merge and from the configured group cipher, not the selected one. Just
    // auth supplies that field here; without it the size follows from whatever the table held
    // before, which is 0 for a cleared table.
    unsigned size = dot11_cipher_key_size(t->dot11RSNAConfigGroupCipher);
    // The cast loses nothing, as dot11_cipher_key_size returns 0, 16 or 32.
    t->dot11RSNAConfigGroupCipherSize = (uint8_t)size;
    return size;
}

// Lists the configured pairwise ciphers without gaps and returns how many rows were written. Rows
// from that number on are not cleared, and a null record returns 0 with nothing written.
size_t dot11_mib_get_pairwise_ciphers(dot11RSNAConfigPairwiseCiphers *rows,
                                      const dot11_auth_config *auth, size_t capacity)
{
    if (auth == nullptr)
        return 0;
    size_t slots = capacity < 4 ? capacity : 4, n = 0;
    for (size_t j = 0; j < slots; j++) {
        uint32_t suite = auth->dot11RSNAConfigPairwiseCipher[j];
        // A zero selector marks an empty slot. Slots holding CCMP, 0, TKIP, 0 give CCMP in row 0
        // and TKIP in row 1, with a result of 2. Because n grows no faster than j, the writes stay
        // below slots and so within the capacity.
        if (suite == 0)
            continue;
        rows[n].dot11RSNAConfigPairwiseCipherActivated = 1;
        rows[n].dot11RSNAConfigPairwiseCipherSizeImplemented = dot11_cipher_key_size(suite);
        rows[n].dot11RSNAConfigPairwiseCipherImplemented = suite;
        n++;
    }
    return n;
}

// Works like dot11_mib_get_pairwise_ciphers over eight slots of authentication suites: empty slots
// are skipped, the used ones close up in their original order, and the count is returned.
size_t dot11_mib_get_akm_suites(dot11RSNAConfigAuthenticationSuites *rows,
                                const dot11_auth_config *auth, size_t capacity)
{
    if (auth == nullptr)
        return 0;
    // The smaller of the capacity and the record's eight slots bounds both the reads from the
    // record and the writes to rows.
    size_t slots = capacity < 8 ? capacity : 8, n = 0;
    for (size_t j = 0; j < slots; j++) {
        uint32_t suite = auth->dot11RSNAConfigAuthenticationSuite[j];
        if (suite == 0)
            continue;
        rows[n].dot11RSNAConfigAuthenticationSuiteActivated = 1;
        rows[n].dot11RSNAConfigAuthenticationSuiteImplemented = suite;
        n++;
    }
    return n;
}

// Fast transition settings come from auth alone. With a null record the table is left as it was,
// not cleared.
void dot11_mib_get_ft_config(dot11FastBSSTransitionConfig *t, const dot11_auth_config *auth)
{
    if (auth == nullptr)
        return;
    t->dot11FastBSSTransitionActivated = bits(auth->authOptions, 10);
    t->dot11FTOverDSActivated = bits(auth->authOptions, 11);
    t->dot11FTResourceRequestSupported = bits(auth->authOptions, 12);
    t->dot11FTMobilityDomainID = auth->dot11FTMobilityDomainID;
    // The whole identifier buffer is copied; r0khIdLength tells how much of it is in use and has
    // to be copied along.
    memcpy(t->dot11FTR0KeyHolderID, auth->dot11FTR0KeyHolderID, sizeof t->dot11FTR0KeyHolderID);
    t->r0khIdLength = auth->r0khIdLength;
    t->dot11FTR0KeyLifetime = auth->dot11FTR0KeyLifetime;
    t->dot11FTReassociationDeadline = auth->dot11FTReassociationDeadline;
}

// Builds two scratch tables, one as the low MAC counts (lmac, then lsta) and one as the high MAC
// counts (hmac, then hsta), and merges them by maximum into t. Both may count the same traffic, so
// they are not added: 100 received fragments in lmac and 98 in hmac give 100. Values already in t
// take part too, so t must be cleared for a result from these records alone.
void dot11_mib_get_counters(dot11Counters *t, const dot11_lmac_mib *lmac, const dot11_hmac_mib *hmac,
                            const dot11_lsta_mib *lsta, const dot11_hsta_mib *hsta)
{
    // Must start zeroed: a field no record fills then counts as 0, which cannot win a maximum, and
    // a zero time stamp or signal level is treated as absent by the merge.
    dot11Counters a = {}, b = {};
    if (lmac != nullptr) {
        a.dot11AssociatedStationCount = lmac->dot11AssociatedStationCount;
        a.dot11ReceivedFragmentCount = lmac->dot11ReceivedFragmentCount;
        a.dot11TransmittedFragmentCount = lmac->dot11TransmittedFragmentCount;
        a.dot11GroupTransmittedFrameCount = lmac->dot11GroupTransmittedFrameCount;
        a.dot11FailedCount = lmac->dot11FailedCount;
        a.dot11RetryCount = lmac->dot11RetryCount;
        a.dot11ReceivedFragmentOctets = lmac->dot11ReceivedFragmentOctets;
        a.dot11TransmittedFragmentOctets = lmac->dot11TransmittedFragmentOctets;
    }
    // Replaces the shared fields of a with the station's. The number of associated stations is not
    // among them, so that of lmac stays.
    if (lsta != nullptr)
        counters_from_lsta(&a, lsta);
    // Generic over the record so that hmac and hsta can share it. Failed and retry counts are
    // missing from the list; they reach the result just through the low MAC side.
    auto high_mac = [](dot11Counters *c, const auto *r) {
        c->dot11ReceivedFragmentCount = r->dot11ReceivedFragmentCount;
        c->dot11ReceivedFrameCount = r->dot11ReceivedFrameCount;
        c->dot11ReceivedAMSDUCount = r->dot11ReceivedAMSDUCount;
        c->dot11ReceivedOctetsInAMSDUCount = r->dot11ReceivedOctetsInAMSDUCount;
        c->dot11TransmittedFragmentCount = r->dot11TransmittedFragmentCount;
        c->dot11TransmittedFrameCount = r->dot11TransmittedFrameCount;
        c->dot11GroupTransmittedFrameCount = r->dot11GroupTransmittedFrameCount;
        c->dot11TransmittedAMSDUCount = r->dot11TransmittedAMSDUCount;
        c->dot11TransmittedOctetsInAMSDUCount = r->dot11TransmittedOctetsInAMSDUCount;
        c->dot11FrameDuplicateCount = r->dot11FrameDuplicateCount;
        c->dot11QosDiscardedFragmentCount = r->dot11QosDiscardedFragmentCount;
        c->dot11ReceivedFragmentOctets = r->dot11ReceivedFragmentOctets;
        c->dot11TransmittedFragmentOctets = r->dot11TransmittedFragmentOctets;
    };
    if (hmac != nullptr) {
        high_mac(&b, hmac);
        b.dot11AssociatedStationCount = hmac->dot11AssociatedStationCount;
    }
    // If both high MAC records are given, the station's counts overwrite the BSS-wide ones in b.
    // The station count set above is not part of high_mac and stays.
    if (hsta != nullptr) {
        high_mac(&b, hsta);
        b.dot11ReceiveTimeStamp = hsta->dot11ReceiveTimeStamp;
        b.dot11TransmitTimeStamp = hsta->dot11TransmitTimeStamp;
    }
    // The order of the two merges does not affect the counts. The signal level and rates come from
    // a; b has zeros there, which the merge ignores.
    dot11_counters_max(t, &a);
    dot11_counters_max(t, &b);
}

// Collects the security error counts from two independent pairs of records. hmac and then hsta
// give the seven counts of cipher_stats; auth and then rsna give the remote MIC failures. The
// pairs share no field, so just the order inside each pair matters, and the later record wins.
void dot11_mib_get_rsna_stats(dot11RSNAStats *t, const dot11_hmac_mib *hmac,
                              const dot11_auth_config *auth, const dot11_hsta_mib *hsta,
                              const dot11_rsna_mib *rsna)
{
    // Captures the table pointer by value and takes either record type, as both name the seven
    // counts alike. It assigns and does not add, so the result is the last record's count, not a
    // sum.
    auto cipher_stats = [t](const auto *r) {
        t->dot11RSNAStatsTKIPReplays = r->dot11RSNAStatsTKIPReplays;
        t->dot11RSNAStatsTKIPICVErrors = r->dot11RSNAStatsTKIPICVErrors;
        t->dot11RSNAStatsTKIPLocalMICFailures = r->dot11RSNAStatsTKIPLocalMICFailures;
        t->dot11RSNAStatsCCMPReplays = r->dot11RSNAStatsCCMPReplays;
        t->dot11RSNAStatsCCMPDecryptErrors = r->dot11RSNAStatsCCMPDecryptErrors;
        t->dot11RSNAStatsCMACReplays = r->dot11RSNAStatsCMACReplays;
        t->dot11RSNAStatsBIPMICErrors = r->dot11RSNAStatsBIPMICErrors;
    };
    if (hmac != nullptr)
        cipher_stats(hmac);
    if (auth != nullptr)
        t->dot11RSNAStatsTKIPRemoteMICFailures = auth->dot11RSNAStatsTKIPRemoteMICFailures;
    if (hsta != nullptr)
        cipher_stats(hsta);
    if (rsna != nullptr)
        t->dot11RSNAStatsTKIPRemoteMICFailures = rsna->dot11RSNAStatsTKIPRemoteMICFailures;
}

// Writes tables back into a station record, the inverse of the getters' lsta part. A null table
// leaves its part of the record as it was, so a caller can update one table alone. The record is
// not cleared here. The helpers write separate fields and separate bits, so the order of the calls
// does not matter.
void dot11_mib_set_lsta(dot11_lsta_mib *lsta, const dot11BSSId *bssid, const dot11StationConfig *sc,
                        const dot11HTStationConfig *ht, const dot11VHTStationConfig *vht,
                        const dot11HEStationConfig *he,
                        const dot11VHTTransmitBeamformingConfig *vht_txbf,
                        const dot11HETransmitBeamformingConfig *he_txbf, const dot11Operation *op,
                        const dot11PhyHRDSSS *hrdsss, const dot11PhyERP *erp,
                        const dot11PhyHT *phy_ht, const dot11PhyVHT *phy_vht,
                        const dot11PhyHE *phy_he, const dot11AuthenticationAlgorithms *alg,
                        const dot11Privacy *privacy, const dot11RSNAConfig *rsna,
                        const dot11Counters *counters, const dot11APSD *apsd,
                        const dot11PPEThresholdsMappingsTable *ppe, size_t ppe_count)
{
    if (bssid != nullptr)
        memcpy(lsta->dot11APMacAddress, bssid->dot11APMacAddress, 6);
    if (sc != nullptr)
        sc_to_lsta(lsta, sc);
    if (ht != nullptr)
        ht_to_lsta(lsta, ht);
    if (vht != nullptr)
        vht_to_lsta(lsta, vht);
    if (he != nullptr)
        he_to_lsta(lsta, he);
    if (vht_txbf != nullptr)
        vht_txbf_to_lsta(lsta, vht_txbf);
    if (he_txbf != nullptr)
        he_txbf_to_lsta(lsta, he_txbf);
    if (op != nullptr)
        op_to_lsta(lsta, op);
    if (hrdsss != nullptr)
        hrdsss_to_lsta(lsta, hrdsss);
    if (erp != nullptr)
        erp_to_lsta(lsta, erp);
    if (phy_ht != nullptr)
        phy_ht_to_lsta(lsta, phy_ht);
    if (phy_vht != nullptr)
        phy_vht_to_lsta(lsta, phy_vht);
    if (phy_he != nullptr)
        phy_he_to_lsta(lsta, phy_he);
    if (alg != nullptr)
        lsta->dot11AuthenticationAlgorithm = alg->dot11AuthenticationAlgorithm;
    // This one flag of the privacy table sits at bit 1 of staOptions, the bit that sc_to_lsta
    // passes over, and so needs no helper of its own.
    if (privacy != nullptr)
        put(lsta->staOptions, 1, privacy->dot11RSNAActivated);
    if (rsna != nullptr)
        rsna_to_lsta(lsta, rsna);
    if (counters != nullptr)
        counters_to_lsta(lsta, counters);
    if (apsd != nullptr)
        apsd_to_lsta(lsta, apsd);
    // A count of 0 is treated like a missing table: the thresholds and the stored count stay as
    // they are. This call therefore cannot be used to empty the list.
    if (ppe != nullptr && ppe_count != 0) {
        size_t n = ppe_count < DOT11_MIB_PPE_ROWS ? ppe_count : DOT11_MIB_PPE_ROWS;
        // n is limited first, so no more than DOT11_MIB_PPE_ROWS rows go into the record. Rows
        // past n keep their old contents, and the count stored next tells readers to ignore them.
        memcpy(lsta->ppeThresholds, ppe, n * sizeof *ppe);
        // Stores the limited number and not ppe_count, in bits 4 to 9, where
        // dot11_mib_get_ppe_thresholds looks for it. Bits 0 to 3 hold a beamforming field and are
        // preserved.
        put(lsta->hePpeOptions, 4, 6, (uint32_t)n);
    }
}

// Adds the counts of b to a. The time stamps become the later of the two, and the signal level,
// data rates and throughput of a are left unchanged, since a sum of them would have no meaning.
void dot11_counters_add(dot11Counters *a, const dot11Counters *b)
{
    each_count(a, b, [](auto &x, auto y) { x += y; });
}

// Takes the counts of b from a in place. With b an earlier snapshot of the same counters, a
// becomes the traffic since then: 150 minus 100 gives 50. Time stamps still take the later value,
// and the signal level and rates of a stay as they are.
void dot11_counters_sub(dot11Counters *a, const dot11Counters *b)
{
    each_count(a, b, [](auto &x, auto y) { x -= y; });
}

// Merges two views of the same counters: the larger count, rate and throughput, the later time
// stamps, and the stronger signal. Merging into a zeroed table yields a copy of b's counts, as
// dot11_mib_get_counters needs for its first merge.
void dot11_counters_max(dot11Counters *a, const dot11Counters *b)
{
    // y is taken by value and x by reference, but both have the member's type, as larger requires.
    // The signal level is not part of each_count because a plain maximum would prefer 0 to a real
    // reading: -60 and 0 have to give -60, and -60 and -70 also give -60.
    each_count(a, b, [](auto &x, auto y) { x = larger(x, y); });
    // A signal level is negative: 0 means none was measured, not a better one.
    if (a->dot11ReceiveSignalLevel == 0 || b->dot11ReceiveSignalLevel == 0)
        a->dot11ReceiveSignalLevel |= b->dot11ReceiveSignalLevel;
    else
        a->dot11ReceiveSignalLevel = larger(a->dot11ReceiveSignalLevel, b->dot11ReceiveSignalLevel);
    // For rates a plain maximum is enough, since a missing rate is 0 and any real one is larger.
    a->dot11ReceiveDataRate = larger(a->dot11ReceiveDataRate, b->dot11ReceiveDataRate);
    a->dot11TransmitDataRate = larger(a->dot11TransmitDataRate, b->dot11TransmitDataRate);
    a->dot11EstimatedThroughput = larger(a->dot11EstimatedThroughput, b->dot11EstimatedThroughput);
}

// Fills the complete set of tables from whichever records are at hand; each may be null. No getter
// reads the result of another, so their order is free, but all of them rely on the clearing at the
// top.
void dot11_mib_get_all(dot11_mib_tables *t, const dot11_phy_mib *phy, const dot11_lmac_mib *lmac,
                       const dot11_hmac_mib *hmac, const dot11_auth_config *auth,
                       const dot11_lsta_mib *lsta, const dot11_hsta_mib *hsta,
                       const dot11_rsna_mib *rsna)
{
    // The getters write just what their records supply and leave other fields alone. Without this,
    // values from an earlier use of t would show up as current, and dot11_mib_get_counters would
    // take the maximum with old counts.
    memset(t, 0, sizeof *t);
    // Keeps a note of which records were given, since a zero field alone does not tell whether a
    // record was missing. dot11_mib_applicable takes a mask of these same bits.
    t->records = (phy ? DOT11_MIB_REC_PHY : 0) | (lmac ? DOT11_MIB_REC_LMAC : 0) |
                 (hmac ? DOT11_MIB_REC_HMAC : 0) | (auth ? DOT11_MIB_REC_AUTH : 0) |
                 (lsta ? DOT11_MIB_REC_LSTA : 0) | (hsta ? DOT11_MIB_REC_HSTA : 0) |
                 (rsna ? DOT11_MIB_REC_RSNA : 0);
    // The null stands for caps: the spectrum and radio measurement flags then come from the lmac
    // or station record, or stay 0.
    dot11_mib_get_station_config(&t->stationConfig, phy, nullptr, lmac, hmac, auth, lsta, hsta,
                                 rsna);
    dot11_mib_get_operation(&t->operation, phy, lmac, hmac, lsta, hsta);
    dot11_mib_get_bssid(&t->bssId, lsta, hsta, rsna);
    dot11_mib_get_multi_domain(t->multiDomain, lmac, DOT11_MIB_MULTI_DOMAIN_ROWS);
    dot11_mib_get_ht_station_config(&t->htStationConfig, lmac, hmac, lsta, hsta, auth, rsna);
    dot11_mib_get_vht_station_config(&t->vhtStationConfig, lmac, lsta);
    dot11_mib_get_vht_txbf_config(&t->vhtTxbfConfig, lmac, lsta);
    dot11_mib_get_he_station_config(&t->heStationConfig, lmac, lsta);
    dot11_mib_get_he_txbf_config(&t->heTxbfConfig, lmac, lsta);
    dot11_mib_get_phy_operation(&t->phyOperation, phy);
    dot11_mib_get_phy_hrdsss(&t->phyHRDSSS, lmac, lsta);
    dot11_mib_get_phy_ofdm(&t->phyOFDM, phy);
    dot11_mib_get_phy_erp(&t->phyERP, phy, lmac, lsta);
    dot11_mib_get_phy_ht(&t->phyHT, phy, lmac, lsta);
    dot11_mib_get_phy_vht(&t->phyVHT, phy, lmac, lsta);
    dot11_mib_get_phy_he(&t->phyHE, lmac, lsta);
    // The count has to be kept beside the rows, because a zero row can be a valid one and does not
    // mark the end.
    t->ppeCount = dot11_mib_get_ppe_thresholds(t->ppe, DOT11_MIB_PPE_ROWS, lmac, lsta);
    dot11_mib_get_ap_edca(t->apEdca, phy);
    dot11_mib_get_edca(t->edca, lmac);
    dot11_mib_get_apsd(&t->apsd, lsta);
    // There is no source for this table or the next among the arguments, so both calls leave them
    // zeroed.
    dot11_mib_get_spectrum_mgmt(&t->spectrumManagement, nullptr);
    dot11_mib_get_radio_measurement(&t->radioMeasurement, nullptr);
    dot11_mib_get_auth_algorithms(&t->authenticationAlgorithms, lsta, rsna);
    dot11_mib_get_privacy(&t->privacy, lmac, lsta, auth);
    dot11_mib_get_rsna_config(&t->rsnaConfig, lmac, lsta, hmac, hsta, auth, rsna);
    // The pairwise and suite rows behind the returned counts are zero here thanks to the clearing
    // at the top; the getters themselves do not clear them.
    t->pairwiseCount = dot11_mib_get_pairwise_ciphers(t->pairwise, auth, DOT11_MIB_PAIRWISE_ROWS);
    t->akmCount = dot11_mib_get_akm_suites(t->akm, auth, DOT11_MIB_AKM_ROWS);
    dot11_mib_get_ft_config(&t->ftConfig, auth);
    dot11_mib_get_counters(&t->counters, lmac, hmac, lsta, hsta);
    dot11_mib_get_rsna_stats(&t->rsnaStats, hmac, auth, hsta, rsna);
}

// Returns a mask with one bit for each table that makes sense for this station configuration and
// set of records. sc must not be null; phy_op may be. For a station record with just HT and QoS
// set, the result is the three basic tables plus BSSID, both HT tables, APSD and counters.
uint32_t dot11_mib_applicable(const dot11StationConfig *sc, const dot11PhyOperation *phy_op,
                              unsigned records)
{
    // Table numbers serve as bit positions in a 32-bit mask, so a table numbered 32 or higher
    // could not be represented.
    auto bit = [](dot11_mib_table table) { return 1u << table; };
    // These three are reported whatever the flags and records say.
    uint32_t set = bit(DOT11_MIB_STATION_CONFIG) | bit(DOT11_MIB_OPERATION) |
                   bit(DOT11_MIB_AUTH_ALGORITHMS);
    // The same three records that dot11_mib_get_bssid reads; with none of them there would be no
    // address to show.
    if (records & (DOT11_MIB_REC_LSTA | DOT11_MIB_REC_HSTA | DOT11_MIB_REC_RSNA))
        set |= bit(DOT11_MIB_BSSID);
    if (sc->dot11MultidomaincapabilityImplemented)
        set |= bit(DOT11_MIB_MULTI_DOMAIN);
    if (sc->dot11HighThroughputOptionImplemented)
        set |= bit(DOT11_MIB_HT_STATION_CONFIG) | bit(DOT11_MIB_PHY_HT);
    if (sc->dot11VHTOptionImplemented)
        set |= bit(DOT11_MIB_VHT_STATION_CONFIG) | bit(DOT11_MIB_VHT_TXBF_CONFIG) |
               bit(DOT11_MIB_PHY_VHT);
    // PPE thresholds have no flag of their own in this test and go with HE support, so the bit can
    // be set while the row count is 0.
    if (sc->dot11HEOptionImplemented)
        set |= bit(DOT11_MIB_HE_STATION_CONFIG) | bit(DOT11_MIB_HE_TXBF_CONFIG) |
               bit(DOT11_MIB_PHY_HE) | bit(DOT11_MIB_PPE_THRESHOLDS);
    // A null pointer and a type of 0 are treated alike: there is no PHY type to show.
    if (phy_op != nullptr && phy_op->dot11PHYType != 0)
        set |= bit(DOT11_MIB_PHY_OPERATION);
    if (sc->dot11HROptionImplemented)
        set |= bit(DOT11_MIB_PHY_HRDSSS);
    if (sc->dot11OFDMOptionImplemented)
        set |= bit(DOT11_MIB_PHY_OFDM);
    if (sc->dot11ERPOptionImplemented)
        set |= bit(DOT11_MIB_PHY_ERP);
    // Either flag is enough. With a station record the per-station APSD table is chosen; otherwise
    // the two EDCA tables, which are read from the phy and lmac records. The two choices exclude
    // each other.
    if (sc->dot11QosOptionImplemented || sc->dot11WMMOptionImplemented) {
        if (records & DOT11_MIB_REC_LSTA)
            set |= bit(DOT11_MIB_APSD);
        else
            set |= bit(DOT11_MIB_AP_EDCA) | bit(DOT11_MIB_EDCA);
    }
    if (sc->dot11SpectrumManagementImplemented)
        set |= bit(DOT11_MIB_SPECTRUM_MGMT);
    if (sc->dot11RadioMeasurementImplemented)
        set |= bit(DOT11_MIB_RADIO_MEASUREMENT);
    // RSNA support brings in five tables together. The test is on the Implemented flag, so they
    // are listed even if RSNA is not activated at the moment.
    if (sc->dot11RSNAOptionImplemented)
        set |= bit(DOT11_MIB_PRIVACY) | bit(DOT11_MIB_RSNA_CONFIG) | bit(DOT11_MIB_PAIRWISE_CIPHERS) |
               bit(DOT11_MIB_AKM_SUITES) | bit(DOT11_MIB_RSNA_STATS);
    if (sc->dot11FastBSSTransitionImplemented)
        set |= bit(DOT11_MIB_FT_CONFIG);
    // The four records dot11_mib_get_counters can read. With just phy, auth or rsna records the
    // counters would be zeros, so the table is left out.
    if (records & (DOT11_MIB_REC_LMAC | DOT11_MIB_REC_HMAC | DOT11_MIB_REC_LSTA | DOT11_MIB_REC_HSTA))
        set |= bit(DOT11_MIB_COUNTERS);
    return set;
}
