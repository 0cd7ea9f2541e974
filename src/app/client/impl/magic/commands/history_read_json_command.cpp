/*
 * Writes the stored hosts as a JSON array by hand, escaping each one, and leaves the JSONP
 * wrapping to writeJsonp.
 */
#include "app/client/impl/magic/commands/history_read_json_command.h"

#include "app/client/impl/magic/commands/json_text.h"
#include "app/client/impl/magic/magic_history.h"

#include <list>

namespace zarvo {

HistoryReadJsonCommand::HistoryReadJsonCommand()
    : MagicCommand("/history_read_jsonp", "Returns json object with 'hosts' array", "", true)
{}

bool HistoryReadJsonCommand::execute(MagicContext& context)
{
    std::list<std::string> hosts;
    MagicHistory::accessInstance()->allHosts(hosts);
    std::string json = "{ \"hosts\": [";
    const char* separator = "";
    for (const std::string& host : hosts) {
        // The inner parentheses make a std::string first, since two character pointers cannot be
        // added. Hosts a and b give ["a", "b"], an empty history gives [].
        json += separator + ("\"" + jsonEscape(host) + "\"");
        separator = ", ";
    }
    return writeJsonp(context, json + "] }", "application/json");
}

} // namespace zarvo
