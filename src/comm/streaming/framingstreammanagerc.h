// FramingStreamManagerC: the client's stream manager of one framing. It hands
// out stream tags, opens streams, delivers each received stream packet to its
// stream (the framing's receive loop hands over one packet at a time, so
// they arrive in order; while they come in bursts, each stream's are
// handled on an io worker of their own, beside other streams'), answers
// packets for unknown tags with RST, and force-closes every stream when the
// framing closes. It holds its streams weakly; each leaves the table as it
// goes. Its streams share one ConnectionFlight, of one stream's window.
#pragma once

#include "comm/streaming/framingstreammanager.h"
#include "util/adaptive_mutex.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace zarvo {

class StreamC;

class FramingStreamManagerC : public FramingStreamManager,
                              public boost::enable_shared_from_this<FramingStreamManagerC>
{
public:
    // Stream tags: 0x1000 to 0x1FFF.
    static constexpr uint16_t TAG_FIRST = 4096;
    static constexpr uint16_t TAG_LAST = 8191;

    // Both arguments are unused.
    static boost::shared_ptr<FramingStreamManager> create(const std::string& name, bool clientRole);

    void stop() override;
    bool reserve(uint16_t& tag, boost::shared_ptr<Framing> framing, uint16_t value) override;
    void release(uint16_t tag) override;
    void addStream(boost::shared_ptr<StreamingInterface> stream) override;
    void removeStream(uint16_t tag) override;
    bool listen(boost::shared_ptr<Framing> framing, boost::shared_ptr<FramingStreamConfig> config) override;
    void stopListen() override;
    void framingClosed() override;
    boost::shared_ptr<StreamingInterface> accept(int ignored) override;
    // Delivers at once, on the caller's thread, which must hold no lock a
    // stream's send takes; nothing after stop.
    void put(boost::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) override;
    boost::shared_ptr<StreamingInterface> open(boost::shared_ptr<Framing> framing,
                                               boost::shared_ptr<FramingStreamConfig> config,
                                               unsigned int ms) override;
    // Empty when all 4096 tags are taken.
    boost::shared_ptr<StreamingInterface> openAsync(boost::shared_ptr<Framing> framing,
                                                    boost::shared_ptr<FramingStreamConfig> config,
                                                    unsigned int ms) override;

    std::shared_ptr<ConnectionFlight> connectionFlight() override { return flight_; }

    size_t streamCount();

    // The tag handed out last; the next one follows it.
    void setLastTag(uint16_t tag);

protected:
    FramingStreamManagerC();
    // A packet on a tag without an entry, handled without mutex_: the client
    // answers a window with RST and keeps nothing. A device-side manager may
    // make the stream it asks for.
    virtual boost::shared_ptr<StreamC> streamForUnknownTag(const boost::shared_ptr<Framing>& framing,
                                                           const Packet& packet);

private:
    // Takes the next free tag after lastTag_ with an empty entry that
    // addStream fills; none when every tag is taken. mutex_ held.
    boost::optional<uint16_t> nextFreeTag();

    bool listening_ = false;
    boost::shared_ptr<FramingStreamConfig> listenConfig_;
    boost::shared_ptr<Framing> listenFraming_;
    AdaptiveMutex mutex_;
    std::map<uint16_t, boost::weak_ptr<StreamC>> streams_;
    std::atomic<bool> stopped_{false};
    uint16_t lastTag_ = TAG_FIRST;
    const std::shared_ptr<ConnectionFlight> flight_;
};

} // namespace zarvo
