// JSON helpers of the RPC values: the rendering interface, the reader of
// request documents and the text form the JSON library streams out.
#pragma once

#include <json/json.h>

#include <string>

namespace zarvo {

class ToJSON
{
public:
    virtual ~ToJSON() = default;
    virtual Json::Value toJSON() const = 0;
};

class JsonHelper
{
public:
    // Reads text with the reader's default settings (its stack limit bounds
    // nesting); on failure error holds the reader's formatted messages.
    static bool parse(const std::string& text, Json::Value& value, std::string& error);
    // The value as the JSON library's stream output writes it.
    static std::string streamForm(const Json::Value& value);
};

} // namespace zarvo
