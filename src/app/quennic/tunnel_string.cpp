/*
 * Splits a tunnel string at its colons, checks the port fields strictly and copies the fields
 * present into the caller's variables, left to right. A separate table lookup turns state numbers
 * into printable names.
 */
#include "app/quennic/tunnel_string.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace zarvo {
namespace quennic {

namespace {

// Gives at least one field, even for empty text, so the first may be read unchecked. Neighbouring
// colons give an empty field.
std::vector<std::string> splitFields(const std::string& text)
{
    std::vector<std::string> fields;
    size_t begin = 0;
    for (;;)
    {
        const size_t colon = text.find(':', begin);
        fields.push_back(text.substr(begin, colon - begin));
        if (colon == std::string::npos)
            return fields;
        begin = colon + 1;
    }
}

// An optional sign and decimal digits only, within int.
bool parsePort(const std::string& field, int& port)
{
    size_t digits = (!field.empty() && (field[0] == '+' || field[0] == '-')) ? 1 : 0;
    if (digits == field.size())
        return false;
    // Checked by hand because strtoll would skip leading blanks and ignore trailing text.
    for (size_t i = digits; i < field.size(); ++i)
        if (field[i] < '0' || field[i] > '9')
            return false;
    // strtoll sets errno only on failure, so an old value must be cleared.
    errno = 0;
    const long long value = std::strtoll(field.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    port = static_cast<int>(value);
    return true;
}

} // namespace

bool parseTunnelString(const std::string& text, int& localPort, std::string& remoteHost, int& remotePort,
                       std::string& deviceHost)
{
    const std::vector<std::string> fields = splitFields(text);
    if (!parsePort(fields[0], localPort))
        return false;
    if (fields.size() >= 2)
        remoteHost = fields[1];
    // On failure here localPort and remoteHost have already been overwritten.
    if (fields.size() >= 3 && !parsePort(fields[2], remotePort))
        return false;
    if (fields.size() >= 4)
        deviceHost = fields[3];
    return true;
}

const char* tunnelStateName(int state)
{
    static const char* const names[] = {"CLOSED",       "CONNECTING",   "READY_FOR_RECONNECT", "Unknown connection",
                                        "LOCAL",        "REMOTE_P2P",   "REMOTE_RELAY",        "REMOTE_RELAY_MICRO"};
    if (state < -1 || state > 6)
        return "?";
    // Shifted by one because states begin at -1: state 4 reads entry 5, "REMOTE_P2P".
    return names[state + 1];
}

} // namespace quennic
} // namespace zarvo
