/*
 * Renders STUN classifications as JSON strings by streaming them into text, so the JSON shows what
 * their stream operators print, and even a bare number comes out as a string.
 */
#include "comm/packet/system_info.h"

#include <sstream>

namespace zarvo {

namespace {

template <typename T>
Json::Value printedName(T value)
{
    std::ostringstream text;
    text << value;
    return Json::Value(text.str());
}

} // namespace

template <> Json::Value SIJson<stun::StunMappingType>::toJson(const stun::StunMappingType& value)
{
    return printedName(value);
}

template <>
Json::Value SIJson<stun::StunFilteringType>::toJson(const stun::StunFilteringType& value)
{
    return printedName(value);
}

template <> Json::Value SIJson<stun::Nat64Type>::toJson(const stun::Nat64Type& value)
{
    return printedName(value);
}

} // namespace zarvo
