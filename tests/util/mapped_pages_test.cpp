// Memory mapped for one owner: whole zeroed pages, unmapped once whoever owns
// them last goes, and put in place for exactly the pages a range touches.
#include "util/mapped_pages.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zarvo {
namespace {

// Asked at run time because the page size depends on the machine, so the tests express all sizes
// in pages.
size_t pageSize()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// One character per page of the mapping: 1 where it is in place, 0 where not.
std::string residentPages(const MappedPages& pages)
{
    // mincore writes one byte per page and defines only its lowest bit, hence the mask below.
    std::vector<unsigned char> resident(pages.size() / pageSize());
    if (mincore(pages.data(), pages.size(), resident.data()) != 0)
        return "mincore failed";
    std::string shown;
    for (unsigned char page : resident)
        shown += (page & 1) ? '1' : '0';
    return shown;
}

// mincore fails with ENOMEM for a range that is not mapped; other failures count as mapped. The
// address must be the start of a page, as the data of a mapping is.
bool isMapped(const void* address)
{
    unsigned char resident = 0;
    return mincore(const_cast<void*>(address), pageSize(), &resident) == 0 || errno != ENOMEM;
}

TEST(MappedPagesTest, MapsWholeZeroedPagesItsOwnerMayWrite)
{
    // One byte more than a page must round up to two: with 4096-byte pages, 4097 becomes 8192.
    MappedPages pages(pageSize() + 1);
    ASSERT_TRUE(pages.mapped());
    EXPECT_EQ(pages.size(), 2 * pageSize());
    for (size_t k = 0; k < pages.size(); ++k) {
        ASSERT_EQ(pages.data()[k], 0u) << "byte " << k;
        pages.data()[k] = 0xA5;
    }
}

TEST(MappedPagesTest, NoBytesOrMoreThanTheAddressSpaceMapNothing)
{
    // The last size is the smallest for which rounding up overflows: with 4096-byte pages, adding
    // 4095 to it gives exactly 0, which must not pass for a small request.
    for (size_t bytes : {size_t(0), SIZE_MAX, SIZE_MAX - pageSize() + 2}) {
        SCOPED_TRACE(bytes);
        const MappedPages pages(bytes);
        EXPECT_FALSE(pages.mapped());
        EXPECT_EQ(pages.data(), nullptr);
        EXPECT_EQ(pages.size(), 0u);
    }
}

TEST(MappedPagesTest, AMoveHandsThePagesOnAndTheOnesReplacedAreUnmapped)
{
    MappedPages first(pageSize());
    MappedPages second(pageSize());
    ASSERT_TRUE(first.mapped() && second.mapped());
    // The addresses are noted now because an owner that was moved from no longer knows them.
    uint8_t* const firstData = first.data();
    uint8_t* const secondData = second.data();

    MappedPages moved(std::move(first));
    EXPECT_FALSE(first.mapped());
    EXPECT_EQ(moved.data(), firstData);
    moved = std::move(second);
    EXPECT_FALSE(second.mapped());
    EXPECT_EQ(moved.data(), secondData);
    // Asked right after the assignment, before a new mapping could be placed at the same address.
    EXPECT_FALSE(isMapped(firstData)) << "the pages replaced are still mapped";
    {
        const MappedPages last(std::move(moved));
    }
    EXPECT_FALSE(isMapped(secondData)) << "the pages outlived their last owner";
}

TEST(MappedPagesTest, PopulatePutsInPlaceThePagesItsRangeTouchesWithinTheMapping)
{
    const size_t page = pageSize();
    // The expected string has one character for each of the four pages. With 4096-byte pages, two
    // bytes from offset 4095 touch bytes 4095 and 4096, so pages 0 and 1 give "1100". The rows
    // with SIZE_MAX would overflow if offset and length were simply added.
    struct Case
    {
        const char* name;
        size_t offset;
        size_t bytes;
        const char* resident;
    } cases[] = {
        {"nothing", page, 0, "0000"},
        {"one byte", 2 * page + 5, 1, "0010"},
        {"across a page boundary", page - 1, 2, "1100"},
        {"whole pages", page, 2 * page, "0110"},
        {"past the end", 3 * page, SIZE_MAX, "0001"},
        {"from the end", 4 * page, page, "0000"},
        {"from beyond the end", SIZE_MAX, 1, "0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MappedPages pages(4 * page);
        ASSERT_TRUE(pages.mapped());
        // Nothing may be in place beforehand, or the string would not show what populate did.
        ASSERT_EQ(residentPages(pages), "0000");
        pages.populate(c.offset, c.bytes);
        // Only a wholly empty result where pages were expected is taken for a missing kernel
        // feature; a wrong set of pages still fails.
        if (residentPages(pages) == "0000" && std::string(c.resident) != "0000")
            GTEST_SKIP() << "the kernel does not populate pages on request (before Linux 5.14)";
        EXPECT_EQ(residentPages(pages), c.resident);
    }
}

} // namespace
} // namespace zarvo
