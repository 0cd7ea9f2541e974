// Query models for the RPC value tests, built from XML by the real factory.
#pragma once

#include "app/client/impl/uzarvo/query_model.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo {

// One query "q" with id 2 and the given request and response parameter XML.
inline QueryModelPtr rpcModel(const std::string& request, const std::string& response)
{
    int event = 0;
    QueryModelFactory factory(nullptr, "<uzarvo_queries><query name='q' id='2'><request>" + request +
                                           "</request><response format='json'>" + response +
                                           "</response></query></uzarvo_queries>");
    RpcInterfacePtr result = factory.findAll(event);
    EXPECT_TRUE(result) << request << " / " << response;
    return result ? result->at("q") : nullptr;
}

inline std::string parameter(const std::string& name, const std::string& type,
                             const std::string& extra = "")
{
    return "<parameter name='" + name + "' type='" + type + "' " + extra + "/>";
}

} // namespace zarvo
