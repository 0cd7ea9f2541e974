/*
 * Keeps messages in order of arrival, each behind a fixed prefix; with none reported, stringError
 * still returns its heading line.
 */
#include "app/client/impl/uzarvo/formatted_error_handler.h"

namespace zarvo {

void FormattedErrorHandler::report(std::string message)
{
    messages_.push_back("Model parse error in document : " + message);
}

std::string FormattedErrorHandler::stringError() const
{
    std::string text = "The following error(s) occurred: \n";
    for (const auto& message : messages_)
        text += "   " + message + "\n";
    return text;
}

} // namespace zarvo
