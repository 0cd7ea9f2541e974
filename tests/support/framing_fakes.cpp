/*
 * Records the calls made on the framing's neighbours and does none of their work: a call leaves
 * its name in a list, in some cases its arguments too, and returns a fixed result. Each recorder
 * guards its lists with its own mutex and hands out copies, so a test can read them while other
 * threads go on calling. The scoped object replaces the factory's creator while it lives and
 * shares its state with that creator, which is how a test reaches the managers made meanwhile.
 */
#include "support/framing_fakes.h"

namespace zarvo {

// Refuses without writing the reference, so a caller must not rely on a value in it after the
// false.
bool RecordingStreamManager::reserve(uint16_t&, boost::shared_ptr<Framing>, uint16_t)
{
    record("reserve");
    return false;
}

bool RecordingStreamManager::listen(boost::shared_ptr<Framing>, boost::shared_ptr<FramingStreamConfig>)
{
    record("listen");
    return true;
}

boost::shared_ptr<StreamingInterface> RecordingStreamManager::accept(int)
{
    record("accept");
    return {};
}

void RecordingStreamManager::put(boost::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet)
{
    // Both lists change under one lock, so a reader never finds them half updated. Calling
    // record() here would lock mutex_, which is not recursive, a second time.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("put");
    puts_.emplace_back(std::move(framing), std::move(packet));
}

boost::shared_ptr<StreamingInterface> RecordingStreamManager::open(boost::shared_ptr<Framing>,
                                                                   boost::shared_ptr<FramingStreamConfig>,
                                                                   unsigned int)
{
    record("open");
    return {};
}

boost::shared_ptr<StreamingInterface> RecordingStreamManager::openAsync(boost::shared_ptr<Framing>,
                                                                        boost::shared_ptr<FramingStreamConfig>,
                                                                        unsigned int)
{
    record("openAsync");
    return {};
}

std::vector<std::string> RecordingStreamManager::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Compares whole names: after open, openAsync, open the count for "open" is 2.
int RecordingStreamManager::count(const std::string& operation) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& call : calls_)
        n += call == operation ? 1 : 0;
    return n;
}

std::vector<RecordingStreamManager::Put> RecordingStreamManager::puts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return puts_;
}

void RecordingStreamManager::clearPuts()
{
    // Declared before the lock and so destroyed after it: a framing whose last owner was this list
    // goes outside mutex_, and may call back into the manager without a deadlock. The call list
    // stays, so count("put") is unchanged.
    std::vector<Put> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(puts_);
}

void RecordingStreamManager::record(const std::string& operation)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(operation);
}

ScopedRecordingStreamManagers::ScopedRecordingStreamManagers() : made_(std::make_shared<Made>())
{
    // The creator holds the shared state and not this object, so a copy of it that outlives the
    // scope still writes to live memory.
    std::shared_ptr<Made> made = made_;
    previous_ = FramingStreamManagerCFactory::setCreator(
        [made](const std::string& name, bool clientRole) -> boost::shared_ptr<FramingStreamManager> {
            auto manager = boost::shared_ptr<RecordingStreamManager>(new RecordingStreamManager);
            // Both lists grow under the same lock, so equal indexes belong to the same creation.
            std::lock_guard<std::mutex> lock(made->mutex);
            made->managers.push_back(manager);
            made->requests.emplace_back(name, clientRole);
            return manager;
        });
}

ScopedRecordingStreamManagers::~ScopedRecordingStreamManagers()
{
    // Nested scopes have to end in reverse order, since each puts back the creator it found.
    FramingStreamManagerCFactory::setCreator(previous_);
}

std::vector<boost::shared_ptr<RecordingStreamManager>> ScopedRecordingStreamManagers::made() const
{
    std::lock_guard<std::mutex> lock(made_->mutex);
    return made_->managers;
}

std::vector<std::pair<std::string, bool>> ScopedRecordingStreamManagers::requests() const
{
    std::lock_guard<std::mutex> lock(made_->mutex);
    return made_->requests;
}

void RecordingStatisticsClient::setConnectionType(uint8_t connectionType)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("type " + std::to_string(connectionType));
    connectionTypes_.push_back(connectionType);
}

void RecordingStatisticsClient::setRendezvousStats(const boost::shared_ptr<RendezvousStats>& stats)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("rendezvous");
    // Keeps the pointer and not a copy of the statistics, so later changes to the object show in
    // the record.
    rendezvousStats_.push_back(stats);
}

void RecordingStatisticsClient::sendStatisticsMessage(uint8_t eventCode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("send " + std::to_string(eventCode));
    eventCodes_.push_back(eventCode);
}

std::vector<std::string> RecordingStatisticsClient::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<uint8_t> RecordingStatisticsClient::connectionTypes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionTypes_;
}

std::vector<boost::shared_ptr<RendezvousStats>> RecordingStatisticsClient::rendezvousStats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rendezvousStats_;
}

std::vector<uint8_t> RecordingStatisticsClient::eventCodes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return eventCodes_;
}

} // namespace zarvo
