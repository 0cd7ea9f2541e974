// Collects the XML library's messages about one interface document into a
// single text for the caller that handed the document in.
#pragma once

#include "app/client/impl/uzarvo/query_model.h"

#include <string>
#include <vector>

namespace zarvo {

class FormattedErrorHandler : public ZarvoXmlErrorHandler
{
public:
    bool ok() const override { return messages_.empty(); }
    void reset() override { messages_.clear(); }
    void report(std::string message) override;

    // "The following error(s) occurred: \n", then each message on a line of
    // its own, indented by three blanks.
    std::string stringError() const;

private:
    std::vector<std::string> messages_;
};

} // namespace zarvo
