/*
 * Looks up and prints a device's numbered items, using a fixed label for the known keys and the
 * number itself for others, so that an item with an unknown key still shows up.
 */
#include "util/microinfo.h"

namespace zarvo {

namespace {

// Null tells print that the key has no label. Each label brings its own leading comma, so the
// printed text begins with a comma too.
const char* label(unsigned char key)
{
    switch (key) {
    case MicroInfo::microVERSION: return ",microVERSION:";
    case MicroInfo::microURL: return ",microURL:";
    case MicroInfo::microATTACH_PORT: return ",microATTACH_PORT:";
    case MicroInfo::microLOCAL_CONNECTION: return ",microLOCAL_CONNECTION:";
    case MicroInfo::microFP: return ",microFP:";
    case MicroInfo::microLOCAL_CONNECTION_PSK: return ",microLOCAL_CONNECTION_PSK:";
    }
    return nullptr;
}

} // namespace

bool MicroInfo::getInfo(unsigned char key, std::string& value) const
{
    // A lookup by find leaves the map as it is, where operator[] would add an empty item for an
    // absent key.
    const auto found = find(key);
    if (found == end())
        return false;
    value = found->second;
    return true;
}

void MicroInfo::print(std::ostream& os) const
{
    for (const auto& entry : *this) {
        if (const char* known = label(entry.first))
            os << known;
        else
            // As an integer in the stream's own formatting, not as a character.
            os << ',' << static_cast<unsigned>(entry.first) << ':';
        os << entry.second;
    }
}

} // namespace zarvo
