// The process-wide memory of the web UI's magic sessions: each rendered page
// of a dialogue leaves a snapshot of its parameters under the session's id,
// and the next request that carries the id gets them back. Safe for
// concurrent requests; a reader keeps its own reference to a snapshot.
#pragma once

#include "app/client/impl/magic/magic_parameters.h"
#include "base/singleton.h"

#include <map>
#include <mutex>
#include <string>

namespace zarvo {

class MagicSessionStore : public Singleton<MagicSessionStore>
{
public:
    static MagicSessionStore& instance();

    virtual ~MagicSessionStore() = default;

    // A fresh id of 32 lower-case letters; it is not entered in the store.
    bool createSessionId(std::string& id);
    // Replaces any earlier snapshot of the id.
    void saveSessionData(const std::string& id, const MagicParameters::Snapshot& snapshot);
    // Empty when the id has none.
    MagicParameters::Snapshot getSessionData(const std::string& id);

private:
    std::mutex mutex_;
    std::map<std::string, MagicParameters::Snapshot> snapshots_;
};

} // namespace zarvo
