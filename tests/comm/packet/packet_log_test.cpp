// Packet logging and printing: the summary, the full form, the traffic lines
// at each PROTOCOL mask, and the byte-dump packet printer.
#include "comm/packet/logutil.h"
#include "comm/packet/zarvopacketph.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"
#include "util/object_tracker.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

namespace zarvo {
namespace {

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// A 4-byte payload head and 3 data bytes make 7, which with the 16-byte header gives the 23 bytes
// seen in the expected lines.
const Bytes nonceWire = payloadBytes(0x32, 0, {1, 2, 3});
const boost::asio::ip::udp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 4000);

// Counts the packets constructed while it is installed, which reveals whether a logging call
// parsed its bytes.
class PacketCounter : public ObjectTrackerHandler
{
public:
    void incObjectCount(const std::string& name) override
    {
        // Other tracked classes report through the same handler and must not be counted.
        if (name == "zarvo::Packet")
            ++made;
    }
    // Destruction is ignored, so a packet that was made and already dropped still shows in the
    // count.
    void decObjectCount(const std::string&) override {}
    std::atomic<int> made{0};
};

template <class T>
std::string text(const T& printable)
{
    std::ostringstream os;
    os << printable;
    return os.str();
}

class PacketLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test starts with these levels off and turns on just the ones it is about; a level
        // left on would add text to the output compared.
        for (LogMask::log_t level : {LogMask::trace, LogMask::trffc, LogMask::verb1,
                                     LogMask::verb2, LogMask::info})
            Log::disableEnum(Log::PROTOCOL, level, __FILE__, __LINE__);
    }

    LogSetting saved_{true};
    const Bytes datagram_ = packetBytes(Header::U_CONNECT, nonceWire);
};

TEST_F(PacketLogTest, Summaries)
{
    Bytes bytes = datagram_;
    auto packet = Packet::create(gsl::span<const uint8_t>(bytes.data(), bytes.size()));
    EXPECT_EQ("(7.9.0) U_CONNECT Request[v2,#5], 23 bytes", text(PacketHdrPH(*packet, false)));
    // The short form leaves out the address, the version and the sequence number.
    EXPECT_EQ("U_CONNECT Request, 23 bytes", text(PacketHdrPH(*packet, true)));
    packet->setHeaderRetrans(2);
    // A nonzero retransmission count follows the sequence number; a count of 0 is left out, as
    // above.
    EXPECT_EQ("(7.9.0) U_CONNECT Request[v2,#5,2], 23 bytes", text(PacketHdrPH(*packet, false)));

    // Byte 10 is the retransmission byte, and 0x08 is one of its reserved bits. The count stays 0
    // and the summary omits it, yet the header line prints r=0 because the raw byte isn't 0.
    bytes[10] = 0x08;
    auto reserved = Packet::create(gsl::span<const uint8_t>(bytes.data(), bytes.size()));
    EXPECT_EQ("(7.9.0) U_CONNECT Request[v2,#5], 23 bytes", text(PacketHdrPH(*reserved, false)));
    EXPECT_NE(std::string::npos, text(*reserved).find(" r=0"));
}

TEST_F(PacketLogTest, FullFormByDetailLevel)
{
    auto packet = Packet::create(gsl::span<const uint8_t>(datagram_.data(), datagram_.size()));
    // With the detail levels off, a packet prints as its header line plus its state.
    EXPECT_EQ(text(packet->header()) + " S=DECODED", text(*packet));
    packet->readPayloads();
    PacketLogLevel verb1(Log::PROTOCOL, LogMask::verb1);
    const std::string one = text(PacketPH(*packet));
    // verb1 adds the payloads below the header line but not yet the byte dump, which comes with
    // verb2.
    EXPECT_NE(std::string::npos, one.find(" S=DECODED\n---- Payload : NONCE"));
    EXPECT_EQ(std::string::npos, one.find("Encoded"));
    EXPECT_EQ(one, text(PacketBodyPH(*packet)));
    PacketLogLevel verb2(Log::PROTOCOL, LogMask::verb2);
    EXPECT_NE(std::string::npos, text(*packet).find("-------- Encoded: --------\n"));
}

TEST_F(PacketLogTest, TraceAloneGivesOneLine)
{
    PacketLogLevel trace(Log::PROTOCOL, LogMask::trace);
    LogCapture capture;
    PacketLogUtil::logReceiver(5000, peer, datagram_.data(), datagram_.size());
    const auto lines = capture.linesContaining("U_CONNECT");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("(7.9.0) U_CONNECT Request[v2,#5], 23 bytes, :5000 <--- 127.0.0.1:4000"));
    // Without traffic logging the entry ends after the summary and the addresses.
    EXPECT_EQ(std::string::npos, lines[0].find("\n"));
}

TEST_F(PacketLogTest, TrafficAddsTheFullFormAndVerb2TheDump)
{
    PacketLogLevel trace(Log::PROTOCOL, LogMask::trace);
    PacketLogLevel traffic(Log::PROTOCOL, LogMask::trffc);
    {
        // This capture ends with its block, so the verb2 part below counts only its own entry.
        LogCapture capture;
        PacketLogUtil::logSender(5000, peer, datagram_.data(), datagram_.size());
        const auto lines = capture.linesContaining("U_CONNECT");
        ASSERT_EQ(1u, lines.size());
        // Summary and full form are one log entry with a line break inside, which is why a single
        // match is expected.
        EXPECT_NE(std::string::npos, lines[0].find(", :5000 ---> 127.0.0.1:4000\n==== Packet  :"));
        EXPECT_NE(std::string::npos, lines[0].find(" S=DECODED"));
        EXPECT_EQ(std::string::npos, lines[0].find("Encoded"));
    }
    PacketLogLevel verb2(Log::PROTOCOL, LogMask::verb2);
    LogCapture capture;
    PacketLogUtil::logReceiver(5000, peer, datagram_.data(), datagram_.size());
    const auto lines = capture.linesContaining("U_CONNECT");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("-------- Encoded: --------"));
}

TEST_F(PacketLogTest, NothingIsParsedWhenTraceIsOff)
{
    auto counter = boost::make_shared<PacketCounter>();
    // The handler is installed for the whole process, so the earlier one is kept and put back at
    // the end.
    boost::shared_ptr<ObjectTrackerHandler> previous = ObjectTrackerSingleton::installed();
    ObjectTrackerSingleton::install(counter);
    LogCapture capture;
    const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 1);
    // These four calls cover both directions with the UDP and the TCP endpoint forms.
    PacketLogUtil::logReceiver(5000, peer, datagram_.data(), datagram_.size());
    PacketLogUtil::logSender(5000, peer, datagram_.data(), datagram_.size());
    PacketLogUtil::logReceiver(local, local, datagram_.data(), datagram_.size());
    PacketLogUtil::logSender(local, local, datagram_.data(), datagram_.size());
    // Parsing would have constructed a packet, so 0 shows that the raw bytes were left alone. This
    // check has to come before the packet created below.
    EXPECT_EQ(0, counter->made.load());
    EXPECT_TRUE(capture.linesContaining("U_CONNECT").empty());

    // The packet form of a sent datagram still logs at trffc alone.
    auto packet = Packet::create(gsl::span<const uint8_t>(datagram_.data(), datagram_.size()));
    PacketLogLevel traffic(Log::PROTOCOL, LogMask::trffc);
    PacketLogUtil::logSender(5000, peer, *packet, false);
    EXPECT_EQ(1u, capture.linesContaining("U_CONNECT").size());
    ObjectTrackerSingleton::install(previous);
}

TEST_F(PacketLogTest, PrinterSplitsBytesIntoPackets)
{
    PacketLogLevel verb1(Log::PROTOCOL, LogMask::verb1);
    const Bytes second = packetBytes(Header::U_ALIVE, {});
    // 10 bytes are fewer than the 16 of a fixed header, so they can't be a packet and must come
    // out as a plain dump.
    const Bytes stray(10, 0xEE);
    const Bytes all = concat({datagram_, second, stray});
    std::ostringstream printer;
    packet_printer(printer, ZarvoBufPH(all.data(), all.size(), 0, 1000));
    const std::string printed = printer.str();
    const size_t first = printed.find("==== Packet  : U_CONNECT");
    const size_t next = printed.find("==== Packet  : U_ALIVE");
    ASSERT_NE(std::string::npos, first);
    ASSERT_NE(std::string::npos, next);
    EXPECT_LT(first, next);
    std::ostringstream strayDump;
    strayDump << BufPH(stray.data(), stray.size(), 0);
    // Compares the end of the output with the dump of the stray bytes alone.
    EXPECT_EQ(strayDump.str(), printed.substr(printed.size() - strayDump.str().size()));

    Bytes zeroLength = datagram_;
    // Bytes 14 and 15 hold the total length. A packet of length 0 would not move the printer
    // forward, so the bytes are dumped instead, and only the 8 that the limit allows.
    zeroLength[14] = 0;
    zeroLength[15] = 0;
    std::ostringstream os;
    packet_printer(os, ZarvoBufPH(zeroLength.data(), zeroLength.size(), 0, 8));
    std::ostringstream oneDump;
    oneDump << BufPH(zeroLength.data(), 8, 0);
    EXPECT_EQ(oneDump.str(), os.str());

    // Returns the printer that was installed before, which is put back below because the setting
    // is shared.
    const ZarvoBufPH::Printer before = installPacketPrinter();
    std::ostringstream installed;
    installed << ZarvoBufPH(datagram_.data(), datagram_.size(), 0, 1000);
    EXPECT_EQ(0u, installed.str().find("==== Packet  : U_CONNECT"));
    ZarvoBufPH::install(before);
}

} // namespace
} // namespace zarvo
