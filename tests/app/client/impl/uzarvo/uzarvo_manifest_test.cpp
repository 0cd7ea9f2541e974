/*
 * Checks how a manifest file becomes a version and a session key flag, and how failures come back
 * as an event code with a text. Two tests write files and read them directly, while the last goes
 * through the helper, which finds the file from a device URL below the user data directory. The
 * direct reader treats a missing file as a parse error, whereas the helper accepts an installed
 * driver without a manifest and reports version 0. The user data directory is shared through the
 * environment instance, so the last test sets it before reading and empties it at the end.
 */
#include "app/client/impl/uzarvo/uzarvo_manifest.h"

#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/sockets_test_config.h"
#include "util/event.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace zarvo {
namespace {

TEST(UZarvoManifestTest, AcceptsAndRefusesByKindAndRange)
{
    // A version counts as integral by value, not by notation, so 2.0 is read as 2 while 2.5 is
    // refused. The range check shows at both ends: 2147483647 passes and 2147483648 fails, yet
    // 1e300 is reported as not integral. A null counts as absent, which is an error for the
    // version but means false for the key flag.
    const struct
    {
        const char* json;
        bool read;
        // Expected after failures too. It is 0 if no version was accepted, but 3 in the row with
        // the bad key flag, because the version is stored before the flag is checked.
        int32_t version;
        bool requireKey;
        const char* reason;
    } rows[] = {
        {R"({"manifest_version": 1})", true, 1, false, ""},
        {R"({"manifest_version": 2.0, "other": [1]})", true, 2, false, ""},
        {R"({"manifest_version": -2147483648, "require_session_key": true})", true, -2147483648, true, ""},
        {R"({"manifest_version": 2147483647, "require_session_key": false})", true, 2147483647, false, ""},
        {R"({"manifest_version": 1, "require_session_key": null})", true, 1, false, ""},
        {R"({"manifest_version": "1"})", false, 0, false, "manifest_version is not an integral"},
        {R"({"manifest_version": 2.5})", false, 0, false, "manifest_version is not an integral"},
        {R"({"manifest_version": true})", false, 0, false, "manifest_version is not an integral"},
        {R"({"manifest_version": 2147483648})", false, 0, false, "manifest_version is outside the signed 32-bit range"},
        {R"({"manifest_version": -2147483649})", false, 0, false, "manifest_version is outside the signed 32-bit range"},
        {R"({"manifest_version": 1e300})", false, 0, false, "manifest_version is not an integral"},
        {R"({"manifest_version": null})", false, 0, false, "missing manifest_version"},
        {R"({})", false, 0, false, "missing manifest_version"},
        {"null", false, 0, false, "missing manifest_version"},
        {R"({"manifest_version": 3, "require_session_key": 1})", false, 3, false,
         "require session key must be a boolean value"},
        {"[1]", false, 0, false, "the manifest is not a JSON object"},
        {"7", false, 0, false, "the manifest is not a JSON object"},
        {R"("text")", false, 0, false, "the manifest is not a JSON object"},
        {"true", false, 0, false, "the manifest is not a JSON object"},
    };
    ConfigurationTestDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before it is read. Truncating removes what a longer earlier row left behind.
        std::ofstream(dir.file("manifest.json"), std::ios::trunc) << row.json;
        // A new manifest per row keeps values of the previous row from showing up after a failed
        // read.
        UZarvoManifest manifest;
        int code = 0;
        std::string text;
        EXPECT_EQ(row.read, manifest.readFromFile(dir.file("manifest.json"), code, text));
        EXPECT_EQ(row.read ? 0 : int(Event::MANIFEST_PARSE_ERROR), code);
        EXPECT_EQ(row.reason, text);
        EXPECT_EQ(row.version, manifest.manifestVersion());
        EXPECT_EQ(row.requireKey, manifest.requireSessionKey());
    }
}

TEST(UZarvoManifestTest, UnparsableAndMissingFilesCarryTheReadersText)
{
    ConfigurationTestDir dir;
    // An object cut short, an empty file, and a complete object followed by more text. The last
    // shows that the whole file must parse, not just its beginning. The message wording is left
    // open; it only has to be there.
    for (const char* content : {"{\"manifest_version\": ", "", "{\"a\": 1} trailing"}) {
        SCOPED_TRACE(content);
        std::ofstream(dir.file("manifest.json"), std::ios::trunc) << content;
        int code = 0;
        std::string text;
        EXPECT_FALSE(UZarvoManifest().readFromFile(dir.file("manifest.json"), code, text));
        EXPECT_EQ(Event::MANIFEST_PARSE_ERROR, code);
        EXPECT_FALSE(text.empty());
    }
    int code = 0;
    std::string text;
    EXPECT_FALSE(UZarvoManifest().readFromFile(dir.file("missing.json"), code, text));
    EXPECT_EQ(Event::MANIFEST_PARSE_ERROR, code);
}

TEST(UZarvoManifestTest, HelperReadsTheInstalledDriversManifest)
{
    zarvo_test::readTestConfiguration("");
    ConfigurationTestDir data;
    Environment::accessInstance()->setZarvoUserDataDir(data.path());
    const std::string bundle = data.path() + "/html_dd/dev.example";
    boost::filesystem::create_directories(bundle);

    UZarvoManifestPtr manifest;
    int code = 0;
    std::string text;
    // The bundle directory exists but holds no manifest yet, which the helper reports as success
    // with a default manifest.
    ASSERT_TRUE(UZarvoManifestHelper::readManifest("zarvo://dev.example/q", manifest, code, text));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(0, manifest->manifestVersion());

    std::ofstream(bundle + "/manifest.json") << R"({"manifest_version": 4, "require_session_key": true})";
    // The second read must see the file written since, so the helper can't hold on to its first
    // answer.
    ASSERT_TRUE(UZarvoManifestHelper::readManifest("zarvo://dev.example/q", manifest, code, text));
    EXPECT_EQ(4, manifest->manifestVersion());
    EXPECT_TRUE(manifest->requireSessionKey());

    // A host of \"..\" would lead out of the driver directory and is refused as a bad structure.
    EXPECT_FALSE(UZarvoManifestHelper::readManifest("zarvo://../q", manifest, code, text));
    EXPECT_EQ(Event::GUIREP_BAD_STRUCTURE, code);
    // The flag was true after the previous read. A failed call must therefore replace the caller's
    // manifest with a default one and not leave the old one or a null pointer.
    EXPECT_FALSE(manifest->requireSessionKey());
    Environment::accessInstance()->setZarvoUserDataDir("");
}

} // namespace
} // namespace zarvo
