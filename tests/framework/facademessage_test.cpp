// The handshake's automata message: copies of the encoded packet, prints
// without a handshake message, and sending through the UDP channel.
#include "comm/handshake/facade.h"
#include "comm/packet/packet.h"
#include "comm/packet/zarvopacketph.h"
#include "framework/facademessage.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zarvo {
namespace {

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// Encodes the packet before handing it over, so the messages built on this facade find an output
// buffer to copy.
boost::shared_ptr<Facade> encodedFacade()
{
    auto packet = std::make_shared<Packet>(2, Header::CP_REQ_SP, uint32_t(0x42));
    EXPECT_TRUE(packet->encode());
    boost::shared_ptr<Facade> facade(new Facade);
    facade->setPacket(packet);
    return facade;
}

TEST(FacadeMessage, ToBufferIsAFreshCopy)
{
    const auto facade = encodedFacade();
    FacadeMessage message(facade, AutomataId(1, 2, 3));
    const auto& out = *facade->packet()->getOBuffer();
    ASSERT_EQ(out.size(), message.messageBufferSize());
    auto copy = message.toBuffer();
    ASSERT_TRUE(copy);
    EXPECT_EQ(Bytes(out.start(), out.start() + out.size()), Bytes(copy.get(), copy.get() + out.size()));
    // The packet's first byte is 0, so the flipped copy now starts with 0xFF. If toBuffer handed
    // out the packet's own memory, the next check would read 0xFF there, and the second copy would
    // be spoiled too.
    copy[0] ^= 0xFF;
    EXPECT_EQ(0u, out.start()[0]);
    auto again = message.toBuffer();
    EXPECT_EQ(Bytes(out.start(), out.start() + out.size()), Bytes(again.get(), again.get() + out.size()));
    EXPECT_EQ(facade, message.getFacade());
    EXPECT_EQ(AutomataId(), message.getZink());
    EXPECT_TRUE(message.getEndpoint().isEmpty());

    std::ostringstream compact;
    message.printCompact(compact);
    std::ostringstream header;
    // Uses the packet header printer for the expected text: with a packet present, printCompact
    // must show exactly that header.
    header << PacketHdrPH(*facade->packet(), true);
    EXPECT_EQ(header.str(), compact.str());
}

TEST(FacadeMessage, WithoutAnEncodedFacade)
{
    LogCapture capture;
    // Two ways to have no bytes: no facade at all, and a facade without a packet.
    for (const auto& facade : {boost::shared_ptr<Facade>(), boost::shared_ptr<Facade>(new Facade)}) {
        FacadeMessage message(facade, AutomataId('a', 'b', 'c'));
        capture.clear();
        // A missing buffer is reported as the largest uint32_t, not as 0, so a caller must not
        // allocate by this size unchecked.
        EXPECT_EQ(0xFFFFFFFFu, message.messageBufferSize());
        EXPECT_FALSE(message.toBuffer());
        // One line comes from messageBufferSize and one from toBuffer. Without the clear above,
        // the second round would count 4.
        EXPECT_EQ(2u, capture.linesContaining("Could not get buffer from facade").size());
    }
    FacadeMessage message(boost::shared_ptr<Facade>(), AutomataId('a', 'b', 'c'));
    std::ostringstream expected;
    expected << "<no facade yet> id=" << AutomataId('a', 'b', 'c') << " zink=" << AutomataId();
    EXPECT_EQ(expected.str(), message.toString());
    std::ostringstream compact;
    message.printCompact(compact);
    EXPECT_EQ(expected.str(), compact.str());
    message.setFacade(encodedFacade());
    EXPECT_NE(expected.str(), message.toString());
}

} // namespace
} // namespace zarvo
