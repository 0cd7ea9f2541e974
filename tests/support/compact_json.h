// A JSON value written on one line without indentation, for comparing what a
// payload carries with an expected text.
#pragma once

#include <json/json.h>

#include <string>

namespace zarvo {
namespace test {

inline std::string compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

} // namespace test
} // namespace zarvo
