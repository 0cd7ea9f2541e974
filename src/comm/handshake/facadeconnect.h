// The four messages of the connect handshake: the CP_REQ_SP request and
// response, and the CP_CONN_SP request and response that carry the key seed,
// the signed challenge and the two verification values. Each has a building
// constructor and a parsing one; the client builds the requests and parses
// the responses, the device role does the reverse.
#pragma once

#include "comm/handshake/facadecontext.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/peercapability.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace zarvo {

class FacadeContextCP_SP;
class FacadeContextSP_CP;
class IPXdata;
class Packet;

// The capability set this side announces.
PeerCapability createCapability(bool asyncDialogue, PeerCapability::p2pEncryption_t encryption,
                                bool clientMicro, FacadeContext::group_t group, bool groupFlag,
                                uint16_t encryptionCode);
// The set as PeerCapability::print writes it, for log lines.
std::string capabilityText(const PeerCapability& capabilities);
std::shared_ptr<PayloadCapability> createCapabilityPayload(
    bool asyncDialogue, PeerCapability::p2pEncryption_t encryption, bool clientMicro,
    FacadeContext::group_t group, bool groupFlag, uint16_t encryptionCode);

class FacadeImplCPRequireReq : public FacadeImpl
{
public:
    // No packet for an empty device id or without the user's certificate.
    FacadeImplCPRequireReq(FacadeContextCP_SP& context, PayloadSPId::type_t idType,
                           const std::string& deviceId);
    FacadeImplCPRequireReq(const std::shared_ptr<Packet>& packet, FacadeContext& context);
};

class FacadeImplCPRequireRsp : public FacadeImpl
{
public:
    FacadeImplCPRequireRsp(const std::shared_ptr<Packet>& packet, FacadeContext& context);
    // The accepted answer or a refusal by the context's access failure.
    FacadeImplCPRequireRsp(FacadeContextSP_CP& context, const boost::shared_ptr<Facade>& request);
};

class FacadeImplCPConnectReq : public FacadeImpl
{
public:
    // Draws a fresh key seed and completes the context's key material.
    FacadeImplCPConnectReq(FacadeContextCP_SP& context, const boost::shared_ptr<Facade>& response,
                           const IPXdata& ownIpx);
    // Checks the marker, the challenge and the verification value, and
    // completes the context's key material from the client's seed.
    FacadeImplCPConnectReq(const std::shared_ptr<Packet>& packet, FacadeContext& context);

private:
    // The marker, then the challenge the context sent; completes the key.
    static bool checkSignedChallenge(FacadeContext& context, const Payload& sign);
};

class FacadeImplCPConnectRsp : public FacadeImpl
{
public:
    // Stores the device's IPX only once the verification value matched.
    FacadeImplCPConnectRsp(const std::shared_ptr<Packet>& packet, FacadeContext& context);
    FacadeImplCPConnectRsp(FacadeContextSP_CP& context, const std::shared_ptr<Packet>& request,
                           const IPXdata& deviceIpx);
};

} // namespace zarvo
