// Fills the request values of a query from a device URL's query string: one
// URL parameter per request parameter, or all of them as the JSON document
// of the parameter "json". Keeps no state between calls.
#pragma once

#include "app/client/impl/uzarvo/query_instance.h"

#include <map>
#include <memory>
#include <string>

namespace zarvo {

class QueryParserImpl;

class QueryParser
{
public:
    using NamedValues = std::map<std::string, std::string>;

    QueryParser();
    ~QueryParser();
    QueryParser(const QueryParser&) = delete;
    QueryParser& operator=(const QueryParser&) = delete;

    // Null with the event code and a user-facing text on failure.
    QueryInstancePtr parse(const std::string& queryString, const NamedValues& values,
                           const QueryModelPtr& model, int& event, std::string& error);

private:
    std::unique_ptr<QueryParserImpl> impl_;
};

} // namespace zarvo
