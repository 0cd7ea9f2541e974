/*
 * Translates syslog settings to and from their packet form. A payload built from a SyslogConfig
 * has its length fixed at construction and is written by encode, which first turns the host text
 * into an IPv4 number. A received one starts from the locally configured defaults, which decode
 * replaces only once the whole body has been read.
 */
#include "comm/packet/payload_syslog_config.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/payload_encode_failure.h"
#include "util/ip_converter.h"

#include <boost/asio/ip/address.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {
const uint8_t enabledBit = 0x01;
} // namespace

// The length is final here: a 10-byte pattern and a 6-byte host name make it fixedLength + 16.
PayloadSyslogConfig::PayloadSyslogConfig(const SyslogConfig& config)
    : Payload(SYSLOG_CONFIG, optionalFlag,
              fixedLength + config.logPattern.size() + config.hostName.size(), ENCODABLE),
      config_(config)
{
}

PayloadSyslogConfig::PayloadSyslogConfig(const IBuffer& body, uint16_t length)
    : config_(configuredDefaults())
{
    // The shortest head length that the decoding takes at all.
    const uint16_t minimumLength = 16;
    // The length test is only a first gate; the reads in decode still decide whether all fields
    // are there.
    if (length >= minimumLength && decode(body))
        state_ = DECODED;
}

SyslogConfig PayloadSyslogConfig::configuredDefaults()
{
    SyslogConfig config;
    config.port = static_cast<uint16_t>(Configuration::instance->syslogPort(false));
    config.facility = static_cast<uint8_t>(Configuration::instance->syslogFacility(false));
    config.enabled = true;
    return config;
}

bool PayloadSyslogConfig::decode(const IBuffer& body)
{
    // The fields are read into locals first, so a read that fails halfway leaves config_
    // untouched.
    uint8_t enabled = 0;
    uint8_t facility = 0;
    uint16_t port = 0;
    uint32_t address = 0;
    uint32_t expiry = 0;
    std::string logPattern;
    std::string hostName;
    if (!(body.read(enabled) && body.read(facility) && body.read(port) && body.read(address) &&
          body.read(expiry) && body.readStringWithLength(logPattern) &&
          body.readStringWithLength(hostName)))
        return false;
    config_.host = boost::asio::ip::address_v4(address).to_string();
    config_.port = port;
    config_.hostName = hostName;
    config_.logPattern = logPattern;
    config_.facility = facility;
    config_.expirySeconds = expiry;
    // Only the lowest bit counts: 3 means enabled, 2 means disabled.
    config_.enabled = (enabled & enabledBit) != 0;
    return true;
}

bool PayloadSyslogConfig::encode(OBuffer& out) const
{
    // With an error_code, make_address reports a bad host text here instead of throwing.
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(config_.host, error);
    if (error) {
        ZLOG_ERROR << "syslog config packets must be used with an ip address but " << config_.host
                   << "is not an ip address";
        return false;
    }
    const auto v4 = IpConverter::convertToIpV4(address);
    if (!v4) {
        ZLOG_ERROR << "ip address must be an ipv4 address";
        return false;
    }
    // Both address checks come before the first write, so their failures leave out as it was.
    // Failed writes go to logEncodeFailure, which gets the position where this payload began.
    const uint8_t* start = out.getPos();
    return (encodeHeader(out) && out.write(uint8_t(config_.enabled ? 1 : 0)) &&
            out.write(static_cast<uint8_t>(config_.facility)) && out.write(config_.port) &&
            out.write(static_cast<uint32_t>(v4->to_uint())) && out.write(config_.expirySeconds) &&
            out.writeStringWithLength(config_.logPattern) &&
            out.writeStringWithLength(config_.hostName)) ||
           logEncodeFailure(out, start);
}

std::ostream& PayloadSyslogConfig::print(std::ostream& os) const
{
    printHeader(os, "SYSLOG_CONFIG");
    return os;
}

} // namespace zarvo
