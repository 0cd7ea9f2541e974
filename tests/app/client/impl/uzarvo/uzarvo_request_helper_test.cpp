/*
 * Exercises loading a device driver's query models from its installed XML file, and the cache that
 * keeps single models by host and path. The fixture points the shared environment at a temporary
 * data directory and creates the driver bundle there, so a URL for dev.example resolves to files
 * the tests write. Failures are checked in both forms: as a code and text handed to the caller,
 * and as an error page put into the response of a request context. The test skin reduces that page
 * to its header, which makes it easy to compare.
 */
#include "app/client/impl/uzarvo/uzarvo_request_helper.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/test_skin.h"
#include "util/data_chunk.h"
#include "util/event.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;

class UZarvoRequestHelperTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::useTestSkin({{"error.tpt", "H=${_error_header}"}}); }
    UZarvoRequestHelperTest()
    {
        Environment::accessInstance()->setZarvoUserDataDir(data_.path());
        fs::create_directories(bundle_ + "/zarvo");
    }
    // Empties the shared setting again, since the temporary directory goes away with the fixture.
    ~UZarvoRequestHelperTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    void writeModel(const std::string& xml) { std::ofstream(bundle_ + "/zarvo/uzarvo_queries.xml", std::ios::trunc) << xml; }

    ConfigurationTestDir data_;
    // Built from the path of the directory above, so it has to be declared after it.
    const std::string bundle_ = data_.path() + "/html_dd/dev.example";
};

TEST_F(UZarvoRequestHelperTest, ListsEveryQueryOfTheInstalledModel)
{
    writeModel("<uzarvo_queries>"
               "<query name='a' id='1' description='First'><request></request><response></response></query>"
               "<query name='b' id='2' description='Second'><request></request><response></response></query>"
               "<query name='c' id='3'><request></request><response></response></query></uzarvo_queries>");
    RpcInterfacePtr models;
    int code = 0;
    std::string text;
    ASSERT_TRUE(UZarvoRequestHelper::findAllQueryModels("zarvo://dev.example/", models, code, text)) << code;
    ASSERT_EQ(3u, models->size());
    EXPECT_EQ("First", models->at("a")->description_);
    EXPECT_EQ("Second", models->at("b")->description_);
    // The third query has no description, so its name takes that place.
    EXPECT_EQ("c", models->at("c")->description_);
}

TEST_F(UZarvoRequestHelperTest, FailuresCarryTheirCodesAndAnswerTheContext)
{
    RpcInterfacePtr models;
    int code = 0;
    std::string text;
    // No model file has been written at this point: the bundle is there, but the model is missing.
    EXPECT_FALSE(UZarvoRequestHelper::findAllQueryModels("zarvo://dev.example/", models, code, text));
    EXPECT_EQ(Event::QUERY_MODEL_MISSING, code);
    EXPECT_FALSE(UZarvoRequestHelper::findAllQueryModels("zarvo://../", models, code, text));
    EXPECT_EQ(Event::GUIREP_BAD_STRUCTURE, code);

    writeModel("<uzarvo_queries><query");
    // Starts out null and is filled by the failing call through the context.
    std::shared_ptr<DataChunk> response;
    MagicContext context("zarvo://dev.example/", response, nullptr, nullptr, false);
    EXPECT_FALSE(UZarvoRequestHelper::findAllQueryModels(context, models));
    ASSERT_TRUE(response);
    // The template puts \"H=\" before the error header, and the expected text is 25 characters
    // long. Only that beginning is compared.
    EXPECT_EQ("H=Query Model Parse Error", std::string(response->getBuffer(), response->getSize()).substr(0, 25));
    EXPECT_FALSE(UZarvoRequestHelper::findAllQueryModels("zarvo://dev.example/", models, code, text));
    EXPECT_EQ("Model file was " + bundle_ + "/zarvo/uzarvo_queries.xml.", text);
}

TEST_F(UZarvoRequestHelperTest, CacheKeepsTheLastModelPerHostAndPath)
{
    const auto first = std::make_shared<QueryModel>();
    const auto second = std::make_shared<QueryModel>();
    EXPECT_FALSE(UZarvoRequestHelper::findCachedQueryModel("dev.example", "/q"));
    UZarvoRequestHelper::addQueryModelToCache("dev.example", "/q", first);
    // A second model for the same host and path replaces the first.
    UZarvoRequestHelper::addQueryModelToCache("dev.example", "/q", second);
    EXPECT_EQ(second, UZarvoRequestHelper::findCachedQueryModel("dev.example", "/q"));
    // Host and path act as if simply joined: \"dev.example\" with \"q\" gives \"dev.exampleq\",
    // which isn't the stored \"dev.example/q\". For the same reason \"dev.example/\" with \"q\"
    // below meets the existing entry and replaces it.
    EXPECT_FALSE(UZarvoRequestHelper::findCachedQueryModel("dev.example", "q"));
    UZarvoRequestHelper::addQueryModelToCache("dev.example/", "q", first);
    EXPECT_EQ(first, UZarvoRequestHelper::findCachedQueryModel("dev.example", "/q"));
}

} // namespace
} // namespace zarvo
