// Numbered, reference-counted host sets with suffix lookup.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/hashtable.h"
#include "libipfw/ipfw.h"

// Keeps sets of lower-case host names under numbers and tells whether a name, or one of its dotted
// suffixes, is in a set. The sets sit in an array in struct ipfw, indexed by number, and each slot
// carries a reference count. Every successful ipfw_hostset_acquire takes one reference, and each
// stored name holds one too, so a set normally lives until its last name and its last holder are
// gone. Adding a name takes its reference first and hands it back if nothing gets stored; removing
// and clearing unlink names before dropping theirs.
struct ipfw_hostset {
    struct hashtable *names; // of struct hostset_name, freed by the table
};

namespace
{

struct hostset_name {
    struct hashlink link;
    // Grows by one for each lookup that ends at this entry; ipfw_hostset_dump reports it.
    uint32_t hits;
    char name[]; // lower case, NUL-terminated
};

void free_name(void *element)
{
    free(element);
}

// Lower-cases at most 253 characters, stopping at a NUL; returns the length.
size_t normalise(char (&out)[256], const char *name, size_t len)
{
    len = std::min(len, IPFW_HOSTNAME_MAX);
    size_t n = 0;
    while (n < len && name[n] != '\0') {
        // The cast is needed because tolower is undefined for the negative values a plain char can
        // hold.
        out[n] = char(tolower((unsigned char)name[n]));
        n++;
    }
    out[n] = '\0';
    return n;
}

struct ipfw_hostset *hostset_new()
{
    auto *set = static_cast<struct ipfw_hostset *>(calloc(1, sizeof(struct ipfw_hostset)));
    if (!set)
        return nullptr;
    struct hashtable_options o = hashtable_string_options;
    o.release = free_name;
    // The key offset is counted from the link, not from the start of the entry; the next argument
    // is the offset of the link itself.
    set->names = hashtable_create(0, 0, int(offsetof(hostset_name, name) - offsetof(hostset_name, link)),
                                  int(offsetof(hostset_name, link)), true, true, &o);
    if (!set->names) {
        free(set);
        errno = ENOMEM;
        return nullptr;
    }
    return set;
}

void hostset_delete(struct ipfw_hostset *set)
{
    if (!set)
        return;
    hashtable_delete(set->names);
    free(set);
}

// Null means the array does not reach this number. A slot in range can still have no set, so
// remove, clear and dump test both.
struct ipfw_hostset_slot *slot_of(struct ipfw *fw, uint32_t number)
{
    if (number >= fw->hostsets.count)
        return nullptr;
    return array_at<struct ipfw_hostset_slot>(&fw->hostsets, number);
}

// The name must have gone through normalise, as the stored ones have.
hostset_name *find(struct ipfw_hostset *set, const char *name)
{
    struct hashlink *link = hashtable_find(set->names, name);
    return link ? container_of(link, hostset_name, link) : nullptr;
}

} // namespace

void ipfw_hostsets_init(struct ipfw *fw)
{
    array_init(&fw->hostsets, sizeof(struct ipfw_hostset_slot));
}

// Deletes the sets whatever their reference counts, so pointers from ipfw_hostset_acquire are dead
// afterwards.
void ipfw_hostsets_free(struct ipfw *fw)
{
    for (size_t i = 0; i < fw->hostsets.count; i++)
        hostset_delete(array_at<struct ipfw_hostset_slot>(&fw->hostsets, i)->set);
    array_purge(&fw->hostsets);
}

struct ipfw_hostset *ipfw_hostset_acquire(struct ipfw *fw, uint32_t number)
{
    if (number > IPFW_HOSTSET_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    // Grow first, look up second: slot_of returns null for a number beyond the count.
    if (array_reserve(&fw->hostsets, size_t(number) + 1) < 0)
        return nullptr;
    struct ipfw_hostset_slot *slot = slot_of(fw, number);
    if (!slot->set) {
        slot->set = hostset_new();
        if (!slot->set)
            return nullptr;
        slot->refs = 0;
    }
    slot->refs++;
    return slot->set;
}

void ipfw_hostset_release(struct ipfw *fw, uint32_t number)
{
    struct ipfw_hostset_slot *slot = slot_of(fw, number);
    ASSERT(slot && slot->set && slot->refs > 0);
    // The slot stays in the array with a null set, from which a later acquire starts a new one.
    if (--slot->refs == 0) {
        hostset_delete(slot->set);
        slot->set = nullptr;
    }
}

// Returns 0 for a stored name and for a duplicate, -1 on failure. If the first name of a new set
// cannot be allocated, the release deletes that empty set again.
int ipfw_hostset_add(struct ipfw *fw, uint32_t number, const char *name)
{
    struct ipfw_hostset *set = ipfw_hostset_acquire(fw, number);
    if (!set)
        return -1;
    char key[256];
    size_t len = normalise(key, name, strlen(name));
    if (find(set, key)) {
        ipfw_hostset_release(fw, number);
        return 0;
    }
    auto *entry = static_cast<hostset_name *>(malloc(sizeof(hostset_name) + len + 1));
    if (!entry) {
        ipfw_hostset_release(fw, number);
        // Set after the release, whose own calls could change errno.
        errno = ENOMEM;
        return -1;
    }
    hashlink_init(&entry->link);
    entry->hits = 0;
    memcpy(entry->name, key, len + 1);
    hashtable_insert(set->names, &entry->link);
    return 0;
}

void ipfw_hostset_remove(struct ipfw *fw, uint32_t number, const char *name)
{
    struct ipfw_hostset_slot *slot = slot_of(fw, number);
    if (!slot || !slot->set)
        return;
    char key[256];
    normalise(key, name, strlen(name));
    hostset_name *entry = find(slot->set, key);
    if (!entry)
        return;
    hashtable_remove(slot->set->names, &entry->link);
    free(entry);
    // Comes last, since it may delete the set that the entry was just unlinked from.
    ipfw_hostset_release(fw, number);
}

void ipfw_hostset_clear(struct ipfw *fw, uint32_t number)
{
    struct ipfw_hostset_slot *slot = slot_of(fw, number);
    if (!slot || !slot->set)
        return;
    // Read before clearing, as it is the number of references to give back.
    uint32_t names = hashtable_count(slot->set->names);
    hashtable_clear(slot->set->names);
    // The names' references go after the table is empty: the last one
    // deletes the set.
    for (uint32_t i = 0; i < names; i++)
        ipfw_hostset_release(fw, number);
}

uint32_t ipfw_hostset_dump(struct ipfw *fw, uint32_t number, struct ipfw_hostset_entry *entries,
                           size_t max)
{
    struct ipfw_hostset_slot *slot = slot_of(fw, number);
    if (!slot || !slot->set)
        return 0;
    size_t i = 0;
    for (struct hashlink *link = hashtable_first(slot->set->names); link;
         link = hashtable_next(slot->set->names, link), i++) {
        // Names beyond max are skipped but still counted in the result: with 5 names and max 3,
        // three entries are written and 5 is returned.
        if (i >= max)
            continue;
        const hostset_name *entry = container_of(link, hostset_name, link);
        struct ipfw_hostset_entry *out = &entries[i];
        memset(out, 0, sizeof(*out));
        strncpy(out->name, entry->name, IPFW_HOSTNAME_MAX);
        out->hits = entry->hits;
    }
    return hashtable_count(slot->set->names);
}

int ipfw_hostset_match(struct ipfw_hostset *set, const char *name, size_t len)
{
    if (!set)
        return 0;
    char key[256];
    size_t n = normalise(key, name, len);
    if (n == 0)
        return 0;
    for (size_t from = 0; from < n;) {
        if (hostset_name *entry = find(set, key + from)) {
            entry->hits++;
            return 1;
        }
        const char *dot = static_cast<const char *>(memchr(key + from + 1, '.', n - from - 1));
        if (!dot)
            break;
        from = size_t(dot - key);
    }
    return 0;
}
