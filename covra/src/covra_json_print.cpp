// The JSON display and event printers.  Each builds its writer on the stack
// over standard output.
#include "covra/covra_json_print.h"

#include <cstdio>

#include "covra/covra_json.h"
#include "covra/covra_mibjson.h"

namespace
{

// A display document: its top level holds one value, written without a
// leading comma.
struct json display()
{
    struct json j;
    json_init(&j, stdout);
    // This must follow json_init, since it overwrites the top-level state of a writer that is
    // already set up. show_log and event skip this step and start from what json_init leaves.
    j.state[0] = JSON_NOT_FIRST | JSON_VALUE_OPEN;
    return j;
}

// T is deduced from both the records and the writer, so pairing an array with another type's
// writer does not compile. With a count of 0 the loop never touches records, and the array is
// still opened and closed.
template <typename T> void list(const T *records, size_t count, void (*write)(struct json *, const T *))
{
    struct json j = display();
    json_array_begin(&j);
    for (size_t i = 0; i < count; i++)
        write(&j, &records[i]);
    json_end(&j);
}

// {"<key>": record, ...MIB tables}
template <typename T>
void show(const char *key, const T *record, void (*write)(struct json *, const T *),
          const struct dot11_phy_mib *phy = nullptr, const struct dot11_lmac_mib *lmac = nullptr,
          const struct dot11_hmac_mib *hmac = nullptr, const struct dot11_auth_config *auth = nullptr,
          const struct dot11_lsta_mib *lsta = nullptr, const struct dot11_hsta_mib *hsta = nullptr,
          const struct dot11_rsna_mib *rsna = nullptr, bool tables = false)
{
    struct json j = display();
    json_object_begin(&j);
    json_key(&j, "", key);
    write(&j, record);
    // The record's member ends before any table is written, so the MIB tables become its siblings
    // in the outer object instead of landing inside the record.
    json_member_end(&j);
    // The flag alone decides whether tables are printed. Once it is set, null pointers are passed
    // on as they are for the tables the caller has none of.
    if (tables)
        dot11_mib_json(&j, phy, lmac, hmac, auth, lsta, hsta, rsna);
    json_end(&j);
}

void list_modules()
{
    struct json j = display();
    json_object_begin(&j);
    json_key(&j, "", "covraModules");
    json_array_begin(&j);
    // Modules are bit masks, so each bit position is turned into its mask: b = 3 asks for the name
    // of 1u << 3, which is 8. LOG_MODULE_COUNT must not exceed the width of unsigned, or the shift
    // is undefined.
    for (unsigned b = 0; b < LOG_MODULE_COUNT; b++) {
        // An array element has no name, so the key is empty; json_member_end closes each element
        // before the next one starts.
        json_key(&j, "", "");
        json_string(&j, log_module_name(1u << b), -1);
        json_member_end(&j);
    }
    // The closing calls mirror the opening ones: first the array, then the member that holds it,
    // then the outer object.
    json_end(&j);
    json_member_end(&j);
    json_end(&j);
}

void show_log(const struct log_config *log)
{
    struct json j;
    json_init(&j, stdout);
    // No object is opened or closed here, so the framing of the document is left to
    // covra_json_logger.
    covra_json_logger(&j, log);
}

void list_controls(const struct covraControl *r, size_t n)
{
    list(r, n, covra_json_control);
}

void show_control(const struct covraControl *r)
{
    // Without table arguments the flag stays false, and the result is just {"covraControl":
    // record}.
    show("covraControl", r, covra_json_control);
}

void show_port(const struct covraPort *r)
{
    show("covraPort", r, covra_json_port);
}

void show_device(const struct covraDevice *r)
{
    show("covraDevice", r, covra_json_device);
}

void list_radios(const struct covraRadio *r, size_t n)
{
    list(r, n, covra_json_radio);
}

void show_radio(const struct covraRadio *r, const struct dot11_phy_mib *phy,
                const struct dot11_lmac_mib *lmac)
{
    // The five nulls stand for hmac, auth, lsta, hsta and rsna. The final true matters: without it
    // the call still compiles, but phy and lmac are silently ignored.
    show("covraRadio", r, covra_json_radio, phy, lmac, nullptr, nullptr, nullptr, nullptr,
         nullptr, true);
}

void list_services(const struct covraService *r, size_t n)
{
    list(r, n, covra_json_service);
}

void show_service(const struct covraService *r, const struct dot11_auth_config *auth)
{
    // The caller supplies no HMAC table, so the shared default is printed for every service; only
    // auth comes from the caller.
    show("covraService", r, covra_json_service, nullptr, nullptr, &dot11_default_hmac_mib, auth,
         nullptr, nullptr, nullptr, true);
}

void list_bindings(const struct covraBinding *r, size_t n)
{
    list(r, n, covra_json_binding);
}

void list_vifs(const struct covraRadioBSS *r, size_t n)
{
    list(r, n, covra_json_radio_bss);
}

void show_vif(const struct covraRadioBSS *r, const struct dot11_phy_mib *phy,
              const struct dot11_lmac_mib *lmac)
{
    show("covraRadioBSS", r, covra_json_radio_bss, phy, lmac, nullptr, nullptr, nullptr, nullptr,
         nullptr, true);
}

void list_vaps(const struct covraServiceBSS *r, size_t n)
{
    list(r, n, covra_json_service_bss);
}

void show_vap(const struct covraServiceBSS *r, const struct dot11_auth_config *auth,
              const struct dot11_hmac_mib *hmac)
{
    // show takes hmac before auth, the reverse of this function's own parameters.
    show("covraServiceBSS", r, covra_json_service_bss, nullptr, nullptr, hmac, auth, nullptr,
         nullptr, nullptr, true);
}

void list_flows(const struct covraFlow *r, size_t n)
{
    list(r, n, covra_json_flow);
}

void show_flow(const struct covraFlow *r, const struct dot11_phy_mib *phy,
               const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
               const struct dot11_auth_config *auth, const struct dot11_lsta_mib *lsta,
               const struct dot11_hsta_mib *hsta, const struct dot11_rsna_mib *rsna)
{
    show("covraFlow", r, covra_json_flow, phy, lmac, hmac, auth, lsta, hsta, rsna, true);
}

void list_surveys(const struct covraClientSurvey *r, size_t n)
{
    list(r, n, covra_json_client_survey);
}

void show_survey(const struct covraClientSurvey *r)
{
    show("covraClientSurvey", r, covra_json_client_survey);
}

void list_memory(const struct mempool_info *r, size_t n)
{
    list(r, n, mempool_json_info);
}

void show_memory(const struct mempool_info *r)
{
    // The key differs from the struct name here, unlike in the other show functions.
    show("covraMempool", r, mempool_json_info);
}

// The pool argument is ignored: the output is a plain array of sites, with no pool record around
// it.
void list_allocations(const struct mempool_info *, const struct mempool_site *sites, size_t n)
{
    list(sites, n, mempool_json_site);
}

// One notification: {"covraEvent":..., "<key>": record} and a line feed,
// flushed so that a reader of the stream never sees half an event.
template <typename T>
void event(uint32_t kind, const char *key, const T *record, void (*write)(struct json *, const T *))
{
    struct json j;
    json_init(&j, stdout);
    json_object_begin(&j);
    covra_json_event(&j, kind);
    json_key(&j, "", key);
    write(&j, record);
    json_member_end(&j);
    json_end(&j);
    // The line feed goes straight to stdout, past the writer, so it has to come after json_end has
    // closed the object.
    fputc('\n', stdout);
    // A pipe or file is normally fully buffered, so without the flush an event could sit unseen
    // until later output filled the buffer.
    fflush(stdout);
}

// Each use defines two callbacks that ignore their context pointer and print the full record,
// differing only in the event kind. A stop event therefore reads the record too, which must still
// be valid during the call.
#define EVENT_PAIR(cat, type, key, writer)                                                         \
    void new_##cat(void *, const struct type *r)                                                   \
    {                                                                                              \
        event(COVRA_EVENT_START, key, r, writer);                                                  \
    }                                                                                              \
    void delete_##cat(void *, const struct type *r)                                                \
    {                                                                                              \
        event(COVRA_EVENT_STOP, key, r, writer);                                                   \
    }

// The keys match those of the corresponding show functions, but events carry no MIB tables.
EVENT_PAIR(port, covraPort, "covraPort", covra_json_port)
EVENT_PAIR(control, covraControl, "covraControl", covra_json_control)
EVENT_PAIR(device, covraDevice, "covraDevice", covra_json_device)
EVENT_PAIR(radio, covraRadio, "covraRadio", covra_json_radio)
EVENT_PAIR(service, covraService, "covraService", covra_json_service)
EVENT_PAIR(vif, covraRadioBSS, "covraRadioBSS", covra_json_radio_bss)
EVENT_PAIR(vap, covraServiceBSS, "covraServiceBSS", covra_json_service_bss)
EVENT_PAIR(flow, covraFlow, "covraFlow", covra_json_flow)

} // namespace

// Entries are matched to slots by position. No two of these functions share a signature, so
// swapping two of them is a type error, while one dropped from the end leaves a null slot.
const struct covra_printers covra_json_printers = {
    list_modules,  show_log,      list_controls, show_control,  show_port,     show_device,
    list_radios,   show_radio,    list_services, show_service,  list_bindings, list_vifs,
    show_vif,      list_vaps,     show_vap,      list_flows,    show_flow,     list_surveys,
    show_survey,   list_memory,   show_memory,   list_allocations,
};

// Order needs more care here: both callbacks of a pair have the same signature, so swapping
// new_port and delete_port would compile and report starts as stops.
const struct covrac_ops covra_json_events = {
    new_port,    delete_port,    new_control, delete_control, new_device, delete_device,
    new_radio,   delete_radio,   new_service, delete_service, new_vif,    delete_vif,
    new_vap,     delete_vap,     new_flow,    delete_flow,
};
