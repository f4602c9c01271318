// How a fleet holds SIGINT/SIGTERM while it runs and after it stopped.

#include "fleet/Fleet.h"

#include <gtest/gtest.h>

#include <csignal>
#include <variant>

using namespace pump::fleet;

namespace {

void ignoreRequest(int) {}

// The handler the process had before the fleet, put back at the end of the
// test whatever happens.
class SignalHandlers : public ::testing::Test
{
protected:
    SignalHandlers()
    {
        struct sigaction ours{};
        ours.sa_handler = ignoreRequest;
        sigemptyset(&ours.sa_mask);
        for (int i = 0; i < 2; ++i)
            sigaction(kSignals[i], &ours, &m_saved[i]);
    }
    ~SignalHandlers() override
    {
        for (int i = 0; i < 2; ++i)
            sigaction(kSignals[i], &m_saved[i], nullptr);
    }

    static void (*handlerOf(int signal))(int)
    {
        struct sigaction now{};
        sigaction(signal, nullptr, &now);
        return now.sa_handler;
    }

    static constexpr int kSignals[2] = {SIGINT, SIGTERM};
    struct sigaction m_saved[2];
};

// A second request while the fleet shuts down (coreutils' timeout may send
// two) must not find the default action, which would end the process with
// status 143; once the fleet is gone, the handler from before is back.
TEST_F(SignalHandlers, StayHandledThroughTheShutdownAndGoBackAfterIt)
{
    {
        FleetConfig config;
        config.pumps = {1, 1};
        config.idTemplate = DeviceIdTemplate::parse("p{n}").value();
        config.broker.host = "127.0.0.1";
        config.broker.port = 1; // never reached: the stop comes first
        Fleet fleet(std::move(config), {});
        EXPECT_EQ(fleet.run([] { return true; }), 0);
        for (const int signal : kSignals) {
            EXPECT_NE(handlerOf(signal), SIG_DFL) << signal;
            EXPECT_NE(handlerOf(signal), ignoreRequest) << signal; // the fleet's own, still
        }
        fleet.stop(); // a second request: nothing more to do
    }
    for (const int signal : kSignals)
        EXPECT_EQ(handlerOf(signal), ignoreRequest) << signal;
}

} // namespace
