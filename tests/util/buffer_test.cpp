/*
 * Checks which bytes the readers and writers of util/buffer.h touch, and where their cursors stand
 * after success and after refusal. Tables of operations run against windows one byte too short,
 * exact and one byte too long, with recognizable byte patterns showing what moved. Further tests
 * cover the partial effects of two-part string operations, windows cut from other buffers, cursor
 * moves with their log lines, and the storage of the owning variants. Random records and random
 * reads close the file, with fixed seeds so that a failure can be repeated.
 */
#include "util/buffer.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <random>
#include <string>
#include <vector>

using namespace zarvo;

namespace {

// Source bytes 01 02 03 ... for readers.
std::vector<uint8_t> countingBytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i + 1);
    return bytes;
}

// Bytes 81 82 83 ... that writes put down.
std::vector<uint8_t> writtenBytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(0x81 + i);
    return bytes;
}

// Cannot be mistaken for a result, since hex() produces only digits and the letters a to f.
const std::string untouched = "untouched";

std::string hex(const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// A read that reports what it put into its output, or "untouched".
struct ReadCase
{
    const char* name;
    size_t need;
    std::function<bool(const IBuffer&, std::string& out)> op;
    std::string expected; // output on success over countingBytes
};

// Takes the value apart from its most significant byte down, so the text matches the source only
// if the read was big-endian. For uint16_t the source 01 02 must give 0x0102, which the shifts by
// 8 and 0 turn back into "0102".
template <typename T>
ReadCase integerRead(const char* name)
{
    std::vector<uint8_t> source = countingBytes(sizeof(T));
    return {name, sizeof(T),
            [](const IBuffer& in, std::string& out) {
                // The cast cuts the pattern to the width of T, 0x5A for one byte. The source
                // starts with 01, so a correct read never equals it.
                T sentinel = static_cast<T>(0x5A5A5A5A5A5A5A5AULL);
                T value = sentinel;
                bool ok = in.read(value);
                if (value == sentinel) {
                    out = untouched;
                    return ok;
                }
                uint8_t bytes[sizeof(T)];
                for (size_t i = 0; i < sizeof(T); ++i)
                    bytes[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
                out = hex(bytes, sizeof(T));
                return ok;
            },
            hex(source.data(), source.size())};
}

std::vector<ReadCase> readCases()
{
    const size_t n = 5;
    std::string runHex = hex(countingBytes(n).data(), n);
    return {
        integerRead<uint8_t>("read u8"),
        integerRead<uint16_t>("read u16"),
        integerRead<uint32_t>("read u32"),
        integerRead<uint64_t>("read u64"),
        {"read bytes", n,
         [n](const IBuffer& in, std::string& out) {
             std::vector<uint8_t> bytes(n, 0x5A);
             bool ok = in.read(bytes.data(), n);
             out = bytes == std::vector<uint8_t>(n, 0x5A) ? untouched : hex(bytes.data(), n);
             return ok;
         },
         runHex},
        {"read vector (appends)", n,
         [n](const IBuffer& in, std::string& out) {
             // The byte already there must survive in front, hence the "aa" before the expected
             // run.
             std::vector<uint8_t> bytes{0xAA};
             bool ok = in.read(bytes, n);
             out = bytes.size() == 1 ? untouched : hex(bytes.data(), bytes.size());
             return ok;
         },
         "aa" + runHex},
        {"read string (replaces)", n,
         [n](const IBuffer& in, std::string& out) {
             // The old text is longer than the five bytes read, so leftovers of it would show in
             // the result.
             std::string text = "old text";
             bool ok = in.read(text, n);
             out = text == "old text" ? untouched
                                      : hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
             return ok;
         },
         runHex},
        {"skip", n,
         [n](const IBuffer& in, std::string& out) {
             // A skip has no output, so success and refusal look alike here and only the cursor
             // and the return value tell them apart.
             out = untouched;
             return in.skip(n);
         },
         untouched},
    };
}

TEST(BufferBounds, ReadsFitOrLeaveEverythingAsItWas)
{
    for (const ReadCase& c : readCases()) {
        for (int delta : {-1, 0, 1}) {
            SCOPED_TRACE(std::string(c.name) + ", free = need " + std::to_string(delta));
            // One byte more than needed, so that the window of the +1 case is still backed by real
            // storage.
            std::vector<uint8_t> source = countingBytes(c.need + 1);
            // With delta -1 the unsigned sum wraps around to need - 1. For the one-byte read that
            // is an empty window.
            IBuffer in(source.data(), c.need + delta);
            std::string out;
            bool ok = c.op(in, out);
            EXPECT_EQ(delta >= 0, ok);
            // A refused read must leave the cursor at the start, not somewhere inside the value.
            EXPECT_EQ(ok ? c.need : 0u, in.used());
            EXPECT_EQ(ok ? c.expected : untouched, out);
        }
    }
}

// A write of the bytes 81 82 ... of its width.
struct WriteCase
{
    const char* name;
    size_t need;
    std::function<bool(OBuffer&)> op;
    // False for skip, which moves the cursor but must leave the filler in place.
    bool writesBytes;
};

std::vector<WriteCase> writeCases()
{
    const size_t n = 5;
    // Static because the lambdas below use it without capturing it and are called after this
    // function has returned.
    static const std::vector<uint8_t> run = writtenBytes(n);
    return {
        {"write u8", 1, [](OBuffer& out) { return out.write(uint8_t(0x81)); }, true},
        {"write u16", 2, [](OBuffer& out) { return out.write(uint16_t(0x8182)); }, true},
        {"write u32", 4, [](OBuffer& out) { return out.write(uint32_t(0x81828384)); }, true},
        {"write u64", 8,
         [](OBuffer& out) { return out.write(uint64_t(0x8182838485868788ULL)); }, true},
        {"write bytes", n, [](OBuffer& out) { return out.write(run.data(), run.size()); }, true},
        {"write vector", n, [](OBuffer& out) { return out.write(run); }, true},
        {"write string", n,
         [](OBuffer& out) { return out.write(std::string(run.begin(), run.end())); }, true},
        {"write span", n,
         [](OBuffer& out) { return out.write(gsl::span<const uint8_t>(run.data(), run.size())); },
         true},
        {"skip", n, [n](OBuffer& out) { return out.skip(n); }, false},
    };
}

TEST(BufferBounds, WritesFitOrWriteNothing)
{
    const uint8_t filler = 0xEE;
    for (const WriteCase& c : writeCases()) {
        for (int delta : {-1, 0, 1}) {
            SCOPED_TRACE(std::string(c.name) + ", free = need " + std::to_string(delta));
            // Four bytes beyond the need keep a write past the window inside the vector, where the
            // comparison with the filler shows it.
            std::vector<uint8_t> storage(c.need + 4, filler);
            OBuffer out(storage.data(), c.need + delta);
            bool ok = c.op(out);
            EXPECT_EQ(delta >= 0, ok);
            EXPECT_EQ(ok ? c.need : 0u, out.used());
            // The whole storage is compared, so a refused write that left its first bytes behind
            // fails as well.
            std::vector<uint8_t> expected(c.need + 4, filler);
            if (ok && c.writesBytes) {
                std::vector<uint8_t> bytes = writtenBytes(c.need);
                std::copy(bytes.begin(), bytes.end(), expected.begin());
            }
            EXPECT_EQ(expected, storage);
        }
    }
}

TEST(BufferBounds, IntegersAreBigEndian)
{
    // 1 + 2 + 4 + 8 bytes fill the buffer exactly, and the values are chosen to spell 01 to 0f in
    // order.
    OBufferOwner out(15);
    ASSERT_TRUE(out.write(uint8_t(0x01)));
    ASSERT_TRUE(out.write(uint16_t(0x0203)));
    ASSERT_TRUE(out.write(uint32_t(0x04050607)));
    ASSERT_TRUE(out.write(uint64_t(0x08090A0B0C0D0E0FULL)));
    EXPECT_EQ(countingBytes(15), out.toVector());
}

TEST(BufferBounds, FailedWideReadLeavesTheNarrowerOnesPossible)
{
    const uint8_t bytes[] = {0xA1, 0xA2, 0xA3};
    IBuffer in(bytes, sizeof bytes);
    uint32_t wide = 0;
    // Four bytes are wanted and three are there. The refusal consumes none, so the next read still
    // gets the first byte.
    EXPECT_FALSE(in.read(wide));
    uint8_t narrow = 0;
    EXPECT_TRUE(in.read(narrow));
    EXPECT_EQ(0xA1, narrow);
}

// The operation has two steps and the first is not undone: the length 5 is read, only two bytes
// follow, and the cursor stays at 2. A caller that wants to try again has to move back itself.
TEST(BufferStrings, ReadWithLengthConsumesTheLengthWhenTheTextIsShort)
{
    const uint8_t shortText[] = {0x00, 0x05, 'a', 'b'};
    IBuffer in(shortText, sizeof shortText);
    std::string text = "keep";
    EXPECT_FALSE(in.readStringWithLength(text));
    EXPECT_EQ(2u, in.used());
    EXPECT_EQ("keep", text);

    const uint8_t oneByte[] = {0x00};
    IBuffer tooShortForLength(oneByte, sizeof oneByte);
    EXPECT_FALSE(tooShortForLength.readStringWithLength(text));
    // One byte cannot hold the two-byte length, so here nothing at all is consumed.
    EXPECT_EQ(0u, tooShortForLength.used());

    const uint8_t fitting[] = {0x00, 0x02, 'a', 'b', 'c'};
    IBuffer fits(fitting, sizeof fitting);
    EXPECT_TRUE(fits.readStringWithLength(text));
    EXPECT_EQ("ab", text);
    EXPECT_EQ(4u, fits.used());
}

TEST(BufferStrings, WriteWithLengthLeavesTheLengthFieldWhenTheTextIsShort)
{
    std::vector<uint8_t> storage(8, 0xEE);
    OBuffer noRoomForLength(storage.data(), 1);
    EXPECT_FALSE(noRoomForLength.writeStringWithLength("abc"));
    EXPECT_EQ(0u, noRoomForLength.used());
    EXPECT_EQ(0xEE, storage[0]);

    // Room for the length and two of the three characters. The length 00 03 stays written, the
    // text is left out entirely and the cursor stands at 2.
    OBuffer noRoomForText(storage.data(), 4);
    EXPECT_FALSE(noRoomForText.writeStringWithLength("abc"));
    EXPECT_EQ(2u, noRoomForText.used());
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x03, 0xEE, 0xEE}),
              std::vector<uint8_t>(storage.begin(), storage.begin() + 4));

    OBuffer fits(storage.data(), 5);
    EXPECT_TRUE(fits.writeStringWithLength("abc"));
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x03, 'a', 'b', 'c'}), fits.toVector());
}

TEST(BufferStrings, WriteWithLengthRefusesTextsTheLengthFieldCannotHold)
{
    OBufferOwner out(70000);
    // 65536 needs 17 bits and would be stored as 0 in the two-byte length. It is refused before
    // anything is written, although the buffer has room for it.
    EXPECT_FALSE(out.writeStringWithLength(std::string(65536, 'x')));
    EXPECT_EQ(0u, out.used());
    EXPECT_EQ(std::vector<uint8_t>(70000, 0), std::vector<uint8_t>(out.start(), out.end()));

    // The longest text the length can describe: 65535 bytes plus 2 for the length make 65537.
    ASSERT_TRUE(out.writeStringWithLength(std::string(65535, 'y')));
    EXPECT_EQ(65537u, out.used());
    IBuffer in(out);
    std::string text;
    ASSERT_TRUE(in.readStringWithLength(text));
    EXPECT_EQ(std::string(65535, 'y'), text);
}

TEST(BufferStrings, NullTerminatedWriteLeavesTheTextWhenTheTerminatorIsShort)
{
    std::vector<uint8_t> storage(5, 0xEE);
    // The text itself does not fit, so nothing is written.
    OBuffer tooSmall(storage.data(), 2);
    EXPECT_FALSE(tooSmall.writeNullTerminatedString("abc"));
    EXPECT_EQ(0u, tooSmall.used());
    EXPECT_EQ(std::vector<uint8_t>(5, 0xEE), storage);

    // The text fits exactly and is written, then the terminator finds no room. The call fails with
    // the cursor at the end and the text left in the storage.
    OBuffer noTerminator(storage.data(), 3);
    EXPECT_FALSE(noTerminator.writeNullTerminatedString("abc"));
    EXPECT_EQ(noTerminator.end(), noTerminator.getPos());
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c', 0xEE, 0xEE}), storage);

    OBuffer fits(storage.data(), 4);
    EXPECT_TRUE(fits.writeNullTerminatedString("abc"));
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c', 0x00}), fits.toVector());
}

TEST(BufferStrings, NullTerminatedReadStaysInsideTheWindow)
{
    const uint8_t bytes[] = {'a', 'b', 0x00, 'c', 'd', 0x00};
    IBuffer in(bytes, sizeof bytes);
    std::string text = "keep";
    ASSERT_TRUE(in.readNullTerminatedString(text));
    EXPECT_EQ("ab", text);
    // The cursor also passes the terminator, which is not part of the text.
    EXPECT_EQ(3u, in.used());

    // The second terminator lies just outside this window.
    IBuffer window(in, 2);
    EXPECT_FALSE(window.readNullTerminatedString(text));
    EXPECT_EQ(0u, window.used());
    EXPECT_EQ("ab", text);

    IBuffer empty(in, 0);
    EXPECT_FALSE(empty.readNullTerminatedString(text));
}

TEST(BufferStrings, ReadRestTakesEverythingLeft)
{
    const uint8_t bytes[] = {'x', 'a', 'b'};
    IBuffer in(bytes, sizeof bytes);
    ASSERT_TRUE(in.skip(1));
    std::string text;
    EXPECT_TRUE(in.readRestAsString(text));
    EXPECT_EQ("ab", text);
    EXPECT_EQ(0u, in.free());
    // With nothing left the call still succeeds and replaces the old text with an empty one.
    EXPECT_TRUE(in.readRestAsString(text));
    EXPECT_EQ("", text);
}

// An offset and a length to cut from a five-byte buffer, and whether that window is granted.
struct WindowRow
{
    size_t offset;
    size_t length;
    bool valid;
};

// The offset must lie below the size, so {5, 0} is refused even though it is empty, while {0, 0}
// is granted. In the row {2, max - 1} the sum wraps around to 0, so a check of offset + length
// against 5 would let it through.
const WindowRow windowRows[] = {
    {5, 0, false},
    {2, 3, true},
    {2, 4, false},
    {0, 5, true},
    {4, 1, true},
    {0, 0, true},
    {std::numeric_limits<size_t>::max(), 1, false},
    {1, std::numeric_limits<size_t>::max(), false},
    {std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max(), false},
    {2, std::numeric_limits<size_t>::max() - 1, false},
};

TEST(BufferWindows, ReaderWindowsCheckOffsetAndLengthWithoutOverflow)
{
    std::vector<uint8_t> bytes = countingBytes(5);
    IBuffer parent(bytes.data(), bytes.size());
    ASSERT_TRUE(parent.skip(4)); // the window does not depend on the cursor
    for (const WindowRow& row : windowRows) {
        SCOPED_TRACE("offset " + std::to_string(row.offset) + ", length " + std::to_string(row.length));
        IBuffer window(parent, row.offset, row.length);
        if (!row.valid) {
            // A refused window is an empty buffer, not an exception, and reads from it fail.
            EXPECT_EQ(0u, window.size());
            uint8_t byte;
            EXPECT_FALSE(window.read(byte));
            continue;
        }
        EXPECT_EQ(row.length, window.size());
        EXPECT_EQ(bytes.data() + row.offset, window.start());
        EXPECT_EQ(window.start(), window.getPos());
    }
    EXPECT_EQ(4u, parent.used());
}

TEST(BufferWindows, WriterWindowsFollowTheSameRule)
{
    std::vector<uint8_t> bytes(5, 0xEE);
    OBuffer parent(bytes.data(), bytes.size());
    for (const WindowRow& row : windowRows) {
        SCOPED_TRACE("offset " + std::to_string(row.offset) + ", length " + std::to_string(row.length));
        OBuffer window(parent, row.offset, row.length);
        EXPECT_EQ(row.valid ? row.length : 0u, window.size());
        if (!row.valid) {
            EXPECT_FALSE(window.write(uint8_t(0)));
        }
    }
    // The window shares the parent's storage, so the two bytes land at offsets 2 and 3 of the
    // vector.
    OBuffer middle(parent, 2, 3);
    EXPECT_TRUE(middle.write(uint16_t(0x0102)));
    EXPECT_EQ((std::vector<uint8_t>{0xEE, 0xEE, 0x01, 0x02, 0xEE}), bytes);
}

TEST(BufferWindows, SubReaderTakesTheParentsNextBytesOrNothing)
{
    std::vector<uint8_t> bytes = countingBytes(6);
    IBuffer parent(bytes.data(), bytes.size());
    ASSERT_TRUE(parent.skip(2));

    // Only four bytes are left behind the cursor. Asking for ten gives an empty reader, not a
    // shortened one.
    IBuffer tooLong(parent, 10);
    EXPECT_EQ(0u, tooLong.size());
    uint8_t byte;
    EXPECT_FALSE(tooLong.read(byte));

    IBuffer exact(parent, 4);
    EXPECT_EQ(4u, exact.size());
    ASSERT_TRUE(exact.read(byte));
    EXPECT_EQ(3, byte);
    // Cutting a sub-reader and reading from it leave the parent's cursor where it was. The caller
    // has to skip those bytes in the parent itself.
    EXPECT_EQ(2u, parent.used());

    IBuffer huge(parent, std::numeric_limits<size_t>::max());
    EXPECT_EQ(0u, huge.size());
}

TEST(BufferCursor, GoBackAndGoToStayInsideTheirRanges)
{
    // The window leaves one byte of storage on each side to aim at.
    std::vector<uint8_t> bytes = countingBytes(10);
    IBuffer in(bytes.data() + 1, 8);
    ASSERT_TRUE(in.skip(3));
    const uint8_t* ahead = in.start() + 5;

    // goBack() refuses a position ahead of the cursor, even one inside the window. goTo() accepts
    // the same position.
    EXPECT_FALSE(in.goBack(ahead));
    EXPECT_EQ(3u, in.used());
    EXPECT_TRUE(in.goTo(ahead));
    EXPECT_EQ(5u, in.used());
    EXPECT_TRUE(in.goBack(in.start() + 1));
    EXPECT_EQ(1u, in.used());
    // The end itself, one past the last byte, is a valid target. The window ends at bytes.data() +
    // 9, so the next position is refused.
    EXPECT_TRUE(in.goTo(in.end()));
    EXPECT_FALSE(in.goTo(bytes.data() + 10));
    EXPECT_FALSE(in.goTo(bytes.data()));
    EXPECT_FALSE(in.goBack(bytes.data()));
    EXPECT_EQ(in.end(), in.getPos());
    in.reset();
    EXPECT_EQ(0u, in.used());
}

std::string pointerText(const void* pointer)
{
    std::ostringstream os;
    os << pointer;
    return os.str();
}

// Only the tail is compared, so whatever the logger puts in front of the message does not matter.
// The size check comes first because the subtraction would wrap around for a shorter text.
bool endsWithText(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives an empty string when nothing was logged, so that the comparison fails instead of reading
// from an empty vector.
std::string lastLine(const LogCapture& log)
{
    const std::vector<std::string> lines = log.lines();
    return lines.empty() ? std::string() : lines.back();
}

TEST(BufferCursor, RefusedMovesLogTheWindow)
{
    LogCapture log;

    std::vector<uint8_t> bytes = countingBytes(10);
    IBuffer in(bytes.data() + 1, 8);
    ASSERT_TRUE(in.skip(3));
    // Start, cursor and end of the buffer as the message shows them. It is built once and serves
    // both checks, because a refused move leaves the cursor in place.
    std::string window = ", buffer=[" + pointerText(in.start()) + "-" + pointerText(in.getPos()) + "-"
        + pointerText(in.end()) + "]";

    EXPECT_FALSE(in.goBack(in.start() + 4));
    EXPECT_TRUE(endsWithText(lastLine(log), "goBack() error: pos=" + pointerText(in.start() + 4) + window))
        << lastLine(log);
    EXPECT_FALSE(in.goTo(bytes.data()));
    EXPECT_TRUE(endsWithText(lastLine(log), "goTo() error: pos=" + pointerText(bytes.data()) + window))
        << lastLine(log);
}

TEST(BufferCursor, PokeReadsInsideTheWindowWithoutMoving)
{
    std::vector<uint8_t> bytes = countingBytes(4);
    IBuffer in(bytes.data(), bytes.size());
    uint8_t byte = 0;
    EXPECT_TRUE(in.poke(3, byte));
    EXPECT_EQ(4, byte);
    // Offset 4 is the first one outside. This and the huge offset must fail without changing the
    // byte read before.
    EXPECT_FALSE(in.poke(4, byte));
    EXPECT_FALSE(in.poke(std::numeric_limits<size_t>::max(), byte));
    EXPECT_EQ(4, byte);
    EXPECT_EQ(0u, in.used());
}

TEST(BufferViews, ReadersOverVectorsWritersAndSpans)
{
    std::vector<uint8_t> bytes = countingBytes(4);
    IBuffer overVector(bytes);
    std::vector<uint8_t> out;
    ASSERT_TRUE(overVector.read(out, 2));
    // The second read continues at the cursor and appends, so the two halves together equal the
    // source.
    ASSERT_TRUE(overVector.read(out, 2));
    EXPECT_EQ(bytes, out);

    IBuffer overSpan(gsl::span<const uint8_t>(bytes.data(), 3));
    EXPECT_EQ(3u, overSpan.size());

    OBufferOwner writer(8);
    // A reader over a writer covers what has been written so far, not the capacity: 0 bytes here,
    // and 2 after the write below.
    EXPECT_EQ(0u, IBuffer(writer).size());
    EXPECT_TRUE(writer.toVector().empty());
    ASSERT_TRUE(writer.write(uint16_t(0x1234)));
    EXPECT_EQ((std::vector<uint8_t>{0x12, 0x34}), writer.toVector());
    IBuffer written(writer);
    EXPECT_EQ(2u, written.size());
}

TEST(BufferOwners, OwnersHoldZeroFilledOrCopiedStorage)
{
    OBufferOwner writer(8);
    // Skipping writes nothing, so the reader below sees the initial contents of the storage.
    ASSERT_TRUE(writer.skip(8));
    EXPECT_FALSE(writer.skip(1));
    IBuffer reader(writer);
    std::vector<uint8_t> out;
    ASSERT_TRUE(reader.read(out, 8));
    EXPECT_EQ(std::vector<uint8_t>(8, 0), out);

    OBufferOwner empty(0);
    EXPECT_EQ(0u, empty.size());
    EXPECT_FALSE(empty.write(uint8_t(1)));
    // Zero bytes fit even into a buffer of size zero.
    EXPECT_TRUE(empty.write(std::vector<uint8_t>()));

    // The source is freed before the read, so the owner must have its own copy of the bytes.
    std::vector<uint8_t>* source = new std::vector<uint8_t>(countingBytes(3));
    IBufferOwner copy(source->data(), source->size());
    delete source;
    uint8_t last = 0;
    ASSERT_TRUE(copy.poke(2, last));
    EXPECT_EQ(3, last);

    IBufferOwner zeros(4);
    // Starts at 1 so that a read that reported success without storing anything would be noticed.
    uint32_t value = 1;
    ASSERT_TRUE(zeros.read(value));
    EXPECT_EQ(0u, value);
}

// A record of typed fields for the random round trip.
struct Field
{
    // 0 to 3 are integers of 1, 2, 4 and 8 bytes, 4 is a text with its length in front, 5 a
    // null-terminated text and 6 a bare text. The switches in encodeField and decodeField must
    // agree on this.
    int kind;
    uint64_t number;
    std::string text;
};

bool encodeField(OBuffer& out, const Field& field)
{
    switch (field.kind) {
    case 0: return out.write(static_cast<uint8_t>(field.number));
    case 1: return out.write(static_cast<uint16_t>(field.number));
    case 2: return out.write(static_cast<uint32_t>(field.number));
    case 3: return out.write(field.number);
    case 4: return out.writeStringWithLength(field.text);
    case 5: return out.writeNullTerminatedString(field.text);
    default: return out.write(field.text);
    }
}

// Nothing in the bytes tells the kind of a field or the length of a bare text, so both are taken
// from the expected field.
bool decodeField(const IBuffer& in, const Field& expected, Field& field)
{
    field.kind = expected.kind;
    switch (field.kind) {
    case 0: { uint8_t v; bool ok = in.read(v); field.number = v; return ok; }
    case 1: { uint16_t v; bool ok = in.read(v); field.number = v; return ok; }
    case 2: { uint32_t v; bool ok = in.read(v); field.number = v; return ok; }
    case 3: return in.read(field.number);
    case 4: return in.readStringWithLength(field.text);
    case 5: return in.readNullTerminatedString(field.text);
    default: return in.read(field.text, expected.text.size());
    }
}

Field randomField(std::mt19937_64& random)
{
    Field field{static_cast<int>(random() % 7), 0, std::string()};
    static const uint64_t masks[] = {0xFF, 0xFFFF, 0xFFFFFFFF, ~0ULL};
    if (field.kind < 4) {
        // Cut to the width of the kind, since higher bits would be lost in encoding and the
        // comparison would fail.
        field.number = random() & masks[field.kind];
        return field;
    }
    size_t length = random() % 40;
    // A null-terminated text gets letters only, as a zero byte inside it would end it early. The
    // other texts may hold any byte value.
    for (size_t i = 0; i < length; ++i)
        field.text += static_cast<char>(field.kind == 5 ? 'a' + random() % 26 : random() % 256);
    return field;
}

TEST(BufferRoundTrip, RandomRecordsDecodeToWhatWasEncoded)
{
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 200; ++round) {
        std::vector<Field> fields(1 + random() % 12);
        for (Field& field : fields)
            field = randomField(random);
        // Large enough for the worst case: 12 fields of at most 2 + 39 bytes take 492.
        OBufferOwner out(1024);
        for (const Field& field : fields)
            ASSERT_TRUE(encodeField(out, field));

        std::vector<uint8_t> encoded = out.toVector();
        IBuffer in(encoded);
        for (const Field& field : fields) {
            Field decoded{0, 0, std::string()};
            ASSERT_TRUE(decodeField(in, field, decoded));
            EXPECT_EQ(field.number, decoded.number);
            EXPECT_EQ(field.text, decoded.text);
        }
        EXPECT_EQ(0u, in.free());
        // Happens when the record consists only of empty bare texts. There is no byte to cut then,
        // and size() - 1 would wrap around.
        if (encoded.empty())
            continue;

        // Cutting one byte from the tail makes the last field fail.
        IBuffer cut(encoded.data(), encoded.size() - 1);
        bool allDecoded = true;
        for (const Field& field : fields) {
            Field decoded{0, 0, std::string()};
            allDecoded = decodeField(cut, field, decoded);
            // Empty bare texts at the end take no bytes, so the field that fails may be an earlier
            // one. Without the break such a text would then decode and turn the result back to
            // true.
            if (!allDecoded)
                break;
        }
        EXPECT_FALSE(allDecoded);
    }
}

// Random reads of random types over random windows of random bytes must stay
// inside the bytes (checked by the address sanitizer).
TEST(BufferRoundTrip, RandomReadsOverRandomWindowsStayInside)
{
    std::mt19937_64 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes(random() % 64);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random());
        // The owner's copy is as long as the data, so a read past it leaves the allocation.
        IBufferOwner owner(bytes.data(), bytes.size());
        // Offsets and lengths go up to 79 while the data has at most 63 bytes, so both refused and
        // granted windows occur. The next line cuts a second window from this one.
        IBuffer window(owner, random() % 80, random() % 80);
        IBuffer in(window, random() % 80);
        for (int step = 0; step < 20; ++step) {
            std::string text;
            std::vector<uint8_t> vector;
            uint8_t u8;
            uint16_t u16;
            uint32_t u32;
            uint64_t u64;
            // The results are ignored because refusals are expected. What counts is that the
            // cursor never passes the end, whichever mix of reads came before.
            switch (random() % 9) {
            case 0: in.read(u8); break;
            case 1: in.read(u16); break;
            case 2: in.read(u32); break;
            case 3: in.read(u64); break;
            case 4: in.readStringWithLength(text); break;
            case 5: in.readNullTerminatedString(text); break;
            case 6: in.read(vector, random() % 16); break;
            case 7: in.skip(random() % 16); break;
            default: in.poke(random() % 80, u8); break;
            }
            ASSERT_LE(in.used(), in.size());
        }
    }
}

} // namespace
