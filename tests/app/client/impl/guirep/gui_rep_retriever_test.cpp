/*
 * Checks how an HTML device driver bundle is fetched as a zip, unpacked below html_dd and
 * recognised as unchanged on a later run. A test serves a bundle under its own host name, calls
 * install() and then looks at the returned values, the files on disk, the captured log and
 * sometimes the requests. Many tests install twice, so the zip, its file time, its .md5 file and
 * the unpacked pages left by the first run are the input of the second.
 */
#include "app/client/impl/guirep/gui_rep_retriever.h"

#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"
#include "base/environment.h"
#include "support/bundle_server_fixture.h"
#include "support/configuration_test_dir.h"
#include "support/file_state.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/zip_builder.h"
#include "util/event.h"
#include "util/file_utils.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/resource.h>
#include <utime.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;

constexpr time_t retrieverServedAt = 1700000000;
// The query expected on download URLs. "lang=en" holds because SetUpTestSuite() forces the
// language, and "hwVersion=hw" comes from descriptor().
const std::string query = "?lang=en&userAgent=&clientVersion=4.3.0+24671&hwVersion=hw";

// An unreadable file gives "(missing)", so a test can tell it from an empty one.
std::string contentOf(const std::string& path)
{
    std::string content;
    return readFile(path, content) ? content : "(missing)";
}

// Takes the digest from the md5sum tool, so the expected value does not come from the code under
// test. The tool prints the 32 hex digits first; the 33rd byte stays zero and ends the string. The
// path goes to a shell in single quotes and so must not contain one.
std::string md5sumOf(const std::string& path)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("md5sum '" + path + "'").c_str(), "r"), pclose);
    char digest[33] = {};
    return pipe && std::fread(digest, 1, 32, pipe.get()) == 32 ? digest : "";
}

class GuiRepRetrieverTest : public zarvo_test::BundleServerTest
{
protected:
    static void SetUpTestSuite()
    {
        BundleServerTest::SetUpTestSuite();
        Environment::accessInstance()->forceSystemLanguage("en");
    }

    void SetUp() override
    {
        BundleServerTest::SetUp();
        // The counter makes the host name, and with it the served path and the bundle directory,
        // differ between tests: the first test gets dev1.example.
        ++test_;
        host_ = "dev" + std::to_string(test_) + ".example";
        bundleDir_ = base_.path() + "/html_dd/" + host_;
        zip_ = bundleDir_ + "/html_device_driver.zip";
    }

    // A driver bundle whose page says which version it is.
    std::string makeBundle(const std::string& version)
    {
        const std::string path = scratch_.file(version + ".zip");
        // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void.
        EXPECT_TRUE(zarvo_test::writeZip(path, {{"zarvo/uzarvo_queries.xml", "<queries/>"},
                                                {"static/index.html", "page " + version},
                                                {"manifest.json", "{\"manifest_version\": 1}"}}));
        return path;
    }
    void serveBundle(const std::string& version, time_t modified = retrieverServedAt)
    {
        server_->serveFile("/" + host_ + ".zip", makeBundle(version), modified);
    }
    std::string page() const { return contentOf(bundleDir_ + "/static/index.html"); }
    std::string overrideUrl() const { return server_->url("/" + host_ + ".zip"); }

    BundleDescriptorPtr descriptor(const std::string& overrideUrl) const
    {
        return HtmlDeviceDriverDescriptor::createForUrlWithOverride("zarvo://" + host_ + "/q", "hw", overrideUrl);
    }

    // Clears the outputs first, so a value left by an earlier call in the same test cannot satisfy
    // a check. Each call uses a new retriever, which leaves the files on disk to link two
    // installations.
    bool install(const std::string& overrideUrl)
    {
        code_ = 0;
        text_.clear();
        installed_ = false;
        return GuiRepRetriever(nullptr).installGuiRep(descriptor(overrideUrl), base_.path(), code_, text_,
                                                      installed_);
    }

    // Matches the start of the request line, so the query that follows the path does not matter.
    size_t downloadsOf(const std::string& path)
    {
        size_t count = 0;
        for (const std::string& line : server_->requests())
            count += line.find("GET " + path) == 0;
        return count;
    }

    // Static, because gtest creates a new fixture object for each test.
    static int test_;
    ConfigurationTestDir base_;
    ConfigurationTestDir scratch_;
    LogCapture log_;
    std::string host_;
    std::string bundleDir_;
    std::string zip_;
    int code_ = 0;
    std::string text_;
    bool installed_ = false;
};

int GuiRepRetrieverTest::test_ = 0;

TEST_F(GuiRepRetrieverTest, FirstDownloadInstallsWithTheServersTimeAndChecksum)
{
    serveBundle("one");
    ASSERT_TRUE(install(overrideUrl()));
    EXPECT_TRUE(installed_);
    EXPECT_EQ("page one", page());
    EXPECT_EQ(retrieverServedAt, fs::last_write_time(zip_)) << ::testing::PrintToString(log_.linesContaining("time"));
    EXPECT_EQ(md5sumOf(zip_), contentOf(zip_ + ".md5"));
    EXPECT_EQ(32u, contentOf(zip_ + ".md5").size());
    // The download is written to .tmp and then renamed to the zip, so nothing may remain under the
    // temporary name.
    EXPECT_FALSE(fs::exists(zip_ + ".tmp"));
    const std::vector<std::string> requests = server_->requests();
    EXPECT_NE(requests.end(), std::find(requests.begin(), requests.end(),
                                        "GET /" + host_ + ".zip" + query + " HTTP/1.1 200"));
    // A missing local file counts as time 0, so the difference is 1700000000 - 0 seconds.
    EXPECT_TRUE(log_.contains("Update html dd timestamp to 1700000000, local file was 1700000000 seconds older"));
}

TEST_F(GuiRepRetrieverTest, WithoutAServerTimeTheZipKeepsItsOwn)
{
    // Taken before the download in whole seconds; the zip is written later, so its own time is
    // equal or greater.
    const time_t before = std::time(nullptr);
    server_->serveFile("/notime/" + host_ + ".zip", makeBundle("one"), retrieverServedAt);
    ASSERT_TRUE(install(server_->url("/notime/" + host_ + ".zip")));
    EXPECT_EQ("page one", page());
    EXPECT_LE(before, fs::last_write_time(zip_));
    EXPECT_FALSE(log_.contains("Update html dd timestamp"));
}

TEST_F(GuiRepRetrieverTest, AnUnchangedZipIsNotUnpackedAgain)
{
    serveBundle("one");
    ASSERT_TRUE(install(overrideUrl()));
    // Deleting the page makes unpacking visible, since a second unpacking would bring it back. The
    // zarvo directory stays, so the bundle still counts as installed.
    fs::remove(bundleDir_ + "/static/index.html");
    log_.clear();
    ASSERT_TRUE(install(overrideUrl()));
    EXPECT_EQ("(missing)", page());
    EXPECT_TRUE(log_.contains("is not different than already installed bundle (md5=" + md5sumOf(zip_) + ")"));

    serveBundle("two", retrieverServedAt + 10);
    ASSERT_TRUE(install(overrideUrl()));
    EXPECT_EQ("page two", page());
    EXPECT_EQ(md5sumOf(zip_), contentOf(zip_ + ".md5"));
}

TEST_F(GuiRepRetrieverTest, NotFoundKeepsWhatIsInstalled)
{
    serveBundle("one");
    ASSERT_TRUE(install(overrideUrl()));
    const FileState zipBefore = FileState::of(zip_);
    const FileState pageBefore = FileState::of(bundleDir_ + "/static/index.html");
    // With a bundle installed, a 404 is a success that installed nothing: true is returned, but
    // installed_ stays false.
    EXPECT_TRUE(install(server_->url("/nothing.zip")));
    EXPECT_FALSE(installed_);
    EXPECT_EQ(zipBefore, FileState::of(zip_));
    EXPECT_EQ(pageBefore, FileState::of(bundleDir_ + "/static/index.html"));
    EXPECT_FALSE(fs::exists(zip_ + ".tmp"));
}

TEST_F(GuiRepRetrieverTest, NotFoundWithNothingInstalledReportsTheUrl)
{
    EXPECT_FALSE(install(server_->url("/nothing.zip")));
    EXPECT_EQ(Event::GUIREP_DOWNLOAD_FAIL, code_);
    EXPECT_EQ(server_->url("/nothing.zip") + query, text_);
    EXPECT_TRUE(log_.contains("Retrieval of GUI repository from " + text_ + " failed (no " + zip_ + ") ec=2000031"));
}

TEST_F(GuiRepRetrieverTest, AFileThatIsNoZipFailsAndIsRemoved)
{
    // The download itself succeeds here; the failure comes from the unpacking, hence
    // GUIREP_INSTALL_FAILED and not GUIREP_DOWNLOAD_FAIL.
    server_->serve("/" + host_ + ".zip", "not a zip at all", retrieverServedAt);
    EXPECT_FALSE(install(overrideUrl()));
    EXPECT_EQ(Event::GUIREP_INSTALL_FAILED, code_);
    EXPECT_EQ("Could not unpack bundle file " + zip_ + " into directory " + bundleDir_ +
                  ": please close all applications using this directory and try again",
              text_);
    EXPECT_FALSE(fs::exists(zip_));
}

// Nothing is installed, so the checksum of the unchanged zip must not stop
// the unpacking: otherwise the driver would never come back.
TEST_F(GuiRepRetrieverTest, DeletedFilesAreUnpackedAgainFromAnUnchangedZip)
{
    serveBundle("one");
    ASSERT_TRUE(install(overrideUrl()));
    fs::remove_all(bundleDir_ + "/zarvo");
    fs::remove_all(bundleDir_ + "/static");
    ASSERT_TRUE(install(overrideUrl()));
    EXPECT_TRUE(descriptor("")->isInstalled(base_.path()));
    EXPECT_EQ("page one", page());

    fs::remove_all(bundleDir_ + "/zarvo");
    // Even without a new download, the zip kept from the first installation is enough to restore
    // the files.
    ASSERT_TRUE(install(server_->url("/nothing.zip")));
    EXPECT_TRUE(descriptor("")->isInstalled(base_.path()));
}

TEST_F(GuiRepRetrieverTest, FileOverrideIsUsedWhenNewerThanTheFetchedZip)
{
    serveBundle("fetched");
    ASSERT_TRUE(install(overrideUrl()));
    const std::string local = makeBundle("local");
    // 1699999900 is older than the fetched zip's 1700000000, so the local file is passed over.
    // With 1700000100 below it is taken.
    utimbuf older{retrieverServedAt - 100, retrieverServedAt - 100};
    utime(local.c_str(), &older);
    ASSERT_TRUE(install("file://" + local));
    EXPECT_EQ("page fetched", page());

    utimbuf newer{retrieverServedAt + 100, retrieverServedAt + 100};
    utime(local.c_str(), &newer);
    ASSERT_TRUE(install("file://" + local));
    EXPECT_EQ("page local", page());
    // Passes for exactly one download. With none, the unsigned 0 - 1 wraps to a huge number and
    // fails as well.
    EXPECT_EQ(0u, downloadsOf("/" + host_ + ".zip") - 1);
}

TEST_F(GuiRepRetrieverTest, MissingFileOverrideFallsBackToTheDevicesOwnUrl)
{
    // The .example domain is reserved, so no device answers the default URL either, and text_
    // names that second attempt.
    EXPECT_FALSE(install("file://" + scratch_.file("missing.zip")));
    EXPECT_TRUE(log_.contains("Local File not found \"" + scratch_.file("missing.zip") + "\""));
    EXPECT_TRUE(log_.contains("Trying default html device driver from http://" + host_ + "/html_dd" + query));
    EXPECT_EQ("http://" + host_ + "/html_dd" + query, text_);
}

// A full disk shows only when the last buffered bytes are flushed: the
// download is then a failed one, and the good zip and its files stay.
TEST_F(GuiRepRetrieverTest, AWriteErrorAtTheEndKeepsTheOldZip)
{
    serveBundle("one");
    ASSERT_TRUE(install(overrideUrl()));
    const FileState zipBefore = FileState::of(zip_);
    // 900 bytes exceed the 100 byte limit set below but are few enough to wait in a usual stream
    // buffer until the flush.
    server_->serve("/" + host_ + ".zip", std::string(900, 'x'), retrieverServedAt + 10);

    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error instead.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit limit{}, saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    limit = saved;
    // Lowering the soft limit alone lets the process raise it again afterwards.
    limit.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool result = install(overrideUrl());
    // The limit holds for the whole process, so it is lifted before the first check can print or
    // write anything.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_TRUE(result) << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(zipBefore, FileState::of(zip_));
    EXPECT_FALSE(fs::exists(zip_ + ".tmp"));
    EXPECT_EQ("page one", page());
}

TEST_F(GuiRepRetrieverTest, AZipThatCannotBeReplacedFailsTheInstallation)
{
    serveBundle("one");
    // A directory that is not empty can neither be replaced by renaming a file onto it nor be
    // deleted by a plain remove.
    fs::create_directories(zip_ + "/in the way");
    EXPECT_FALSE(install(overrideUrl()));
    EXPECT_EQ(Event::GUIREP_INSTALL_FAILED, code_);
    EXPECT_TRUE(log_.contains("An error occurred when renaming " + zip_ + ".tmp to " + zip_ + " (or deleting either): "));
    EXPECT_FALSE(fs::exists(zip_ + ".tmp"));
    EXPECT_EQ("(missing)", page());
}

TEST_F(GuiRepRetrieverTest, TwoInstallationsOfOneBundleRunOneAfterTheOther)
{
    serveBundle("one");
    bool first = false;
    // The thread has its own output variables, because install() writes to the fixture's members
    // and the main thread is using it.
    std::thread other([&] {
        int code = 0;
        std::string text;
        bool installed = false;
        first = GuiRepRetriever(nullptr).installGuiRep(descriptor(overrideUrl()), base_.path(), code, text, installed);
    });
    const bool second = install(overrideUrl());
    // Joining first makes it valid to read "first" and lets both installations finish logging.
    other.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ("page one", page());
    // Each retrieval's download is followed by its unpacking before the next starts.
    std::vector<std::string> steps;
    // Whichever installation comes second finds the same checksum and logs "is not different", so
    // that line counts as its unpack step. Overlapping runs could give retrieve, retrieve, unpack,
    // unpack.
    for (const std::string& line : log_.lines()) {
        if (line.find("Retrieving HTML dd " + overrideUrl()) != std::string::npos)
            steps.push_back("retrieve");
        else if (line.find("Unzipping GUI bundle " + zip_) != std::string::npos ||
                 line.find("Bundle zip file " + zip_ + " is not different") != std::string::npos)
            steps.push_back("unpack");
    }
    EXPECT_EQ((std::vector<std::string>{"retrieve", "unpack", "retrieve", "unpack"}), steps);
}

} // namespace
} // namespace zarvo
