/*
 * Gives out this build's version parts and implements the Version value type. Text is parsed by
 * SemVerReader, a cursor that moves left to right and is shared by parseSemVer and the constructor
 * that takes a tail. An absent label is held as nullopt. Printing ends in operator<< and
 * prereleaseAndBuildInfo, so versionString and streams give the same text.
 */
#include "base/version.h"

#include <limits>
#include <sstream>

// Generated from project() in the top-level CMakeLists.txt.
#include "base/version_numbers.h"

namespace zarvo {

uint32_t versionMajor() { return ZARVO_VERSION_MAJOR; }
uint32_t versionMinor() { return ZARVO_VERSION_MINOR; }
uint32_t versionPatch() { return ZARVO_VERSION_PATCH; }
std::string versionPrerelease() { return ZARVO_VERSION_PRERELEASE; }
std::string versionBuild() { return ZARVO_VERSION_BUILD; }
std::string versionDesc() { return "Zarvo"; }

namespace {

// An empty label becomes nullopt, so that this build's Version can compare equal to one parsed
// from text without that label.
std::optional<std::string> labelOrNone(const std::string& label)
{
    if (label.empty())
        return std::nullopt;
    return label;
}

bool isLabelChar(char c)
{
    // Plain ranges keep the test independent of the locale. The dot is included, so "rc.1" is one
    // label.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

// A cursor over the text being parsed; every read either consumes what it
// matched or leaves the position alone.
class SemVerReader
{
public:
    explicit SemVerReader(const std::string& text) : text_(text) {}

    bool readNumber(uint32_t& value)
    {
        size_t pos = pos_;
        uint64_t result = 0;
        while (pos < text_.size() && text_[pos] >= '0' && text_[pos] <= '9') {
            result = result * 10 + static_cast<uint64_t>(text_[pos] - '0');
            // Checked after each digit: result is at most 4294967295 before the next step, so
            // result * 10 + 9 cannot overflow 64 bits. "4294967296" is refused.
            if (result > std::numeric_limits<uint32_t>::max())
                return false;
            ++pos;
        }
        // No digit was read. Leading zeros are accepted: "007" gives 7.
        if (pos == pos_)
            return false;
        value = static_cast<uint32_t>(result);
        pos_ = pos;
        return true;
    }

    bool readChar(char c)
    {
        if (pos_ >= text_.size() || text_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }

    // `lead` followed by one or more label characters.
    std::optional<std::string> readLabel(char lead)
    {
        // A lone lead character is no label and stays unread.
        if (pos_ + 1 >= text_.size() || text_[pos_] != lead || !isLabelChar(text_[pos_ + 1]))
            return std::nullopt;
        size_t end = pos_ + 1;
        while (end < text_.size() && isLabelChar(text_[end]))
            ++end;
        // For "-rc.1+b7" end stops at the '+' at index 5, so substr(1, 4) gives "rc.1" and the
        // next read starts at the '+'.
        std::string label = text_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end;
        return label;
    }

private:
    // Only a reference, so the text must outlive the reader.
    const std::string& text_;
    size_t pos_ = 0;
};

} // namespace

Version::Version()
    : major_(versionMajor()), minor_(versionMinor()), patch_(versionPatch()),
      prerelease_(labelOrNone(versionPrerelease())), build_(labelOrNone(versionBuild()))
{
}

Version::Version(uint32_t major, uint32_t minor, uint32_t patch,
                 std::optional<std::string> prerelease, std::optional<std::string> build)
    : major_(major), minor_(minor), patch_(patch), prerelease_(std::move(prerelease)),
      build_(std::move(build))
{
}

Version::Version(uint32_t major, uint32_t minor, uint32_t patch, const std::string& tail)
    : major_(major), minor_(minor), patch_(patch)
{
    // A prerelease label may hold "-" itself; it ends where the first
    // character that is no label character ("+" included) starts the build.
    SemVerReader reader(tail);
    // A tail "+b7" fails this read without moving the cursor, so the build is still found.
    prerelease_ = reader.readLabel('-');
    build_ = reader.readLabel('+');
}

std::optional<Version> Version::parseSemVer(const std::string& text)
{
    SemVerReader reader(text);
    uint32_t major = 0, minor = 0, patch = 0;
    // The first mismatch ends the parse: "1.2" fails at the second dot.
    if (!reader.readNumber(major) || !reader.readChar('.') || !reader.readNumber(minor) ||
        !reader.readChar('.') || !reader.readNumber(patch))
        return std::nullopt;
    std::optional<std::string> prerelease = reader.readLabel('-');
    std::optional<std::string> build = reader.readLabel('+');
    return Version(major, minor, patch, std::move(prerelease), std::move(build));
}

std::string Version::versionString() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::string Version::prereleaseAndBuildInfo() const
{
    std::string tail;
    if (prerelease_)
        tail += "-" + *prerelease_;
    if (build_)
        tail += "+" + *build_;
    return tail;
}

bool Version::operator==(const Version& other) const
{
    // Build labels count here, though semantic versioning ignores them for precedence: 1.0.0+a and
    // 1.0.0+b differ.
    return major_ == other.major_ && minor_ == other.minor_ && patch_ == other.patch_ &&
           prerelease_ == other.prerelease_ && build_ == other.build_;
}

std::ostream& operator<<(std::ostream& os, const Version& version)
{
    return os << version.getMajor() << "." << version.getMinor() << "." << version.getPatch()
              << version.prereleaseAndBuildInfo();
}

} // namespace zarvo
