// Abbreviated output of covra (-s): one identifying value per line, the
// value a script names the object by in a further command; and the one-line
// New/Delete event callbacks of the listen mode, with the text-mode ones.
#include <net/if.h>

#include <cstdio>
#include <cstring>

#include "covra/covra.h"
#include "covrac/covrac.h"
#include "libcommon/common.h"
#include "libcommon/strings.h"

namespace
{

// Prints records as short lines that a script can read, and supplies the callbacks that print
// notifications. The printers for a single object hand it to the matching list printer with a
// count of 1, so that both forms give the same line. Interface indexes are turned into names on
// the way, and names are escaped before they reach standard output. The event callbacks are
// templates over the record type or over new and deleted, and the constant tables at the end put
// them into their slots by position.
void abbrev_list_modules()
{
    // Every name on a line of its own, however long the list grows.
    char names[512] = "";
    // The mask has the low 18 bits set, and the newline is the separator between the names.
    size_t n = log_module_list(0x3ffff, '\n', names, sizeof(names));
    // The returned length is not trusted to fit: a result of 600 for the 512-byte buffer writes
    // 511 bytes, which leaves out the terminator at the end.
    fwrite(names, 1, n < sizeof(names) ? n : sizeof(names) - 1, stdout);
    fputs("\n\n", stdout);
}

void abbrev_show_log(const struct log_config *log)
{
    // The level is printed as its bare number, without the modules or options of the
    // configuration.
    printf("%d\n", log->level);
}

void abbrev_list_controls(const struct covraControl *c, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        // Escaping may turn one byte into four characters, so the buffer is more than four times a
        // 256-byte name.
        char name[1100];
        puts(covra_field_text(c[i].covraControlName, sizeof(c[i].covraControlName), name,
                              sizeof(name)));
    }
}

void abbrev_show_control(const struct covraControl *c)
{
    // A pointer to one record serves as an array of one, so a change to the list line changes this
    // output too.
    abbrev_list_controls(c, 1);
}

// Prints nothing at all when the index has no name, so a list can have fewer lines than records.
// The null fallback is what makes that case visible here; event_ifname passes an empty string
// instead.
void ifname_line(unsigned ifindex)
{
    char ifn[IF_NAMESIZE];
    if (const char *name = covra_ifname(ifindex, ifn, nullptr)) {
        // Four characters for each byte of the name, and one for the terminator.
        char safe[4 * IF_NAMESIZE + 1];
        puts(strescape(name, strlen(name), safe, sizeof(safe)));
    }
}

void abbrev_show_port(const struct covraPort *p)
{
    ifname_line(p->covraPortIfIndex);
}

void abbrev_show_device(const struct covraDevice *d)
{
    printf(MAC_FMT "\n", MAC_ARG(d->covraDeviceId));
}

void abbrev_list_radios(const struct covraRadio *r, size_t count)
{
    for (size_t i = 0; i < count; i++)
        ifname_line(r[i].covraRadioIfIndex);
}

void abbrev_show_radio(const struct covraRadio *r, const struct dot11_phy_mib *,
                       const struct dot11_lmac_mib *)
{
    abbrev_list_radios(r, 1);
}

void abbrev_list_services(const struct covraService *s, size_t count)
{
    // A service is named by its first interface. One with a count of 0 has no valid first index
    // and is passed over.
    for (size_t i = 0; i < count; i++)
        if (s[i].covraServiceIfCount)
            ifname_line(s[i].covraServiceIfIndices[0]);
}

void abbrev_show_service(const struct covraService *s, const struct dot11_auth_config *)
{
    abbrev_list_services(s, 1);
}

void abbrev_list_bindings(const struct covraBinding *, size_t count)
{
    // Bindings are reduced to their number. An empty list therefore still prints a line, 0, where
    // the other lists print nothing.
    printf("%zu\n", count);
}

void abbrev_list_vifs(const struct covraRadioBSS *v, size_t count)
{
    // A VIF is listed by its BSSID here, while vif_line names it by its interface.
    for (size_t i = 0; i < count; i++)
        printf(MAC_FMT "\n", MAC_ARG(v[i].covraRadioBSSID));
}

void abbrev_show_vif(const struct covraRadioBSS *v, const struct dot11_phy_mib *,
                     const struct dot11_lmac_mib *)
{
    abbrev_list_vifs(v, 1);
}

void abbrev_list_vaps(const struct covraServiceBSS *v, size_t count)
{
    for (size_t i = 0; i < count; i++)
        printf(MAC_FMT "\n", MAC_ARG(v[i].covraServiceBSSID));
}

void abbrev_show_vap(const struct covraServiceBSS *v, const struct dot11_auth_config *,
                     const struct dot11_hmac_mib *)
{
    abbrev_list_vaps(v, 1);
}

void abbrev_list_flows(const struct covraFlow *f, size_t count)
{
    // A flow is identified by two addresses, so the words before them tell the reader which is
    // which.
    for (size_t i = 0; i < count; i++)
        printf("bssid " MAC_FMT " client " MAC_FMT "\n", MAC_ARG(f[i].covraBSSID),
               MAC_ARG(f[i].covraClientMAC));
}

void abbrev_show_flow(const struct covraFlow *f, const struct dot11_phy_mib *,
                      const struct dot11_lmac_mib *, const struct dot11_hmac_mib *,
                      const struct dot11_auth_config *, const struct dot11_lsta_mib *,
                      const struct dot11_hsta_mib *, const struct dot11_rsna_mib *)
{
    abbrev_list_flows(f, 1);
}

void abbrev_list_surveys(const struct covraClientSurvey *s, size_t count)
{
    for (size_t i = 0; i < count; i++)
        printf(MAC_FMT "\n", MAC_ARG(s[i].covraClientMAC));
}

void abbrev_show_survey(const struct covraClientSurvey *s)
{
    abbrev_list_surveys(s, 1);
}

void abbrev_list_memory(const struct mempool_info *p, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        // The size assumes a name field of at most 32 bytes, with four characters for each byte
        // once escaped.
        char name[4 * 32 + 1];
        puts(covra_field_text(p[i].memName, sizeof(p[i].memName), name, sizeof(name)));
    }
}

void abbrev_show_memory(const struct mempool_info *p)
{
    abbrev_list_memory(p, 1);
}

void abbrev_list_allocations(const struct mempool_info *pool, const struct mempool_site *s,
                             size_t count)
{
    for (size_t i = 0; i < count; i++) {
        char file[4 * 32 + 1];
        // Bytes still in use at this site: 10 allocations less 7 releases, at 64 bytes an object,
        // give 192. The product is taken in 64 bits so that a large pool does not overflow it.
        // Without a pool the object size is unknown and the result is 0.
        uint64_t live = (uint64_t)(s[i].memAllocCount - s[i].memReleaseCount) *
                        (pool ? pool->memObjectSize : 0);
        printf("%s:%zu: %zu\n",
               covra_field_text(s[i].memAllocFile, sizeof(s[i].memAllocFile), file, sizeof(file)),
               (size_t)s[i].memAllocLine, (size_t)live);
    }
}

// ---- listen-mode callbacks ----

template <typename R> void text_event(void *, const R *record);
// The general template has no body, so a record type needs a specialization here before it can
// stand in the event table. The first argument is ignored.
template <> void text_event(void *, const struct covraPort *r) { covra_print_port(r); }
template <> void text_event(void *, const struct covraControl *r) { covra_print_control(r); }
template <> void text_event(void *, const struct covraDevice *r) { covra_print_device(r); }
template <> void text_event(void *, const struct covraRadio *r) { covra_print_radio(r); }
template <> void text_event(void *, const struct covraService *r) { covra_print_service(r); }
template <> void text_event(void *, const struct covraRadioBSS *r) { covra_print_radio_bss(r); }
template <> void text_event(void *, const struct covraServiceBSS *r)
{
    covra_print_service_bss(r);
}
template <> void text_event(void *, const struct covraFlow *r) { covra_print_flow(r); }

// Always has a name to escape, even if an empty one, so that an event line still appears when the
// interface is already gone. Both buffers belong to the caller and must live until the line is
// printed.
const char *event_ifname(unsigned ifindex, char *ifn, char *safe, size_t size)
{
    const char *name = covra_ifname(ifindex, ifn, "");
    return strescape(name, strlen(name), safe, size);
}

// Chosen at compile time, which lets one template body serve both the new and the delete slot.
template <bool NEW> const char *word()
{
    return NEW ? "New" : "Delete";
}

template <bool NEW> void port_line(void *, const struct covraPort *p)
{
    char ifn[IF_NAMESIZE], safe[4 * IF_NAMESIZE + 1];
    printf("%s port %s\n", word<NEW>(), event_ifname(p->covraPortIfIndex, ifn, safe, sizeof(safe)));
}
template <bool NEW> void control_line(void *, const struct covraControl *c)
{
    char name[1100];
    printf("%s control %s\n", word<NEW>(),
           covra_field_text(c->covraControlName, sizeof(c->covraControlName), name, sizeof(name)));
}
template <bool NEW> void device_line(void *, const struct covraDevice *d)
{
    printf("%s device " MAC_FMT "\n", word<NEW>(), MAC_ARG(d->covraDeviceId));
}
template <bool NEW> void radio_line(void *, const struct covraRadio *r)
{
    char ifn[IF_NAMESIZE], safe[4 * IF_NAMESIZE + 1];
    printf("%s radio %s\n", word<NEW>(),
           event_ifname(r->covraRadioIfIndex, ifn, safe, sizeof(safe)));
}
template <bool NEW> void service_line(void *, const struct covraService *s)
{
    char ifn[IF_NAMESIZE], safe[4 * IF_NAMESIZE + 1];
    printf("%s service %s\n", word<NEW>(),
           event_ifname(s->covraServiceIfIndices[0], ifn, safe, sizeof(safe)));
}
template <bool NEW> void vif_line(void *, const struct covraRadioBSS *v)
{
    char ifn[IF_NAMESIZE], safe[4 * IF_NAMESIZE + 1];
    printf("%s vif %s\n", word<NEW>(),
           event_ifname(v->covraRadioBSSIfIndex, ifn, safe, sizeof(safe)));
}
template <bool NEW> void vap_line(void *, const struct covraServiceBSS *v)
{
    printf("%s vap " MAC_FMT "\n", word<NEW>(), MAC_ARG(v->covraServiceBSSID));
}
template <bool NEW> void flow_line(void *, const struct covraFlow *f)
{
    printf("%s flow with BSSID " MAC_FMT " and client " MAC_FMT "\n", word<NEW>(),
           MAC_ARG(f->covraBSSID), MAC_ARG(f->covraClientMAC));
}

} // namespace

// Filled by position, in the member order of covra_printers. The signatures differ from slot to
// slot, so swapping two entries does not compile.
const struct covra_printers covra_abbrev_printers = {
    abbrev_list_modules, abbrev_show_log,      abbrev_list_controls,  abbrev_show_control,
    abbrev_show_port,    abbrev_show_device,   abbrev_list_radios,    abbrev_show_radio,
    abbrev_list_services, abbrev_show_service, abbrev_list_bindings,  abbrev_list_vifs,
    abbrev_show_vif,     abbrev_list_vaps,     abbrev_show_vap,       abbrev_list_flows,
    abbrev_show_flow,    abbrev_list_surveys,  abbrev_show_survey,    abbrev_list_memory,
    abbrev_show_memory,  abbrev_list_allocations,
};

// New and delete slots hold the same function here, and the callback is not told which of the two
// was used.
const struct covrac_ops covra_text_events = {
    text_event<covraPort>,    text_event<covraPort>,    text_event<covraControl>,
    text_event<covraControl>, text_event<covraDevice>,  text_event<covraDevice>,
    text_event<covraRadio>,   text_event<covraRadio>,   text_event<covraService>,
    text_event<covraService>, text_event<covraRadioBSS>, text_event<covraRadioBSS>,
    text_event<covraServiceBSS>, text_event<covraServiceBSS>, text_event<covraFlow>,
    text_event<covraFlow>,
};

// Pairs of new and delete, in the order of the listen bits from ports to flows. The two functions
// of a pair have the same type, so exchanging true and false would compile and print the wrong
// word.
const struct covrac_ops covra_abbrev_events = {
    port_line<true>,    port_line<false>,    control_line<true>, control_line<false>,
    device_line<true>,  device_line<false>,  radio_line<true>,   radio_line<false>,
    service_line<true>, service_line<false>, vif_line<true>,     vif_line<false>,
    vap_line<true>,     vap_line<false>,     flow_line<true>,    flow_line<false>,
};
