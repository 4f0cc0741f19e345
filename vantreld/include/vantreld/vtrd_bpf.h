// A small layer over the bpf() system call and rtnetlink: create and pin
// maps, load XDP programs with their map references patched by name, attach
// and detach them, manage device-map slots, read and write entries, and
// print an XDP flow entry.  No state of its own; failures are -1 with errno.
#pragma once

#include <linux/bpf.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct vtrd_xdp_map;
struct vtrd_xdp_prog;

// The system calls; each returns the kernel's result.
int bpf_sys_map_create(uint32_t type, uint32_t key_size, uint32_t value_size,
                       uint32_t max_entries);
int bpf_sys_map_lookup(int fd, const void *key, void *value);
int bpf_sys_map_update(int fd, const void *key, const void *value, uint64_t flags);
int bpf_sys_map_delete(int fd, const void *key);
int bpf_sys_map_next_key(int fd, const void *key, void *next_key);
int bpf_sys_prog_load(uint32_t type, const struct bpf_insn *insns, size_t count,
                      const char *license, char *log, uint32_t log_size, uint32_t log_level);
int bpf_sys_obj_pin(int fd, const char *path);
int bpf_sys_obj_get(const char *path);
int bpf_sys_obj_info(int fd, void *info, uint32_t length);
// A descriptor of the loaded program with kernel id `id` (BPF_PROG_GET_FD_BY_ID).
int bpf_sys_prog_get_fd(uint32_t id);

// The pin path of a map definition: VTRD_XDP_PIN_DIR/<name>.
void bpf_map_pin_path(const struct vtrd_xdp_map *map, char *out, size_t size);
// The map's descriptor, creating it (and pinning it, after removing a stale
// pin, when it asks for that) unless it is open already.  -1 with errno.
int bpf_map_open(struct vtrd_xdp_map *map);
// Unpins and closes the map; nothing when it is not open.
void bpf_map_close(struct vtrd_xdp_map *map);

// A descriptor of the object pinned at `path`, with its 80-byte description
// read into `info` when not null (the descriptor is closed again when that
// fails).  -1 with errno.
int bpf_obj_open(const char *path, struct bpf_map_info *info);
// Zeroes `info` and reads the map's description: 0 or -1.
int bpf_map_describe(int fd, struct bpf_map_info *info);
int bpf_map_lookup(int fd, const void *key, void *value);
// Create or replace.
int bpf_map_update(int fd, const void *key, const void *value);
// Deletes the entry, first reading it into `value` when not null (a failed
// read deletes nothing).
int bpf_map_remove(int fd, const void *key, void *value);
int bpf_map_delete_slot(int fd, uint32_t slot);
// Zeroes `info` and reads the program's description: 0 or -1.
int bpf_prog_describe(int fd, struct bpf_prog_info *info);
// The ids of the maps the program uses: how many it uses (at most `max` are
// written), or -1 with errno.
int bpf_prog_map_ids(int fd, uint32_t *ids, uint32_t max);
// The key after `key`, or the first key when `key` is null: 0, or -1 with
// ENOENT after the last.
int bpf_map_next_key(int fd, const void *key, void *next_key);

// Device maps (slot -> interface index, 4-byte keys and values, else
// EOPNOTSUPP).  The slot holding the interface, or -1 with ENOENT.
int bpf_devmap_find(int fd, unsigned ifindex);
// The slot holding the interface, else the lowest free slot, filled; -1 with
// ENOMEM when every slot is taken.
int bpf_devmap_add(int fd, unsigned ifindex);

// A map name and the descriptor its references get.
struct bpf_map_ref {
    const char *name;
    int fd;
};
// Loads an XDP program with its map references patched from `maps`: the
// program's descriptor, or -1 (EINVAL, before any system call, for a
// reference to a map missing from the table).  The kernel's verifier log goes
// to `log` when `log_size` is not 0.
int bpf_prog_load_maps(const struct vtrd_xdp_prog *prog, const struct bpf_map_ref *maps,
                       size_t nmaps, char *log, size_t log_size);
// Sets (or with prog -1 clears) the interface's XDP program in the mode of
// `flags` (XDP_FLAGS_*); 0 once the kernel acknowledged, else -1 with errno.
int bpf_link_set_xdp(unsigned ifindex, int prog, uint32_t flags);
// The same (prog -1: clear) only while the program attached in that mode is
// `expected`, as one step in the kernel (XDP_FLAGS_REPLACE): EEXIST when
// another is attached.
int bpf_link_replace_xdp(unsigned ifindex, int prog, int expected, uint32_t flags);
// Clears the program attached in mode `flags` (XDP_FLAGS_SKB_MODE or
// XDP_FLAGS_DRV_MODE).
int bpf_link_clear_xdp(unsigned ifindex, uint32_t flags);
// The mode flags of the programs attached to the interface (XDP_FLAGS_SKB_MODE,
// XDP_FLAGS_DRV_MODE, XDP_FLAGS_HW_MODE), 0 when none, -1 with errno.
int bpf_link_xdp_mode(unsigned ifindex);
// The ids of the programs attached to the interface: ids[0] generic (SKB),
// ids[1] native (driver), ids[2] offloaded (hardware), 0 where none.  0, or
// -1 with errno.
int bpf_link_xdp_ids(unsigned ifindex, uint32_t ids[3]);

// One struct vtrd_xdp_flow as labelled lines on `out`.
void bpf_xdp_flow_print(FILE *out, const void *flow);
