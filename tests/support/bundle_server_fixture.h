// The bundle server that the tests of one suite share.
#pragma once

#include "support/bundle_server.h"

#include <gtest/gtest.h>

namespace zarvo_test {

// A fixture whose suite shares one running server (after the configuration
// is read with trace logging); its tests skip without lighttpd.
class BundleServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static BundleServer* server_;
};

} // namespace zarvo_test
