// The radio node (type 1): the low-level MAC of one BSS, next to the antenna.
// Port 0 is attached to the radiotap device of the radio, port 1 carries the
// bare 802.11 frames towards the service half.  One flow per client station
// carries the low-level MAC's station record; a flow whose client MAC is a
// group address stands for the BSS's group-addressed traffic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_lmac.h"
#include "lib80211/dot11_mib_tables.h"
#include "vantreld/vtrd_node.h"

struct vtrd_ctl;

#define VTRD_RADIO_IES_MAX 1024
#define VTRD_RADIO_KEY_MAX 32

struct vtrd_radio {
    struct vtrd_node node; // first: a node pointer is a radio pointer
    struct dot11_lmac lmac;
    struct dot11Counters counters; // the driver's increments over all flows
    uint8_t ies[VTRD_RADIO_IES_MAX];
    uint32_t ies_len;
    bool vif_started; // the driver's start_vif succeeded since the last attach
    uint32_t flows;   // flows of the node alive
};

// A unicast key that waits for Activate-Key.
struct vtrd_radio_key {
    uint32_t suite; // 0: none
    uint8_t index;
    uint8_t length;
    uint8_t key[VTRD_RADIO_KEY_MAX];
};

struct vtrd_radio_flow {
    struct vtrd_flow flow; // first
    struct vtrd_radio_key pending_key;
    struct dot11_lsta lsta;
    struct dot11Counters counters; // the driver's increments for this station
    struct dot11Counters last;     // the driver's counters at the last synchronisation
    uint32_t last_tx_diff;
    int16_t driver_key; // index of the unicast key in the driver, -1: none
};

// Add-Node for type 1: the node of the BSS interface `ifindex` (its hardware
// address is the BSSID) in the table with one reference, or null with errno.
struct vtrd_node *vtrd_radio_create(struct vtrd_ctl *ctl, unsigned ifindex);

// Takes the driver's counters of the flow's station into the flow, node and
// station records: 0, or the driver's failure.
int vtrd_radio_sync_flow(struct vtrd_flow *flow);

// The radiotap header in front of a transmitted frame: 10 bytes with TX flags
// "no sequence number assignment", or, with resequencing, 8 bytes and the
// sequence number cleared so that the radio assigns one.  -1 when the
// headroom is short.
int vtrd_radio_txh_radiotap(struct packet *packet, bool resequence);
