// The program's semantic version: this build's numbers and labels, and a value
// type that prints a version and reads one back from text.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace zarvo {

// This build's version parts.
uint32_t versionMajor();
uint32_t versionMinor();
uint32_t versionPatch();
std::string versionPrerelease(); // empty: no prerelease label
std::string versionBuild();      // empty: no build label
std::string versionDesc();       // the product word shown to templates

class Version
{
public:
    // This build's version.
    Version();
    Version(uint32_t major, uint32_t minor, uint32_t patch, std::optional<std::string> prerelease,
            std::optional<std::string> build);
    // Reads the labels from a tail such as "-rc.1+b7"; a tail that does not
    // parse leaves both absent.
    Version(uint32_t major, uint32_t minor, uint32_t patch, const std::string& tail);

    // Present when the text starts with major.minor.patch[-prerelease][+build];
    // whatever follows is ignored.
    static std::optional<Version> parseSemVer(const std::string& text);

    std::string versionString() const;
    // "-" + prerelease when present, then "+" + build when present.
    std::string prereleaseAndBuildInfo() const;

    uint32_t getMajor() const { return major_; }
    uint32_t getMinor() const { return minor_; }
    uint32_t getPatch() const { return patch_; }
    const std::optional<std::string>& getPrerelease() const { return prerelease_; }
    const std::optional<std::string>& getBuild() const { return build_; }

    bool operator==(const Version& other) const;
    bool operator!=(const Version& other) const { return !(*this == other); }

private:
    uint32_t major_;
    uint32_t minor_;
    uint32_t patch_;
    std::optional<std::string> prerelease_;
    std::optional<std::string> build_;
};

std::ostream& operator<<(std::ostream& os, const Version& version);

} // namespace zarvo
