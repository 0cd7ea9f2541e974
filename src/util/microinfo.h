// What a device tells about itself: numbered items (a key byte) with text
// values, announced in LAN discovery answers and in the handshake's
// descriptions. A plain copyable value without a lock.
#pragma once

#include "util/printable.h"

#include <map>
#include <ostream>
#include <string>

namespace zarvo {

class MicroInfo : public std::map<unsigned char, std::string>, public Printable
{
public:
    // The keys this system knows.
    enum : unsigned char {
        microVERSION = 1,
        microURL = 2,
        microATTACH_PORT = 3,
        microLOCAL_CONNECTION = 4,
        microFP = 5,
        microLOCAL_CONNECTION_PSK = 6
    };

    // False, with value untouched, when the key is absent.
    bool getInfo(unsigned char key, std::string& value) const;
    bool hasInfo(unsigned char key) const { return count(key) != 0; }
    // Each entry as its label (",microVERSION:" ..., or "," key ":" for
    // unknown keys) followed by its value, in key order.
    void print(std::ostream& os) const override;
};

} // namespace zarvo
