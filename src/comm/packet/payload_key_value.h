// A payload of string key/value pairs under a type its maker chooses, and the
// BASESTATION_AUTH kind built on it (credentials for the controller).
#pragma once

#include "comm/packet/payload.h"

#include <map>
#include <string>

namespace zarvo {

class PayloadKeyValue : public Payload
{
public:
    // Ordered by key; equal keys keep the order they were added in.
    typedef std::multimap<std::string, std::string> Pairs;

    // The pairs with their length fields must fit the 16-bit payload length.
    PayloadKeyValue(type_t type, const Pairs& pairs);
    // Reads pairs until the body is used up; a cut pair is dropped. Never fails.
    PayloadKeyValue(type_t type, const IBuffer& body);

    const Pairs& pairs() const { return pairs_; }

    bool encode(OBuffer& out) const override;
    // Prints nothing: the pairs are credentials.
    std::ostream& print(std::ostream& os) const override;

private:
    static size_t lengthFor(const Pairs& pairs);

    Pairs pairs_;
};

class PayloadBasestationAuth : public PayloadKeyValue
{
public:
    explicit PayloadBasestationAuth(const Pairs& pairs) : PayloadKeyValue(BASESTATION_AUTH, pairs) {}
    explicit PayloadBasestationAuth(const IBuffer& body) : PayloadKeyValue(BASESTATION_AUTH, body) {}
};

} // namespace zarvo
