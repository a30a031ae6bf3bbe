// Where `lan` searches on a machine that bridges its links (a container host, a virtual switch):
// the bridge, once per family, and none of its ports, whose segments the bridge's own broadcast
// and multicast reach already.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/net/local_interfaces.h"
#include "tests/robustness/lan.h"
#include "tests/robustness/netns.h"

namespace parlix::robust {
namespace {

TEST(LanSearch, ABridgeIsSearchedAndNotItsPorts) {
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The switch's bridge has ports to two machines, and an address of its own.
    Lan lan;
    ASSERT_TRUE(lan.Switch("switch") && lan.Machine("a") && lan.Plug("a", "lan0", "switch") &&
                lan.Machine("b") && lan.Plug("b", "lan0", "switch") &&
                lan.Ip("switch", "addr add 10.77.0.254/24 brd + dev br0"))
        << lan.Error();
    ASSERT_TRUE(lan.Settle(3s));
    std::vector<std::string> searched;
    ASSERT_TRUE(lan.Inside("switch", [&] {
        for (const session::LanDestination& d : session::LanDestinations()) {
            searched.push_back(d.interfaceName + (d.multicast ? " multicast" : " broadcast ") +
                               (d.multicast ? "" : d.address.to_string()));
        }
    }));
    EXPECT_THAT(searched,
                ::testing::UnorderedElementsAre("br0 broadcast 10.77.0.255", "br0 multicast"));
}

}  // namespace
}  // namespace parlix::robust
