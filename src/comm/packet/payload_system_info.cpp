/*
 * Turns the findings of a STUN run into single coded records and maps record codes back to
 * decoders. addStunResult breaks a result into records and appends each through addSystemInfo. On
 * receipt the base class is given createSystemInfo, which picks the decoder by its place in the
 * table, so the table's order must follow the codes.
 */
#include "comm/packet/payload_system_info.h"

#include <iterator>

namespace zarvo {

namespace {

// Indexed by code - 1.
const StatsRecordDecoder systemInfoDecoders[] = {
    &decodeStatsRecord<SystemInfoStunDnsLatency>,
    &decodeStatsRecord<SystemInfoStunUdpLatency>,
    &decodeStatsRecord<SystemInfoStunMapping>,
    &decodeStatsRecord<SystemInfoStunFiltering>,
    &decodeStatsRecord<SystemInfoStunMissingFirewall>,
    &decodeStatsRecord<SystemInfoStunPortPreserving>,
    &decodeStatsRecord<SystemInfoStunHairPinning>,
    &decodeStatsRecord<SystemInfoStunGenericNatAlg>,
    &decodeStatsRecord<SystemInfoNat64>,
    &decodeStatsRecord<SystemInfoGlobalIpChanges>};

uint8_t flagByte(bool value) { return value ? 1 : 0; }

stun::Nat64Type nat64Type(const stun::Nat64TestResult& nat64)
{
    // Presence is tested first, so predictable has no influence when NAT64 is absent.
    if (!nat64.present)
        return stun::Nat64Type::NOT_PRESENT;
    return nat64.predictable ? stun::Nat64Type::PREDICTABLE : stun::Nat64Type::UNPREDICTABLE;
}

} // namespace

PayloadSystemInfo::PayloadSystemInfo() : StatsRecordPayload(SYSTEM_INFO) {}

PayloadSystemInfo::PayloadSystemInfo(const IBuffer& body) : StatsRecordPayload(SYSTEM_INFO, body, &createSystemInfo) {}

std::shared_ptr<StatsInfo> PayloadSystemInfo::createSystemInfo(const IBuffer& window, uint8_t code)
{
    // Ten entries cover codes 1 to 10; code 10 selects entry 9.
    return decodeCodedStatsRecord(systemInfoDecoders, std::size(systemInfoDecoders), window, code, "system info");
}

void PayloadSystemInfo::addSystemInfo(std::shared_ptr<StatsInfo> record)
{
    addRecord(std::move(record));
}

void PayloadSystemInfo::addStunResult(const stun::StunResult& result)
{
    // The enum types are sent as one byte, so their numeric values are part of the packet format
    // and must not be renumbered.
    addSystemInfo(std::make_shared<SystemInfoStunMapping>(static_cast<uint8_t>(result.mappingType)));
    addSystemInfo(
        std::make_shared<SystemInfoStunFiltering>(static_cast<uint8_t>(result.filteringType)));
    // This tests whether the finding exists, not what it says: a finding of false is still sent,
    // as 0, while a missing one sends no record.
    if (result.missingRouterFirewall)
        addSystemInfo(std::make_shared<SystemInfoStunMissingFirewall>(
            flagByte(*result.missingRouterFirewall)));
    addSystemInfo(std::make_shared<SystemInfoStunPortPreserving>(flagByte(result.portPreserving)));
    addSystemInfo(std::make_shared<SystemInfoStunHairPinning>(flagByte(result.hairpin)));
    addSystemInfo(std::make_shared<SystemInfoStunGenericNatAlg>(flagByte(result.genericNatAlg)));
    addSystemInfo(std::make_shared<SystemInfoGlobalIpChanges>(flagByte(result.globalIpChanges)));
    addSystemInfo(
        std::make_shared<SystemInfoNat64>(static_cast<uint8_t>(nat64Type(result.nat64))));
    // The two latencies are unsigned int records, unlike the one-byte records above.
    addSystemInfo(std::make_shared<SystemInfoStunDnsLatency>(result.dnsLatency));
    addSystemInfo(std::make_shared<SystemInfoStunUdpLatency>(result.udpLatency));
}

} // namespace zarvo
