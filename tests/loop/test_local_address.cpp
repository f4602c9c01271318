#include "loop/uv/UvEventLoop.h"

#include <gtest/gtest.h>

using pump::loop::UvEventLoop;

// Connections can start only from a numeric address that this machine has.
TEST(UvEventLoop, ALocalAddressMustBeNumericAndThisMachines)
{
    EXPECT_TRUE(UvEventLoop::checkLocalAddress("127.0.0.1"));
    const struct
    {
        const char* address;
        const char* error; // the start of it
    } cases[] = {
        {"localhost", R"("localhost" is not a numeric IPv4 or IPv6 address)"},
        {"127.0.0.1 ", R"("127.0.0.1 " is not a numeric IPv4 or IPv6 address)"},
        {"", R"("" is not a numeric IPv4 or IPv6 address)"},
        // TEST-NET-1: documentation only, never a local address.
        {"192.0.2.1", R"("192.0.2.1" is not an address of this machine ()"},
    };
    for (const auto& c : cases) {
        const auto checked = UvEventLoop::checkLocalAddress(c.address);
        ASSERT_FALSE(checked) << c.address;
        EXPECT_EQ(checked.error().rfind(c.error, 0), 0u) << checked.error();
    }
}
