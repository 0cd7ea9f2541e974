// StreamSingleton: the process-wide registry from a stream's control block to
// the StreamC that holds it: every live stream, for whoever must account for
// them (the engine's hooks reach their stream through the control block
// instead). It holds weak references only and never keeps a stream alive.
#pragma once

#include "base/singleton.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <map>
#include <mutex>

struct zarvo_stream_s;

namespace zarvo {

class StreamC;

class StreamSingleton : public Singleton<StreamSingleton>
{
public:
    // Replaces an entry for the same control block.
    void add(const boost::shared_ptr<StreamC>& stream);
    // Empty for an unknown control block and for a stream that is gone.
    boost::shared_ptr<StreamC> getStream(const zarvo_stream_s* block);
    void remove(const zarvo_stream_s* block);
    size_t size();

private:
    friend class Singleton<StreamSingleton>;
    StreamSingleton() = default;

    std::map<const zarvo_stream_s*, boost::weak_ptr<StreamC>> streams_;
    std::mutex mutex_;
};

} // namespace zarvo
