// What the message module needs beyond the generated types: the check of the
// one rule the compiler cannot express, message-type names and expected replies.
#include <cstdio>
#include <cstring>

#include "asn_application.h"
#include "constraints.h"
#include "libcommon/log.h"
#include "libcovra/covra.h"

int covra_check_constraints(const Covra_Message_t *message, char *errbuf, size_t errlen)
{
    char text[128];
    size_t len = sizeof(text);
    text[0] = '\0';
    int rc = asn_check_constraints(&asn_DEF_Covra_Message, message, text, &len);
    if (rc == 0 && message->pdu.present == Covra_PDU_PR_radioInform &&
        message->pdu.choice.radioInform.channelWidth == ChannelWidth_auto) {
        snprintf(text, sizeof(text), "radioInform: constraint failed");
        rc = -1;
    }
    if (rc == 0)
        return 0;
    if (errbuf && errlen)
        snprintf(errbuf, errlen, "%s", text);
    LOG_UNGATED(LOG_MOD_COVRA, LOG_DEBUG1, "ASN.1 constraint violation: %s", text);
    return -1;
}

namespace {

// Rows of 19 characters; some types have no name in log lines.
constexpr char type_names[27][19] = {
    "",
    "Status",
    "DeviceRegister",
    "DeviceAccept",
    "",
    "DeviceUnregister",
    "",
    "RadioRegister",
    "RadioAccept",
    "",
    "RadioUnregister",
    "RadioInform",
    "ServiceRegister",
    "ServiceAccept",
    "",
    "ServiceUnregister",
    "ServiceInform",
    "BindingNotify",
    "BindingRequest",
    "BindingInstall",
    "BindingRemove",
    "FlowRequest",
    "FlowInstall",
    "FlowRemove",
    "FlowRadioInform",
    "FlowServiceInform",
    "FlowInformAccept",
};

constexpr uint8_t expected_reply[27] = {
    0,                             // none
    COVRA_MSG_STATUS,              // status
    COVRA_MSG_DEVICE_ACCEPT,       // deviceRegister
    0,                             // deviceAccept
    COVRA_MSG_STATUS,              // deviceConfigure
    COVRA_MSG_STATUS,              // deviceUnregister
    COVRA_MSG_STATUS,              // deviceAction
    COVRA_MSG_RADIO_ACCEPT,        // radioRegister
    0,                             // radioAccept
    COVRA_MSG_STATUS,              // radioConfigure
    COVRA_MSG_STATUS,              // radioUnregister
    COVRA_MSG_STATUS,              // radioInform
    COVRA_MSG_SERVICE_ACCEPT,      // serviceRegister
    0,                             // serviceAccept
    COVRA_MSG_STATUS,              // serviceConfigure
    COVRA_MSG_STATUS,              // serviceUnregister
    COVRA_MSG_STATUS,              // serviceInform
    COVRA_MSG_STATUS,              // bindingNotify
    COVRA_MSG_BINDING_INSTALL,     // bindingRequest
    0,                             // bindingInstall
    COVRA_MSG_STATUS,              // bindingRemove
    COVRA_MSG_FLOW_INSTALL,        // flowRequest
    COVRA_MSG_STATUS,              // flowInstall
    COVRA_MSG_STATUS,              // flowRemove
    COVRA_MSG_FLOW_INFORM_ACCEPT,  // flowRadioInform
    COVRA_MSG_FLOW_INFORM_ACCEPT,  // flowServiceInform
    0,                             // flowInformAccept
};

} // namespace

const char *covra_type_name(unsigned type)
{
    return type < ARRAY_SIZE(type_names) ? type_names[type] : "??";
}

unsigned covra_expected_reply(unsigned type)
{
    return type < ARRAY_SIZE(expected_reply) ? expected_reply[type] : 0;
}
