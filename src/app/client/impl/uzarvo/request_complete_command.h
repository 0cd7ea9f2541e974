// Base of the commands that answer a device URL without a device call: the
// generic form, a template, the default page or query list, a static file.
// The controller makes one per request.
#pragma once

#include <memory>
#include <string>

namespace zarvo {

class MagicContext;

class RequestCompleteCommand
{
public:
    virtual ~RequestCompleteCommand();

    // True when the request was answered, with a page or an error page.
    virtual bool handleUzarvoTaskComplete(MagicContext* context) = 0;

    // The "_message" notice of the generated form that stands in for a
    // template the driver lacks.
    static void addMissingTemplateNotice(MagicContext* context, const std::string& templatePath);
};

typedef std::shared_ptr<RequestCompleteCommand> RequestCompleteCommandPtr;

} // namespace zarvo
