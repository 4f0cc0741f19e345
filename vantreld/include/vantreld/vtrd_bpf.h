// A small layer over the bpf() system call for pinned maps: open one by its
// path, read its description, look entries up and walk its keys, and print
// an XDP flow entry.  No state of its own; failures are -1 with errno.
#pragma once

#include <linux/bpf.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The system calls; each returns the kernel's result.
int bpf_sys_map_lookup(int fd, const void *key, void *value);
int bpf_sys_map_next_key(int fd, const void *key, void *next_key);
int bpf_sys_obj_get(const char *path);
int bpf_sys_obj_info(int fd, void *info, uint32_t length);

// A descriptor of the object pinned at `path`, with its 80-byte description
// read into `info` when not null (the descriptor is closed again when that
// fails).  -1 with errno.
int bpf_obj_open(const char *path, struct bpf_map_info *info);
// Zeroes `info` and reads the map's description: 0 or -1.
int bpf_map_describe(int fd, struct bpf_map_info *info);
int bpf_map_lookup(int fd, const void *key, void *value);
// The key after `key`, or the first key when `key` is null: 0, or -1 with
// ENOENT after the last.
int bpf_map_next_key(int fd, const void *key, void *next_key);

// One struct vtrd_xdp_flow as labelled lines on `out`.
void bpf_xdp_flow_print(FILE *out, const void *flow);
