// The analysis behind the Linux NATs of the NAT lab (natlab.sh of the lab
// notes): run by hand inside the lab's private host namespace, with the STUN
// server and the expected verdicts in the environment, e.g.
//   ZARVO_NATLAB_SERVER=198.51.100.10
//   ZARVO_NATLAB_EXPECT="INDEPENDENT PORT_DEPENDENT hairpin=0 defect=0"
// Skipped everywhere else: it sends to the configured server.
#include "util/stun/stun_client.h"

#include "support/sockets_test_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace {

using namespace zarvo::stun;

std::string verdicts(const StunResult& result)
{
    std::ostringstream text;
    text << result.mappingType << ' ' << result.filteringType << " hairpin=" << result.hairpin << " defect="
         << (result.missingRouterFirewall ? (*result.missingRouterFirewall ? "1" : "0") : "-");
    return text.str();
}

TEST(StunNatLabTest, VerdictsMatchTheLab)
{
    const char* server = std::getenv("ZARVO_NATLAB_SERVER");
    const char* expected = std::getenv("ZARVO_NATLAB_EXPECT");
    if (!server || !expected)
        GTEST_SKIP() << "runs only in the NAT lab, given ZARVO_NATLAB_SERVER and ZARVO_NATLAB_EXPECT";
    zarvo_test::readTestConfiguration(std::string("stunServer=") + server + "\n");
    const AnalyzeSTUN analysis;
    std::cout << analysis;
    EXPECT_EQ(verdicts(analysis.result()), expected);
}

} // namespace
