// A device on the LAN that misbehaves, through the C API: it cuts its
// discovery or connect answers short, answers the key exchange with another
// session's identifier or with the answer of the session before, or seals
// its data-phase packets under a code that no side knows (their seal still
// good). Each time the client's stream open fails with its status within its
// time limit and a margin, having logged why where it logs a refusal and
// resent its request where it drops the answers; once the device behaves
// again, the next stream of the same session carries an echo byte-exact.
#include "e2e/echo_measure.h"
#include "e2e/lan_scenario_fixture.h"

#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/stream_responder.h"

#include <gtest/gtest.h>

#include <iostream>

namespace zarvo {
namespace {

using namespace lan_scenario;
using zarvo_test::LanTestDevice;
using zarvo_test::echo;
using Truncation = LanTestDevice::Truncation;
using PskFault = LanTestDevice::PskFault;

// A stream opens within this on a connected framing, or fails.
const int streamOpenLimitMs = 8000;
// Room for the sanitizers and a loaded machine: shows no hang, measures nothing.
const int misbehavingMarginMs = 2000;

size_t discoveryRequests(const LanTestDevice& device)
{
    return device.received().size() - device.connectDatagrams().size();
}

template <Header::type_t type>
size_t requestsOf(const LanTestDevice& device)
{
    return device.receivedOfType(type).size();
}

struct Misbehaviour
{
    const char* what;
    bool preSharedKey;
    Truncation truncation;
    PskFault pskFault;
    bool unknownDataCode;
    zarvo_status status;
    int limitMs;
    // What the client logs as it refuses; empty where it drops the packet silently.
    const char* logged;
    // Counts the request that the client sends again while it drops the
    // answers; null where it does not wait for another answer.
    size_t (*requests)(const LanTestDevice&);
    // The session's connection outlives the failed open and carries the
    // next stream; otherwise the next stream connects anew.
    bool keepsConnection;
};

class MisbehavingDeviceTest : public LanScenarioFixture
{
protected:
    void misbehave(Truncation truncation, PskFault pskFault, bool unknownDataCode)
    {
        device_->lan().setTruncation(truncation);
        device_->lan().setPskFault(pskFault);
        device_->setUnknownDataCode(unknownDataCode);
    }
};

TEST_F(MisbehavingDeviceTest, EachMisbehaviourFailsTheOpenWithItsStatusAndTheNextStreamEchoes)
{
    // Dropped answers leave the connect to run out; a replayed answer fails
    // the challenge at once, but the connect still waits out the remote
    // attempt. The rows that need the session before follow a row whose
    // correct connect made it. Data-phase packets that do not decrypt fail
    // the stream open while the connection waits out its first, longer
    // inactivity limit; packets that decrypt again keep it.
    const Misbehaviour rows[] = {
        {"truncated discovery answer", false, Truncation::DiscoveryAnswers, PskFault::None, false,
         ZARVO_HOST_CONNECT_FAILED, connectTimeOutMs, "", discoveryRequests, false},
        {"truncated connect answer", false, Truncation::ConnectAnswers, PskFault::None, false,
         ZARVO_HOST_CONNECT_FAILED, connectTimeOutMs, "", requestsOf<Header::U_CONNECT>, false},
        {"truncated key-exchange answer", true, Truncation::ConnectAnswers, PskFault::None, false,
         ZARVO_HOST_CONNECT_FAILED, connectTimeOutMs, "", requestsOf<Header::U_CONNECT_PSK>, false},
        {"another session's identifier", true, Truncation::None, PskFault::OtherSessionsNsi, false,
         ZARVO_HOST_CONNECT_FAILED, connectTimeOutMs,
         "nsi received in U_CONNECT_PSK packet does not match nsi provided", requestsOf<Header::U_CONNECT_PSK>, false},
        {"the answer of the session before", true, Truncation::None, PskFault::ReplayedAnswer, false,
         ZARVO_HOST_CONNECT_FAILED, connectTimeOutMs, "non handled error code Challenge failed", nullptr, false},
        {"unknown data code", false, Truncation::None, PskFault::None, true, ZARVO_FAILED, streamOpenLimitMs, "",
         nullptr, true},
        {"unknown data code under the key", true, Truncation::None, PskFault::None, true, ZARVO_FAILED,
         streamOpenLimitMs, "", nullptr, true},
    };
    const Bytes out = streamPattern(4096, 9);
    for (const Misbehaviour& row : rows) {
        SCOPED_TRACE(row.what);
        openFreshSession();
        if (row.preSharedKey) {
            ASSERT_EQ(ZARVO_OK, giveTheDevicesKey());
        }
        misbehave(row.truncation, row.pskFault, row.unknownDataCode);
        LogCapture log;
        // Shows a packet dropped for its seal rather than for its code.
        PacketLogLevel badIntegrity(Log::CRYPTO, LogMask::user4);
        const size_t requests = row.requests ? row.requests(device_->lan()) : 0;
        const auto start = Clock::now();
        zarvo_opaque_stream refused = nullptr;
        EXPECT_EQ(row.status, zarvoStreamOpen(&refused, session_, deviceId));
        const double failedMs = millisecondsSince(start);
        EXPECT_EQ(nullptr, refused);
        if (refused)
            zarvoStreamClose(refused);
        EXPECT_LT(failedMs, row.limitMs + misbehavingMarginMs);
        if (*row.logged) {
            EXPECT_TRUE(log.contains(row.logged));
        }
        if (row.unknownDataCode) {
            EXPECT_FALSE(log.contains("Bad Integrity"));
        }
        if (row.requests) {
            EXPECT_GE(row.requests(device_->lan()) - requests, 2u);
        }
        std::cout << row.what << ": failed after " << failedMs << " ms" << std::endl;

        misbehave(Truncation::None, PskFault::None, false);
        const int dataPhases = device_->dataPhases();
        zarvo_opaque_stream stream = openStream();
        ASSERT_NE(nullptr, stream);
        EXPECT_EQ(out, echo(stream, out));
        EXPECT_EQ(ZARVO_OK, zarvoStreamClose(stream));
        EXPECT_EQ(dataPhases + (row.keepsConnection ? 0 : 1), device_->dataPhases());
    }
}

} // namespace
} // namespace zarvo
