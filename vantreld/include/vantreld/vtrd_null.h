// The Null node (node type 0): a pass-through between its two Ethernet
// ports.  What enters port 0 leaves port 1, what enters any other port leaves
// port 0.
#pragma once

struct vtrd_ctl;
struct vtrd_node;

// The new node indexed in the table with one reference, or null with errno
// after logging why.
struct vtrd_node *vtrd_null_create(struct vtrd_ctl *ctl);
