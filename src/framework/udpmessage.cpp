/*
 * Keeps one address in UDP form, so endpoints given for storing or comparing are first converted
 * through endpointUdp.
 */
#include "framework/udpmessage.h"

void UDPMessage::printCompact(std::ostream&) const {}

zarvo::Endpoint UDPMessage::getEndpoint() const { return zarvo::Endpoint(endpoint_); }

void UDPMessage::setEndpoint(const zarvo::Endpoint& endpoint) { endpoint_ = endpoint.endpointUdp(); }

bool UDPMessage::endPointEquals(const zarvo::Endpoint& endpoint) const
{
    return endpoint_ == endpoint.endpointUdp();
}
