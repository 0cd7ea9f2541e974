/*
 * Checks the exact text that the hex dump types write, by streaming each one into a string and
 * comparing the whole result. The bytes come from small local buffers that outlive the comparison,
 * and the padding between the columns is written as counted spaces. The printer behind ZarvoBufPH
 * is shared by its objects, so the test that installs another one has to put the former back
 * before it ends.
 */
#include "util/zarvo_buf_ph.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace zarvo;

namespace {

template <typename Dump>
std::string print(const Dump& dump)
{
    std::ostringstream os;
    os << dump << 255; // the number shows that the stream is left in decimal
    return os.str();
}

std::vector<uint8_t> bytesFrom(uint8_t first, size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

const std::string fullLine =
    "0000:  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABCDEFGH IJKLMNOP\n";

TEST(BufPH, PrintsTheHexAndCharacterColumns)
{
    std::vector<uint8_t> sixteen = bytesFrom(0x41, 16);
    EXPECT_EQ(fullLine + "255", print(BufPH(sixteen)));

    // The seventeenth byte, 0x51, opens a second row at offset 0x10. It fills 2 of the 48 hex
    // columns, so 46 blanks and two separating spaces follow: the 47 here plus the one before Q.
    std::vector<uint8_t> seventeen = bytesFrom(0x41, 17);
    EXPECT_EQ(fullLine + "0010:  51" + std::string(47, ' ') + " Q\n255",
              print(BufPH(seventeen.data(), seventeen.size(), 0)));

    std::vector<uint8_t> nine = bytesFrom(0x41, 9);
    EXPECT_EQ("0000:  41 42 43 44 45 46 47 48  49" + std::string(22, ' ') + " ABCDEFGH I\n255",
              print(BufPH(nine.data(), nine.data() + nine.size())));
}

TEST(BufPH, PrintsOffsetsAndUnprintableBytes)
{
    const uint8_t zero[] = {0x00};
    EXPECT_EQ("10000:  00" + std::string(47, ' ') + " .\n255", print(BufPH(zero, 1, 0x10000)));

    // Stored as char, 0x80 may be negative, yet it has to print as 80 without sign extension.
    // Space and 0x7E are the two ends of printable ASCII and show as themselves.
    const char mixed[] = {0x00, 0x7F, static_cast<char>(0x80), 0x20, 0x7E};
    EXPECT_EQ("0000:  00 7f 80 20 7e" + std::string(35, ' ') + " ... ~\n255",
              print(BufPH(mixed, sizeof mixed, 0)));

    EXPECT_EQ("255", print(BufPH(zero, 0, 0)));
}

TEST(BufPH, ShortAndSumForms)
{
    const uint8_t bytes[] = {0x0A, 0xFF};
    EXPECT_EQ("0aff255", print(BufPHShort(bytes, sizeof bytes)));

    // The sum outgrows a byte: 0xFF + 0x01 gives 256, shown in decimal and then in hex.
    const uint8_t sum[] = {0xFF, 0x01};
    EXPECT_EQ("Sum: 256 [100]\n255", print(BufPHSum(sum, sizeof sum)));
    EXPECT_EQ("Sum: 0 [0]\n255", print(BufPHSum(sum, 0)));
}

TEST(ZarvoBufPH, DefaultPrinterDumpsAtMostMaxSizeBytes)
{
    std::vector<uint8_t> ten = bytesFrom(0x41, 10);
    ZarvoBufPH dump(ten.data(), ten.size(), 1, 4);
    EXPECT_EQ(print(BufPH(ten.data(), 4, 0)), print(dump));

    ZarvoBufPH wide(reinterpret_cast<const char*>(ten.data()), ten.size(), 1, 256);
    EXPECT_EQ(print(BufPH(ten)), print(wide));
}

std::ostream& markerPrinter(std::ostream& os, const ZarvoBufPH& dump)
{
    return os << "packets of " << dump.size() << " bytes, level " << dump.level() << ";";
}

TEST(ZarvoBufPH, InstallReturnsThePrinterItReplaced)
{
    const uint8_t bytes[] = {1, 2, 3};
    ZarvoBufPH dump(bytes, sizeof bytes, 7, 256);
    std::string plain = print(dump);

    // The default printer has to be in place on entry, since install hands back what it replaces.
    ZarvoBufPH::Printer previous = ZarvoBufPH::install(&markerPrinter);
    EXPECT_EQ(&ZarvoBufPH::defaultPrinter, previous);
    EXPECT_EQ("packets of 3 bytes, level 7;255", print(dump));
    std::ostringstream direct;
    ZarvoBufPH::currentPrinter(direct, dump);
    EXPECT_EQ("packets of 3 bytes, level 7;", direct.str());

    EXPECT_EQ(&markerPrinter, ZarvoBufPH::install(previous));
    EXPECT_EQ(plain, print(dump));
}

TEST(BufAccess, ResetKeepsThePointer)
{
    const char text[] = "abc";
    BufAccess access(text, 3);
    EXPECT_EQ(text, access.beginC());
    EXPECT_EQ(3u, access.size());
    access.reset();
    EXPECT_EQ(0u, access.size());
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(text), access.begin());
}

} // namespace
