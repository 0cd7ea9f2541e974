// A program's version together with its role (client peer, device,
// controller, gateway, ...), as carried in version payloads.
#pragma once

#include "base/version.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace zarvo {

class ProgramVersion
{
public:
    enum version_t : uint32_t { CP = 1, SP = 2, CO = 3, GW = 4, UD = 5 };

    // The empty record: role 0, version 0.0.0 without labels.
    ProgramVersion() : role_(version_t(0)), version_(0, 0, 0, std::nullopt, std::nullopt) {}
    // The role with this build's version.
    explicit ProgramVersion(version_t role) : role_(role) {}
    ProgramVersion(version_t role, const Version& version) : role_(role), version_(version) {}

    version_t role() const { return role_; }
    const Version& version() const { return version_; }

    // "CP", "SP", "CO", "GW" or "UD"; any other role as its number.
    std::string objectAsString() const;

private:
    version_t role_;
    Version version_;
};

// "<role>-<version>", such as "GW-4.3.0+24671".
std::ostream& operator<<(std::ostream& os, const ProgramVersion& version);

} // namespace zarvo
