// The client peer's datagram factory and the ids and fields of the connect messages.
#include "app/clientpeer/cp_facademessage.h"
#include "comm/packet/packet.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo {
namespace {

// Feeds raw datagrams to the client peer's message factory and checks which become messages, where
// these are addressed and what they carry. A table pairs each datagram with a piece of the
// message's printed text and its target, an empty text meaning that no message may result. The
// second test builds the connect messages directly and checks that their fields survive, that no
// redirect is set and that they do not count as executed without an automata.
ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

const Endpoint sender(endpoint::UdpAddress(boost::asio::ip::make_address("192.0.2.5"), 5566));

// Runs one datagram through a new factory, always with the same sender. The empty row passes size
// 0, where data() may be null.
boost::shared_ptr<Message> made(const Bytes& datagram)
{
    return ClientPeerFacadeMessageFactory().createMessage(datagram.data(), datagram.size(), sender);
}

TEST(ClientPeerFacadeMessageFactory, TurnsOnlyConnectDatagramsIntoMessages)
{
    struct Row
    {
        const char* what;
        // packetBytes puts 16 header bytes before the payload, so 7 payload bytes give the 23 that
        // are refused and 8 give the 24 that are accepted.
        Bytes datagram;
        const char* kind; // empty: no message
        AutomataId target;
    };
    // packetBytes makes headers of client part 7.
    const Row rows[] = {
        {"23 bytes", packetBytes(Header::CP_CONN_SP, Bytes(7, 0)), "", AutomataId()},
        {"24 bytes of CP_CONN_SP", packetBytes(Header::CP_CONN_SP, Bytes(8, 0)), "CpConnSpResponse",
         AutomataId('c', 7, 0)},
        {"CP_REQ_SP", packetBytes(Header::CP_REQ_SP, Bytes(12, 0)), "CpReqSpResponse", AutomataId('c', 7, 0)},
        {"U_CONNECT", packetBytes(Header::U_CONNECT, Bytes(10, 1)), "LocalMicroConnectPacket",
         AutomataId('m', 7, 0)},
        {"DATA", packetBytes(Header::DATA, Bytes(8, 0)), "", AutomataId()},
        {"empty", Bytes(), "", AutomataId()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const boost::shared_ptr<Message> message = made(row.datagram);
        if (std::string(row.kind).empty()) {
            EXPECT_FALSE(message);
            continue;
        }
        // Must stop the test on null, because the lines below dereference the message.
        ASSERT_TRUE(message);
        EXPECT_EQ(row.target, message->getAutomataId());
        EXPECT_EQ(AutomataId(), message->getZink());
        EXPECT_NE(std::string::npos, message->toString().find(row.kind)) << message->toString();
        // Which of the two casts succeeds depends on the row: a response holds a parsed packet
        // with the sender's endpoint, while a local connect message keeps the raw bytes.
        if (const auto response = boost::dynamic_pointer_cast<PacketMessage>(message)) {
            ASSERT_TRUE(response->packet());
            EXPECT_EQ(7u, response->packet()->nsiCP());
            EXPECT_EQ(sender.toString(), response->packet()->endpoint().toString());
        }
        if (const auto local = boost::dynamic_pointer_cast<LocalMicroConnectPacket>(message)) {
            // Compares the entire datagram, so the header must be kept along with the payload.
            EXPECT_EQ(row.datagram, local->bytes());
        }
    }
}

TEST(ConnectMessages, CarryTheirFieldsWithoutARedirect)
{
    const AutomataId race('n', 12, 0);
    // The 12 travels as a field of its own and leaves the target at 'C', 0, 0.
    const auto ended = CpConnectEnded::create(AutomataId('C', 0, 0), 12, ConnectionData::UDP);
    EXPECT_EQ(AutomataId('C', 0, 0), ended->getAutomataId());
    EXPECT_EQ(12u, ended->nsiCP());
    EXPECT_EQ(ConnectionData::UDP, ended->result());

    const auto failed = boost::system::errc::make_error_code(boost::system::errc::timed_out);
    const auto local = CpLocalConnectEnded::create(race, LocalConnectionResult(failed));
    EXPECT_EQ(race, local->getAutomataId());
    // Has to stop the test if it fails, since std::get throws when the variant holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<boost::system::error_code>(local->result()));
    EXPECT_EQ(failed, std::get<boost::system::error_code>(local->result()));

    const boost::shared_ptr<Message> others[] = {CpConnectTimeout::create(race), CpAbortConnect::create(race),
                                                 ended, local};
    for (const auto& message : others) {
        EXPECT_EQ(AutomataId(), message->getZink());
        // A separate pointer, so whatever isExecuted does with its argument leaves the array entry
        // as it is.
        boost::shared_ptr<Message> self = message;
        boost::shared_ptr<Automata> none;
        EXPECT_FALSE(message->isExecuted(self, none));
    }
}

} // namespace
} // namespace zarvo
