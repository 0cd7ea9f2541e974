// One skin or driver template rendered into a request's response as
// "text/html", with the request parameters and the web UI's built-in
// symbols.
#pragma once

#include "app/client/impl/tpt/tpt_template.h"

#include <string>

namespace zarvo {

class MagicContext;

class MagicDocument
{
public:
    MagicDocument(MagicContext& context, const std::string& templatePath, const std::string& includeDir);

    void render();
    // Request parameters first; the built-in symbols replace any of the same
    // name; hash and array parameters last.
    void populateTemplateSymTable(TPT::Symbols& symbols);

private:
    void saveSessionSnapshot();

    MagicContext& context_;
    TptTemplate template_;
    std::string includeDir_;
};

} // namespace zarvo
