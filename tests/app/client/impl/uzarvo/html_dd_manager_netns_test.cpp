// The driver download from the device host's own address, "http://" + host +
// "/html_dd" on port 80: served by lighttpd on 127.0.0.1:80, so this program
// runs in a private network namespace and skips itself anywhere else.
#include "app/client/impl/uzarvo/html_dd_manager.h"

#include "app/client/impl/guirep/gui_rep_retriever.h"

#include "base/configuration.h"
#include "base/environment.h"
#include "support/bundle_server.h"
#include "support/configuration_test_dir.h"
#include "support/netns_guard.h"
#include "support/sockets_test_config.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zarvo {
namespace {

// A query named speed.json lets the test prove that the archive was fetched, unpacked and parsed,
// because getQueryModel("speed.json") finds nothing unless all three worked.
const std::string model = "<uzarvo_queries><query name='speed.json' id='2'><request></request>"
                          "<response format='json'><parameter name='speed' type='uint32'/></response></query>"
                          "</uzarvo_queries>";

class HtmlDDManagerNetnsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so outside the private namespace port 80 is never opened
        // and the test body does not run. The destructor still runs and resets the user data
        // directory.
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
        zarvo_test::readTestConfiguration("");
        Environment::accessInstance()->forceSystemLanguage("en");
        Environment::accessInstance()->setZarvoUserDataDir(data.path());
        ASSERT_TRUE(server.start(80));
        ASSERT_TRUE(zarvo_test::writeZip(scratch.file("driver.zip"), {{"zarvo/uzarvo_queries.xml", model}}));
        server.serveFile("/html_dd", scratch.file("driver.zip"), 1700000000);
    }
    ~HtmlDDManagerNetnsTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    ConfigurationTestDir data;
    ConfigurationTestDir scratch;
    zarvo_test::BundleServer server;
};

TEST_F(HtmlDDManagerNetnsTest, DownloadsFromTheDeviceHostOnceAndServesHitsFromTheCache)
{

    int code = 0;
    std::string text;
    {
        HtmlDDManager manager("HtmlDDManager-netns", nullptr);
        const HtmlDeviceDriverPtr driver = manager.getHtmlDeviceDriver("zarvo://127.0.0.1/speed.json", code, text);
        ASSERT_TRUE(driver) << code;
        EXPECT_TRUE(driver->getQueryModel("speed.json"));
        EXPECT_EQ(driver, manager.getHtmlDeviceDriver("zarvo://127.0.0.1/other", code, text));
    } // joins the refresher, which checked both hand-outs against the throttle
    // The requests are read after the manager's scope has ended, so a second download made by the
    // refresher would show up here too. One entry in the list means one download for two calls.
    const std::vector<std::string> requests = server.requests();
    EXPECT_EQ((std::vector<std::string>{
                  "GET /html_dd?lang=en&userAgent=&clientVersion=4.3.0+24671&hwVersion= HTTP/1.1 200"}),
              requests);
}

// The file named by the override does not exist, so installation has to go on to the device's own
// address. The failed file attempt leaves no trace at the server, which is why one request is
// expected, with the blank in "hw 2" sent as %20.
TEST_F(HtmlDDManagerNetnsTest, AMissingFileOverrideFallsBackToTheDeviceHost)
{
    const BundleDescriptorPtr descriptor = HtmlDeviceDriverDescriptor::createForUrlWithOverride(
        "zarvo://127.0.0.1/speed.json", "hw 2", "file://" + scratch.file("missing.zip"));
    int code = 0;
    std::string text;
    // Starts as false so that the check below proves the retriever set it, apart from the success
    // it returns.
    bool installed = false;
    EXPECT_TRUE(GuiRepRetriever(nullptr).installGuiRep(descriptor, data.path(), code, text, installed));
    EXPECT_TRUE(installed);
    EXPECT_EQ((std::vector<std::string>{
                  "GET /html_dd?lang=en&userAgent=&clientVersion=4.3.0+24671&hwVersion=hw%202 HTTP/1.1 200"}),
              server.requests());
}

} // namespace
} // namespace zarvo
