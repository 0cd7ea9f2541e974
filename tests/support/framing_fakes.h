// Recording fakes of the framing's neighbours: a stream manager, a statistics
// report, and a scoped creator that makes the factory hand out recording
// stream managers. Every fake is safe to call from several threads.
#pragma once

#include "comm/framing/framing.h"
#include "comm/framing/rendezvous_stats.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/framingstreammanagercfactory.h"
#include "statistics/client/statistics_message_client.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarvo {

class RecordingStreamManager : public FramingStreamManager
{
public:
    typedef std::pair<boost::shared_ptr<Framing>, std::shared_ptr<Packet>> Put;

    void stop() override { record("stop"); }
    bool reserve(uint16_t&, boost::shared_ptr<Framing>, uint16_t) override;
    void release(uint16_t) override { record("release"); }
    void addStream(boost::shared_ptr<StreamingInterface>) override { record("addStream"); }
    void removeStream(uint16_t) override { record("removeStream"); }
    bool listen(boost::shared_ptr<Framing>, boost::shared_ptr<FramingStreamConfig>) override;
    void stopListen() override { record("stopListen"); }
    void framingClosed() override { record("framingClosed"); }
    boost::shared_ptr<StreamingInterface> accept(int) override;
    void put(boost::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) override;
    boost::shared_ptr<StreamingInterface> open(boost::shared_ptr<Framing>, boost::shared_ptr<FramingStreamConfig>,
                                               unsigned int) override;
    boost::shared_ptr<StreamingInterface> openAsync(boost::shared_ptr<Framing>,
                                                    boost::shared_ptr<FramingStreamConfig>,
                                                    unsigned int) override;

    // The names of the operations called, oldest first.
    std::vector<std::string> calls() const;
    int count(const std::string& operation) const;
    // The framing and packet of every put, oldest first.
    std::vector<Put> puts() const;
    // Drops the framings held by puts, so a framing can go while the manager stays.
    void clearPuts();

private:
    void record(const std::string& operation);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<Put> puts_;
};

// Installs a creator that makes a RecordingStreamManager for every call and
// keeps them; the previous creator comes back on destruction.
class ScopedRecordingStreamManagers
{
public:
    ScopedRecordingStreamManagers();
    ~ScopedRecordingStreamManagers();
    ScopedRecordingStreamManagers(const ScopedRecordingStreamManagers&) = delete;
    ScopedRecordingStreamManagers& operator=(const ScopedRecordingStreamManagers&) = delete;

    std::vector<boost::shared_ptr<RecordingStreamManager>> made() const;
    // The name and client-role flag of every creation, oldest first.
    std::vector<std::pair<std::string, bool>> requests() const;

private:
    struct Made
    {
        std::mutex mutex;
        std::vector<boost::shared_ptr<RecordingStreamManager>> managers;
        std::vector<std::pair<std::string, bool>> requests;
    };
    std::shared_ptr<Made> made_;
    FramingStreamManagerCFactory::Creator previous_;
};

// Records the framing's calls instead of building and posting a datagram.
class RecordingStatisticsClient : public StatisticsMessageClient
{
public:
    RecordingStatisticsClient() : StatisticsMessageClient("", nullptr) {}
    void setConnectionType(uint8_t connectionType) override;
    void setRendezvousStats(const boost::shared_ptr<RendezvousStats>& stats) override;
    void sendStatisticsMessage(uint8_t eventCode) override;

    // The calls as text, oldest first: "type 2", "rendezvous", "send 4".
    std::vector<std::string> calls() const;
    std::vector<uint8_t> connectionTypes() const;
    std::vector<boost::shared_ptr<RendezvousStats>> rendezvousStats() const;
    std::vector<uint8_t> eventCodes() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<uint8_t> connectionTypes_;
    std::vector<boost::shared_ptr<RendezvousStats>> rendezvousStats_;
    std::vector<uint8_t> eventCodes_;
};

} // namespace zarvo
