/*
 * Checks how a role and a version are combined and printed as "role-version". Without an explicit
 * version the program's own is used, and a default-constructed record has role 0 and version
 * 0.0.0.
 */
#include "util/program_version.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace zarvo;

namespace {

std::string print(const ProgramVersion& version)
{
    std::ostringstream os;
    os << version;
    return os.str();
}

TEST(ProgramVersion, PrintsRoleAndVersion)
{
    EXPECT_EQ("GW-4.3.0+24671", print(ProgramVersion(ProgramVersion::GW)));
    EXPECT_EQ("CP-4.3.0+24671", print(ProgramVersion(ProgramVersion::CP)));
    // A role without a name is printed as its number rather than rejected.
    EXPECT_EQ("9-4.3.0+24671", print(ProgramVersion(static_cast<ProgramVersion::version_t>(9))));
    EXPECT_EQ("0", ProgramVersion(static_cast<ProgramVersion::version_t>(0)).objectAsString());

    const char* names[] = {"CP", "SP", "CO", "GW", "UD"};
    // Roles count from 1 and the array from 0, hence the shift by one.
    for (uint32_t role = 1; role <= 5; ++role)
        EXPECT_EQ(names[role - 1],
                  ProgramVersion(static_cast<ProgramVersion::version_t>(role)).objectAsString());

    // The suffix is printed as given and brings its own dash.
    ProgramVersion device(ProgramVersion::SP, Version(1, 2, 3, std::string("-beta.1")));
    EXPECT_EQ("SP-1.2.3-beta.1", print(device));
    EXPECT_EQ(ProgramVersion::SP, device.role());
}

TEST(ProgramVersion, DefaultIsTheEmptyRecord)
{
    ProgramVersion empty;
    EXPECT_EQ(0u, static_cast<uint32_t>(empty.role()));
    EXPECT_EQ(Version(0, 0, 0, std::nullopt, std::nullopt), empty.version());
    EXPECT_EQ("0-0.0.0", print(empty));
}

} // namespace
