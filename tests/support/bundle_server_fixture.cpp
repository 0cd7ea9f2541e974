/*
 * Starts one lighttpd on a free port before the first test of the suite and deletes it after the
 * last. A null server_ means that the start failed, and SetUp() then skips each test.
 */
#include "support/bundle_server_fixture.h"

#include "support/sockets_test_config.h"

namespace zarvo_test {

BundleServer* BundleServerTest::server_ = nullptr;

void BundleServerTest::SetUpTestSuite()
{
    readTestConfiguration("logSetting=*.trace\n");
    server_ = new BundleServer;
    if (!server_->start()) {
        delete server_;
        server_ = nullptr;
    }
}

void BundleServerTest::TearDownTestSuite()
{
    delete server_;
    server_ = nullptr;
}

void BundleServerTest::SetUp()
{
    if (!server_)
        GTEST_SKIP() << "lighttpd is not installed";
}

} // namespace zarvo_test
