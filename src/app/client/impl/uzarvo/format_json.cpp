/*
 * Wraps jsoncpp so that parsing reports every JSON failure through a return value and an error
 * text.
 */
#include "app/client/impl/uzarvo/format_json.h"

#include <memory>
#include <sstream>

namespace zarvo {

bool JsonHelper::parse(const std::string& text, Json::Value& value, std::string& error)
{
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // Malformed text gives false; jsoncpp throws in other cases, such as nesting beyond its
        // limit.
        return reader->parse(text.data(), text.data() + text.size(), &value, &error);
    } catch (const Json::Exception& e) {
        error = e.what();
        return false;
    }
}

std::string JsonHelper::streamForm(const Json::Value& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

} // namespace zarvo
