// Base of the web-UI commands (and of the device controller, which is never
// registered): the path it serves, its help line, its template and the
// request parameters it requires.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>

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
    void setNewTemplate(const std::string& name) { templateName_ = name; }

    // Renders the command's template into the response; true.
    bool render(MagicContext& context);
    // True when every mandatory parameter is present (empty counts);
    // otherwise answers MISSING_PARAMETERS naming the first missing one.
    bool validateMandatoryInput(MagicContext& context);
    // The same test, answering nothing: code and text tell the failure.
    bool validateMandatoryInput(MagicContext& context, int& code, std::string& text);
    // As above, then EMPTY_PARAMETER for the first empty mandatory value.
    bool validateMandatoryInputNoEmptyParams(MagicContext& context, int& code, std::string& text);
    // The named parameter as a port: decimal, an optional sign, a "-" taken
    // modulo 65536. Otherwise answers INVALID_PORT_NUMBER and is false.
    bool readPortParameter(MagicContext& context, uint16_t& port, const std::string& name);

    // The path below which hosted plugins are served by the web UI.
    static constexpr std::string_view hostedPluginPrefix = "/zarvo/hosted_plugin/";
    // The profile that stands for a guest, who logs in without an account.
    static constexpr const char* guestProfile = "guest";

    // A URL whose path lies below hostedPluginPrefix.
    static bool isHostedMagic(const std::string& url);
    // A URL whose host is the web UI's host name, byte for byte.
    static bool isMagic(const std::string& url);

    // The request's "callback" when it is a script identifier path (such
    // as "a.b_c$"), else empty with a warning: any other text before the
    // JSON would be script run by the page that loads the answer.
    static std::string jsonpCallback(MagicContext& context);
    // Answers callback + "(" + json + ")" as "text/html", then sets
    // mimeType, which scripts-only answers make "application/json".
    static bool writeJsonp(MagicContext& context, const std::string& json,
                           const std::string& mimeType = "text/html");

protected:
    std::string path_;
    std::string description_;
    std::string templateName_;
    bool hideInHelp_ = false;
    // Filled by derived constructors, in the order they are checked.
    std::list<std::string> mandatoryParameters_;
};

} // namespace zarvo
