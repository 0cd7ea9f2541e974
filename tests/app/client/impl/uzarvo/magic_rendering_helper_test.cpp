/*
 * Checks how MagicRenderingHelper turns a query model and an answered query into the symbols and
 * table rows that page templates use. The helper writes into the MagicParameters of the context it
 * was given, so tests call a populate method and then read context_.params(). Rendering a user
 * view comes last in that chain: it takes the symbols gathered so far, fills in the template from
 * the driver's directory and leaves the page in the response. The fixture's context has no
 * session, so the test that needs a cached connection builds a context of its own.
 */
#include "app/client/impl/uzarvo/magic_rendering_helper.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/scripted_device_connection.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"
#include "util/data_chunk.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace zarvo {
namespace {

// The light query has a response parameter called "_query", the same name as a symbol the helper
// sets itself, so the tests can show which value wins. The plain query has no parameters and
// covers the empty form.
const std::string renderingModel =
    "<uzarvo_queries>"
    "<query name='light' id='1' description='The light' template='light.tpt'><request>"
    "<parameter name='level' type='uint8'/><parameter name='room' type='uint16'/></request>"
    "<response><parameter name='speed' type='uint32'/><parameter name='_query' type='uint8'/></response></query>"
    "<query name='plain' id='2'><request></request><response></response></query>"
    "</uzarvo_queries>";

class MagicRenderingHelperTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration(""); }

    MagicRenderingHelperTest()
    {
        Environment::accessInstance()->setZarvoUserDataDir(data_.path());
        int code = 0;
        models_ = QueryModelFactory(nullptr, renderingModel).findAll(code);
        EXPECT_TRUE(models_) << code;
    }
    ~MagicRenderingHelperTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    // The light query answered: level 7 and room 300 asked, speed 42 and
    // "_query" 3 returned.
    QueryInstancePtr answeredLight()
    {
        // The instance is filled by hand in the order of the model's parameters: request[0] is
        // level, request[1] is room, response[0] is speed and response[1] is _query. The lambda
        // parses each text according to the parameter's type, so 300 is accepted for room, a
        // uint16, but would not fit the uint8 of level.
        auto instance = std::make_shared<QueryInstance>(models_->at("light"));
        const auto add = [](ParameterInstanceContainer& values, const ParameterModelPtr& parameter,
                            const std::string& text) {
            ParameterInstancePtr value = ParameterInstance::create(parameter);
            EXPECT_TRUE(value->parse(text));
            values.append(value);
        };
        const auto& request = models_->at("light")->request_->parameters_;
        const auto& response = models_->at("light")->response_->parameters_;
        add(instance->request(), request[0], "7");
        add(instance->request(), request[1], "300");
        add(instance->response(), response[0], "42");
        add(instance->response(), response[1], "3");
        return instance;
    }

    ConfigurationTestDir data_;
    RpcInterfacePtr models_;
    // Members are built in the order of declaration, and context_ is given response_ while helper_
    // is given the address of context_. The order of these three therefore has to stay. The
    // context fills this very pointer when a page is rendered.
    std::shared_ptr<DataChunk> response_;
    MagicContext context_{"zarvo://dev.example/light?level=7", response_, nullptr, nullptr, false};
    MagicRenderingHelper helper_{&context_};
};

// Request parameters become input fields and response values become table cells, one row each in
// model order. The strings are compared in full, so any change to the markup, down to the line
// break after a row, shows up here.
TEST_F(MagicRenderingHelperTest, FormRowsOfTheRequestAndResponse)
{
    ASSERT_TRUE(helper_.populateInputRowsFromRequest(models_->at("light")));
    MagicParameters& parameters = context_.params();
    EXPECT_EQ("<tr><td><label class=\"labelTemplate\" for=\"level\">level* (uint8)</label></td><td><input type=\"text\" "
              "id=\"level\" name=\"level\" class=\"inputTemplate\"/></td></tr>\n"
              "<tr><td><label class=\"labelTemplate\" for=\"room\">room* (uint16)</label></td><td><input type=\"text\" "
              "id=\"room\" name=\"room\" class=\"inputTemplate\"/></td></tr>\n",
              parameters.get("input_rows"));
    EXPECT_EQ("jeps", parameters.get("show_legend"));
    EXPECT_EQ("light", parameters.get("_query"));
    EXPECT_EQ("The light", parameters.get("_description"));
    EXPECT_EQ("dev.example", parameters.get("_host"));
    EXPECT_TRUE(parameters.isset("_email"));
    // The hardware version and connection type come from a cached connection, and without a
    // session there is none. They stay unset instead of being empty.
    EXPECT_FALSE(parameters.isset("_hw_version"));
    EXPECT_FALSE(parameters.isset("_connection_type"));

    ASSERT_TRUE(helper_.populateOutputRowsFromResponse(answeredLight()));
    EXPECT_EQ("<tr><td>speed</td><td><b>42</b></td></tr>\n<tr><td>_query</td><td><b>3</b></td></tr>\n",
              parameters.get("output_rows"));
}

TEST_F(MagicRenderingHelperTest, ACachedConnectionToTheHostNamesItsVersionAndType)
{
    const auto session = TestSession::create();
    session->setConnectionManager(std::make_shared<UZarvoConnectionManager>());
    const auto connection = scriptedDeviceConnection(boost::make_shared<ScriptedFraming>());
    connection->setMicroVersion("2.7");
    session->uzarvoConnectionManager()->addConnection("dev.example", connection);
    // A second connection under another host makes sure that the helper looks up the host of the
    // URL and does not take just any cached entry.
    session->uzarvoConnectionManager()->addConnection("other.example",
                                                      scriptedDeviceConnection(boost::make_shared<ScriptedFraming>()));

    std::shared_ptr<DataChunk> response;
    // The fixture's context cannot be used because it was built without a session, and the
    // connection manager is reached through one.
    MagicContext context("zarvo://dev.example/light?level=7", response, nullptr, session, false);
    ASSERT_TRUE(MagicRenderingHelper(&context).populateInputRowsFromRequest(models_->at("light")));
    EXPECT_EQ("2.7", context.params().get("_hw_version"));
    EXPECT_EQ("P2P", context.params().get("_connection_type"));
}

// With no request parameters the rows are an empty string and show_legend stays unset, so a
// template can test for it. A null model is answered with false by both methods.
TEST_F(MagicRenderingHelperTest, AQueryWithoutRequestParametersHasNoLegend)
{
    ASSERT_TRUE(helper_.populateInputRowsFromRequest(models_->at("plain")));
    EXPECT_EQ("", context_.params().get("input_rows"));
    EXPECT_FALSE(context_.params().isset("show_legend"));
    EXPECT_FALSE(helper_.populateInputRowsFromRequest(nullptr));
    EXPECT_FALSE(helper_.populateCommonSymbols(nullptr));
}

TEST_F(MagicRenderingHelperTest, ResponseValuesBecomeSymbolsAndHashes)
{
    // The common symbols are set first and the response values after them, so the response
    // parameter "_query" with value 3 is what remains under that name. Request values are kept in
    // the _REQUEST hash, apart from those of the response.
    ASSERT_TRUE(helper_.populateCommonSymbols(models_->at("light")));
    ASSERT_TRUE(helper_.populateMapSymbols(answeredLight()));
    MagicParameters& parameters = context_.params();
    EXPECT_EQ("42", parameters.get("speed"));
    EXPECT_EQ("3", parameters.get("_query"));
    EXPECT_EQ((std::map<std::string, std::string>{{"_query", "3"}, {"speed", "42"}}),
              parameters.getHashParameters()["_RESPONSE"]);
    EXPECT_EQ((std::map<std::string, std::string>{{"level", "7"}, {"room", "300"}}),
              parameters.getHashParameters()["_REQUEST"]);
}

// A name that leads out of the zarvo directory still returns true, but with an empty path, so
// callers have to check the path as well. "a/../../b.tpt" enters a, returns and then climbs one
// level above zarvo, so it is refused. A URL without a host returns false and leaves the path
// untouched.
TEST_F(MagicRenderingHelperTest, TemplateNamesStayInTheDriversDirectory)
{
    const std::string dir = data_.path() + "/html_dd/dev.example/zarvo";
    const struct
    {
        const char* name;
        std::string path;
    } rows[] = {
        {"light.tpt", dir + "/light.tpt"},
        {"pages/light.tpt", dir + "/pages/light.tpt"},
        {"../../../../etc/passwd", ""},
        {"a/../../b.tpt", ""},
        {"/etc/passwd", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        std::string path = "unchanged";
        EXPECT_TRUE(MagicRenderingHelper::calcUserTemplatePath(context_.getUrl(), row.name, path)) << row.name;
        EXPECT_EQ(row.path, path) << row.name;
    }
    std::string path = "unchanged";
    EXPECT_FALSE(MagicRenderingHelper::calcUserTemplatePath("zarvo:///light", "light.tpt", path));
    EXPECT_EQ("unchanged", path);
}

TEST_F(MagicRenderingHelperTest, UserViewsRenderTheDriversTemplate)
{
    const std::string dir = data_.path() + "/html_dd/dev.example/zarvo";
    boost::filesystem::create_directories(dir);
    // The template reads speed both as a plain symbol and through the _RESPONSE hash, room through
    // _REQUEST, and the host from the common symbols. That gives 42, 42, 300 and dev.example
    // between the bars.
    std::ofstream(dir + "/light.tpt") << "${speed}|${_RESPONSE.speed}|${_REQUEST.room}|${_host}";
    helper_.populateCommonSymbols(models_->at("light"));
    helper_.populateMapSymbols(answeredLight());
    ASSERT_TRUE(helper_.renderUserView("light.tpt"));
    ASSERT_TRUE(response_);
    // The string is built from pointer and size, so the comparison covers exactly the bytes of the
    // response and needs no terminating zero.
    EXPECT_EQ("42|42|300|dev.example", std::string(response_->getBuffer(), response_->getSize()));
    std::string type;
    EXPECT_TRUE(context_.getMimeType(type));
    EXPECT_EQ("text/html", type);
}

// Without a session there is no connection to supply a hardware version or an override, so both
// stay empty and the descriptor is based on the URL of the context.
TEST_F(MagicRenderingHelperTest, DescriptorsWithoutACachedConnectionUseTheDevicesOwnUrl)
{
    const auto descriptor = MagicRenderingHelper::createHtmlDdDescriptor(context_, "dev.example");
    EXPECT_FALSE(descriptor->hasOverride());
    EXPECT_EQ("", descriptor->hwVersion());
    EXPECT_EQ(context_.getUrl(), descriptor->deviceUrl());
}

} // namespace
} // namespace zarvo
