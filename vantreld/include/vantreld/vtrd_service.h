// The service node (type 2) and the station node (type 3): the high-level MAC
// of one BSS, as the access point or as a client of it.  Port 0 carries bare
// 802.11 frames to and from the radio half, port 1 the client's Ethernet
// frames, port 2 802.11 management frames to and from the authenticator,
// port 3 EAPOL and pre-authentication frames (as Ethernet) to and from it.
// Each client station has one flow, which carries its high-level-MAC record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_hmac.h"
#include "libcommon/list.h"
#include "vantreld/vtrd_node.h"

struct vtrd_ctl;

struct vtrd_service {
    struct vtrd_node node; // first: a node pointer is a service pointer
    struct dot11_hmac hmac;
    uint32_t flows;          // flows of the node alive
    struct list group_flows; // struct vtrd_service_flow of group stations
};

struct vtrd_service_flow {
    struct vtrd_flow flow; // first
    struct dot11_hsta hsta;
    struct list group_link; // in the node's group flows, for a group station
};

// Packet kinds of the two paths.
enum vtrd_service_kind : unsigned {
    VTRD_SERVICE_RX_MGMT = 0,
    VTRD_SERVICE_TX_MGMT = 1,
    VTRD_SERVICE_RX_DATA = 2,
    VTRD_SERVICE_TX_ETHER = 3,
};

// Add-Node for types 2 and 3: the node of BSS `bssid` in the table with one
// reference, or null with errno.  `ifindex` is the record's interface-index
// field, kept unchanged.
struct vtrd_node *vtrd_service_node_create(struct vtrd_ctl *ctl, const uint8_t *bssid,
                                           uint32_t ifindex);
struct vtrd_node *vtrd_station_node_create(struct vtrd_ctl *ctl, const uint8_t *bssid,
                                           uint32_t ifindex);

// The two paths; both end in the flow output step of the chosen port and
// return its result, or -1.
int vtrd_service_receive(struct vtrd_flow *flow, struct packet *packet, unsigned kind);
int vtrd_service_transmit(struct vtrd_flow *flow, struct packet *packet, unsigned kind);
