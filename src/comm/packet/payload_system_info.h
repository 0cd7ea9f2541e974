// The SYSTEM_INFO payload: statistics records of what the STUN analysis found
// about the client's network.
#pragma once

#include "comm/packet/stats_record_list.h"
#include "comm/packet/system_info.h"
#include "util/stun/stun_result.h"

namespace zarvo {

template <uint8_t Code, typename V>
using SystemInfoRecord = StatsInfoTemplate<unsigned char, V, Code, zp_payload_system_info_e>;
template <uint8_t Code>
using SystemInfoFlag = SystemInfoRecord<Code, bool>;

using SystemInfoStunDnsLatency = StatsInfoTemplate<unsigned int, unsigned int,
                                                   ZP_SYSTEM_INFO_STUN_DNS_LATENCY,
                                                   zp_payload_system_info_e>;
using SystemInfoStunUdpLatency = StatsInfoTemplate<unsigned int, unsigned int,
                                                   ZP_SYSTEM_INFO_STUN_UDP_LATENCY,
                                                   zp_payload_system_info_e>;
using SystemInfoStunMapping =
    SystemInfoRecord<ZP_SYSTEM_INFO_STUN_MAPPING, stun::StunMappingType>;
using SystemInfoStunFiltering =
    SystemInfoRecord<ZP_SYSTEM_INFO_STUN_FILTERING, stun::StunFilteringType>;
using SystemInfoStunMissingFirewall = SystemInfoFlag<ZP_SYSTEM_INFO_STUN_MISSING_FIREWALL>;
using SystemInfoStunPortPreserving = SystemInfoFlag<ZP_SYSTEM_INFO_STUN_PORT_PRESERVING>;
using SystemInfoStunHairPinning = SystemInfoFlag<ZP_SYSTEM_INFO_STUN_HAIR_PINNING>;
using SystemInfoStunGenericNatAlg = SystemInfoFlag<ZP_SYSTEM_INFO_STUN_GENERIC_NAT_ALG>;
using SystemInfoNat64 = SystemInfoRecord<ZP_SYSTEM_INFO_NAT64, stun::Nat64Type>;
using SystemInfoGlobalIpChanges = SystemInfoFlag<ZP_SYSTEM_INFO_GLOBAL_IP_CHANGES>;

class PayloadSystemInfo : public StatsRecordPayload
{
public:
    // Empty, to be filled before sending.
    PayloadSystemInfo();
    // Reads every record of the body; never fails.
    explicit PayloadSystemInfo(const IBuffer& body);

    void addSystemInfo(std::shared_ptr<StatsInfo> record);
    // Appends the records of a STUN result, the defect-firewall one only when
    // the result holds that finding.
    void addStunResult(const stun::StunResult& result);

    static std::shared_ptr<StatsInfo> createSystemInfo(const IBuffer& window, uint8_t code);
};

} // namespace zarvo
