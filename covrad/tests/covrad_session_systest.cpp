// The controller session with a real data plane on a simulated radio: a
// change of regulatory domain reaches the (fake) nl80211 kernel once and
// rebuilds every radio, which registers again; a domain the kernel refuses
// changes nothing.
#include <gtest/gtest.h>

#include "covrad/covrad_server.h"
#include "covrad_session_fixture.h"
#include "libdriver/genl_unix.h"
#include "libdriver/nl80211.h"
#include "sim_radio.h"
#include "vtrc/vantrelc.h"

using namespace covradtest;

namespace
{

class SessionOnRadio : public RadioSession
{
  protected:
    std::string country_string()
    {
        struct dot11_phy_mib phy;
        if (vtrc_get_device_phy(ctl->vantrel, radio->ifindex(), &phy) < 0)
            return "";
        return std::string(phy.dot11CountryString, 3);
    }

    long configure_country(const char *alpha2, uint32_t epoch)
    {
        Alpha2_t code;
        memset(&code, 0, sizeof(code));
        set_octets(&code, alpha2, 2);
        Covra_PDU_t p = pdu_of(Covra_PDU_PR_deviceConfigure);
        set_octets(&p.choice.deviceConfigure.deviceId, DEVICE, 6);
        p.choice.deviceConfigure.epochId = epoch;
        p.choice.deviceConfigure.environment = Environment_auto;
        p.choice.deviceConfigure.countryId = &code;
        return ask(p);
    }

    // A radio created and deleted again, its record waiting for a restart
    // as a failed one leaves it.
    void leave_awaiting_restart(struct covraRadio *record)
    {
        struct covrad_radio *old = create_radio();
        ASSERT_TRUE(old) << strerror(errno);
        *record = old->mib;
        covrad_ctl_delete_radio(ctl, old);
        ASSERT_TRUE(array_append(&ctl->restarts, record));
    }
};

TEST_F(SessionOnRadio, CountryChangeRestartsEveryRadioOnce)
{
    struct covrad_radio *first = create_radio();
    ASSERT_TRUE(first) << strerror(errno);
    memcpy(ctl->mib.covraCountryCode, "US", 3);
    script[COVRA_MSG_DEVICE_REGISTER] = [this](struct covra_session *s, const Covra_PDU_t *,
                                               uint32_t id) {
        Covra_PDU_t reply = device_accept(nullptr, 0);
        Alpha2_t *us = new Alpha2_t();
        set_octets(us, "US", 2);
        reply.choice.deviceAccept.countryId = us;
        covra_response(s, &reply, id);
        delete us;
    };
    connect();
    ASSERT_TRUE(run_until([&] { return count(COVRA_MSG_RADIO_REGISTER) == 1; }));
    EXPECT_EQ(set_reg_requests("US"), 0u); // in force already

    EXPECT_EQ(configure_country("DE", 6), StatusCode_success);
    EXPECT_EQ(set_reg_requests("DE"), 1u);
    EXPECT_STREQ(ctl->mib.covraCountryCode, "DE");
    EXPECT_EQ(ctl->num_radios, 1u);
    EXPECT_EQ(ctl->restarts.count, 0u);
    // Rebuilt with the environment letter, and registered again.
    EXPECT_EQ(country_string()[2], ' ');
    ASSERT_TRUE(run_until([&] { return count(COVRA_MSG_RADIO_REGISTER) == 2; }, 10000));
    run_until([] { return false; }, 10000);
    EXPECT_EQ(count(COVRA_MSG_RADIO_REGISTER), 2u);

    // A domain the kernel refuses: failure, and nothing changes.
    {
        std::lock_guard<std::mutex> lock(RadioWorld::radio->server()->mutex);
        RadioWorld::radio->kernel.inject(
            fake80211::Fault::failure(EINVAL, "", 0, NL80211_CMD_REQ_SET_REG));
    }
    EXPECT_EQ(configure_country("FR", 7), StatusCode_failure);
    EXPECT_STREQ(ctl->mib.covraCountryCode, "DE");
    EXPECT_EQ(ctl->device_epoch, 6u);
    run_until([] { return false; }, 5000);
    EXPECT_EQ(count(COVRA_MSG_RADIO_REGISTER), 2u);
}

// The user adds anew a radio that a restart could not re-create: the new
// radio takes its place, and the tick does not try to re-create the old one
// on the same interface for ever.
TEST_F(SessionOnRadio, AddingARadioWaitingForItsRestartReplacesIt)
{
    struct covraRadio record;
    ASSERT_NO_FATAL_FAILURE(leave_awaiting_restart(&record));

    std::vector<uint8_t> buf(1 << 16);
    struct covrad_msg *m = covrad_msg_init(buf.data(), COVRAD_MSG_ADD_RADIO);
    m->u.new_radio.radio = record;
    EXPECT_GT(covrad_ctl_cmd_add_radio(ctl, m, buf.size(), 1), 0) << strerror(errno);
    EXPECT_EQ(ctl->num_radios, 1u);
    EXPECT_EQ(ctl->restarts.count, 0u);
    covrad_ctl_tick(&ctl->tick_timer);
    EXPECT_EQ(ctl->num_radios, 1u);
    EXPECT_EQ(ctl->restarts.count, 0u);
}

// The tick re-creates a radio a restart could not: once the data plane
// takes it again, the radio is back and nothing waits any more.
TEST_F(SessionOnRadio, TheTickRecreatesARadioWaitingForItsRestart)
{
    struct covraRadio record;
    ASSERT_NO_FATAL_FAILURE(leave_awaiting_restart(&record));
    covrad_ctl_retry_restarts(ctl);
    EXPECT_EQ(ctl->num_radios, 1u);
    EXPECT_EQ(ctl->restarts.count, 0u);
    EXPECT_TRUE(covrad_ctl_find_radio_by_ifindex(ctl, record.covraRadioIfIndex));
}

} // namespace
