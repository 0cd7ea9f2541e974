/*
 * Builds a QueryInstance whose request values come from named texts. QueryParser::parse merges the
 * caller's values with those of the query string, then hands the result either to parseJson or to
 * parseUrlValues. Both create the instance first and return it only when all values were accepted,
 * so a half-filled instance never reaches the caller.
 */
#include "app/client/impl/uzarvo/query_parser.h"

#include "base/log.h"
#include "util/event.h"
#include "util/http_utils.h"

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

class QueryParserImpl
{
};

namespace {

QueryInstancePtr parseJson(const std::string& text, const QueryModelPtr& model, int& event,
                           std::string& error)
{
    Json::Value document;
    if (!JsonHelper::parse(text, document, error)) {
        ZLOG_ERROR << "error parsing json doc";
        event = Event::QUERY_JSON_PARSE_ERROR;
        return nullptr;
    }
    auto instance = std::make_shared<QueryInstance>(model);
    try {
        // Here parse has the instance check the document against its model; a false return relies
        // on it for the event and error text.
        if (!instance->parse(document, event, error))
            return nullptr;
    } catch (const Json::Exception& e) {
        // Values are tested before each conversion; this keeps a missed case a refusal.
        event = Event::QUERY_JSON_PARSE_ERROR;
        error = e.what();
        return nullptr;
    }
    return instance;
}

QueryInstancePtr parseUrlValues(const QueryParser::NamedValues& values, const QueryModelPtr& model,
                                int& event, std::string& error)
{
    auto instance = std::make_shared<QueryInstance>(model);
    // Walking the model's definitions, not the given values, appends the values in the model's
    // order whatever the order in the URL. Given names the model doesn't define are ignored.
    for (const auto& definition : model->request_->parameters_) {
        ParameterInstancePtr value = ParameterInstance::create(definition);
        const std::string type = parameterTypeToString(definition->type_);
        auto found = values.find(definition->name_);
        // A name that is present wins even with an empty value: "a=" is parsed as empty text and
        // does not fall back to the default.
        if (found != values.end()) {
            if (!value->parse(found->second)) {
                event = Event::QUERY_MODEL_PARAMETER_PARSE_ERROR;
                error = "Could not parse parameter <b>" + definition->name_ + "</b> (=" +
                        found->second + ") as type " + type;
                return nullptr;
            }
        } else if (!definition->default_.empty()) {
            // Defaults are stored as plain text and converted only now, so one that doesn't fit
            // its type shows up when a request omits the parameter.
            if (!value->parse(definition->default_)) {
                event = Event::QUERY_MODEL_PARAMETER_PARSE_ERROR;
                error = "Could not parse default parameter <b>" + definition->name_ + "</b> (=" +
                        definition->default_ + ") as type " + type;
                return nullptr;
            }
        } else {
            event = Event::QUERY_MODEL_MISSING_PARAMETER;
            error = "Missing parameter <b>" + definition->name_ + "</b> for request '" +
                    model->name_ + "'";
            return nullptr;
        }
        instance->request().append(value);
    }
    return instance;
}

} // namespace

QueryParser::QueryParser() : impl_(std::make_unique<QueryParserImpl>()) {}

QueryParser::~QueryParser() = default;

QueryInstancePtr QueryParser::parse(const std::string& queryString, const NamedValues& values,
                                    const QueryModelPtr& model, int& event, std::string& error)
{
    // A copy, because values from the query string are added to it and replace entries of the same
    // name.
    NamedValues merged = values;
    if (!queryString.empty()) {
        HttpUtils::ParameterMap fromUrl;
        if (!HttpUtils::parseQueryString(queryString, fromUrl, true)) {
            event = Event::QUERY_MODEL_PARSE_ERROR;
            error = "Could not parse parameter string " + queryString;
            return nullptr;
        }
        for (auto& [key, value] : fromUrl)
            merged[key] = std::move(value);
    } else if (values.empty() && !model->request_->parameters_.empty()) {
        // Reached only when nothing was given and the model wants something. A query without
        // parameters passes this check and gets an instance with an empty request.
        const size_t count = model->request_->parameters_.size();
        event = Event::QUERY_MODEL_MISSING_PARAMETER;
        error = "No parameters specified for request <b>'" + model->name_ +
                "'</b>, although it requires " + std::to_string(count) + " parameter" +
                (count == 1 ? "" : "s");
        return nullptr;
    }
    // The key "json" takes precedence over the rest: once it is present, the other merged values
    // are not looked at.
    auto json = merged.find("json");
    if (json != merged.end())
        return parseJson(json->second, model, event, error);
    return parseUrlValues(merged, model, event, error);
}

} // namespace zarvo
