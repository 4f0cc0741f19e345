// Process entry of the multi-call executable: the program is chosen by the
// name it was invoked under, or by a first argument "--<program>".
#include <cstdio>
#include <cstring>

#ifdef VEVIRARE_HAVE_VANTRELD
#include "vantreld/vtrd_ctl.h"
#endif
#ifdef VEVIRARE_HAVE_VTR
#include "vtr/vtr.h"
#endif
#ifdef VEVIRARE_HAVE_COVRAD
#include "covrad/covrad.h"
#endif
#ifdef VEVIRARE_HAVE_COVRA
#include "covra/covra.h"
#endif

// Looks the invoked base name up in a table of the programs compiled in and hands over argc and
// argv unchanged on a match. Failing that, a first argument starting with "--" is stripped of its
// dashes and looked up the same way, with the arguments shifted by one. If neither matches, usage
// goes to stdout and the exit status is 1.
int multicall_main(int argc, char **argv);

namespace
{

struct multicall_entry {
    const char *name;
    int (*main)(int argc, char **argv);
};

// The order here is the order of the usage list.
constexpr struct multicall_entry multicall_table[] = {
#ifdef VEVIRARE_HAVE_VANTRELD
    {"vantreld", vantreld_main},
#endif
#ifdef VEVIRARE_HAVE_VTR
    {"vtr", vtr_main},
#endif
#ifdef VEVIRARE_HAVE_COVRAD
    {"covrad", covrad_main},
#endif
#ifdef VEVIRARE_HAVE_COVRA
    {"covra", covra_main},
#endif
};

const struct multicall_entry *multicall_find(const char *name)
{
    for (const auto &entry : multicall_table)
        if (strcmp(entry.name, name) == 0)
            return &entry;
    return nullptr;
}

} // namespace

int multicall_main(int argc, char **argv)
{
    const char *path = argc > 0 && argv[0] ? argv[0] : "";
    // "/some/where/vantreld" gives "vantreld"; a path ending in '/' gives an empty name, which
    // matches no entry.
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;

    if (const auto *entry = multicall_find(name))
        return entry->main(argc, argv);

    // The ranges overlap, hence memmove; the extra byte carries the terminator, so "--vantreld"
    // becomes "vantreld".
    if (argc >= 2 && strncmp(argv[1], "--", 2) == 0) {
        // In place, so that the program sees its bare name as argv[0].
        memmove(argv[1], argv[1] + 2, strlen(argv[1] + 2) + 1);
        if (const auto *entry = multicall_find(argv[1]))
            return entry->main(argc - 1, argv + 1);
    }

    printf("vevirare - ZELM and Covra multi-call binary\n"
           "Invoke by name, or with option --<daemon>\n"
           "Compiled executables:");
    bool first = true;
    for (const auto &entry : multicall_table) {
        printf("%s %s", first ? "" : ",", entry.name);
        first = false;
    }
    printf("\n");
    return 1;
}

int main(int argc, char **argv)
{
    return multicall_main(argc, argv);
}
