// FramingFactory: turns the result of a connect into the framing that
// carries the requests to the device, choosing the transceivers and naming
// the framing. Opens nothing and starts no connect of its own.
#pragma once

#include "comm/packet/nsi.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace zarvo {

class ConnectionData;
class Framing;
class Transceiver;
class UZarvoConnection;

class FramingFactory
{
public:
    // The printed NSI, then a blank and the text when it is neither null nor empty.
    static std::string makeId(const NSI& nsi, const char* text);

    // A micro device, remote or on the LAN: the UDP transceiver (possibly
    // empty) first, a relay transceiver second when the device has tags and
    // the record relays. The record must hold a crypto helper.
    static boost::shared_ptr<Framing> createMicroFraming(ConnectionData& record, const char* text,
                                                         const boost::shared_ptr<Transceiver>& udp);
    // Over the record's relay connections alone; empty without any.
    static boost::shared_ptr<Framing> createClientFraming(ConnectionData& record, const char* text);
    static boost::shared_ptr<Framing> createLocalMicroFraming(const boost::shared_ptr<UZarvoConnection>& link,
                                                              const NSI& nsi, const char* text);
    // As createClientFraming, for the device role.
    static boost::shared_ptr<Framing> createServerFraming(ConnectionData& record, const char* text);

private:
    static boost::shared_ptr<Framing> createRelayFraming(ConnectionData& record, const char* text, bool clientRole);
};

} // namespace zarvo
