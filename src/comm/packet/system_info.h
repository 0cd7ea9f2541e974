// JSON renderings of the STUN classifications carried by SYSTEM_INFO records:
// the printed name, or the decimal number of a value without one.
#pragma once

#include "comm/packet/stats_info.h"
#include "util/stun/stun_result.h"

namespace zarvo {

template <> Json::Value SIJson<stun::StunMappingType>::toJson(const stun::StunMappingType& value);
template <>
Json::Value SIJson<stun::StunFilteringType>::toJson(const stun::StunFilteringType& value);
template <> Json::Value SIJson<stun::Nat64Type>::toJson(const stun::Nat64Type& value);

} // namespace zarvo
