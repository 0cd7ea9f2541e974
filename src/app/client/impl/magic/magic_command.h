// Base of the web-UI commands (and of the device controller, which is never
// registered): the path it serves, its help line, its template and the
// request parameters it requires.
#pragma once

#include <list>
#include <string>

namespace zarvo {

class MagicContext;

class MagicCommand
{
public:
    // Strings empty, shown in help: the form of the device controller.
    MagicCommand();
    MagicCommand(const std::string& path, const std::string& description, const std::string& templateName,
                 bool hideInHelp);
    virtual ~MagicCommand();
    MagicCommand(const MagicCommand&) = delete;
    MagicCommand& operator=(const MagicCommand&) = delete;

    // True when the request was answered, with a page or an error page.
    virtual bool execute(MagicContext& context) = 0;

    const std::string& path() const { return path_; }
    const std::string& description() const { return description_; }
    bool hideInHelp() const { return hideInHelp_; }

protected:
    std::string path_;
    std::string description_;
    std::string templateName_;
    bool hideInHelp_ = false;
    // Filled by derived constructors, in the order they are checked.
    std::list<std::string> mandatoryParameters_;
};

} // namespace zarvo
