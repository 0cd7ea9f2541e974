/*
 * Holds the shared part of the request commands: the notice is only stored under "_message" in the
 * context's parameters, so it must be added before the page that shows it is rendered.
 */
#include "app/client/impl/uzarvo/request_complete_command.h"

#include "app/client/impl/magic/magic_context.h"

namespace zarvo {

RequestCompleteCommand::~RequestCompleteCommand() = default;

void RequestCompleteCommand::addMissingTemplateNotice(MagicContext* context, const std::string& templatePath)
{
    context->params().set("_message",
                          "<i>Note: Template file '" + templatePath +
                              "' could not be found - please add this file to HTML Device Driver bundle to replace "
                              "this auto-generated view</i>",
                          false);
}

} // namespace zarvo
