#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

MagicCommand::MagicCommand() = default;

MagicCommand::MagicCommand(const std::string& path, const std::string& description,
                           const std::string& templateName, bool hideInHelp)
    : path_(path), description_(description), templateName_(templateName), hideInHelp_(hideInHelp)
{
}

MagicCommand::~MagicCommand() = default;

} // namespace zarvo
