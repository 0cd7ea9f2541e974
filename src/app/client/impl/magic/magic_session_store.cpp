/*
 * Maps session ids to shared snapshots under one mutex. Making an id and saving under it are
 * separate steps, so a new id finds nothing until its first save.
 */
#include "app/client/impl/magic/magic_session_store.h"

#include "crypto/random.h"

namespace zarvo {

namespace {

const int sessionIdLength = 32;

} // namespace

MagicSessionStore& MagicSessionStore::instance() { return *accessInstance(false); }

bool MagicSessionStore::createSessionId(std::string& id)
{
    unsigned char bytes[sessionIdLength];
    Random(false).random(bytes, sessionIdLength);
    id.clear();
    // Maps a byte to a letter by its remainder: 27 % 26 is 1, which gives 'b'.
    for (unsigned char byte : bytes)
        id += static_cast<char>('a' + byte % 26);
    return true;
}

void MagicSessionStore::saveSessionData(const std::string& id, const MagicParameters::Snapshot& snapshot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    snapshots_[id] = snapshot;
}

MagicParameters::Snapshot MagicSessionStore::getSessionData(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = snapshots_.find(id);
    return found == snapshots_.end() ? MagicParameters::Snapshot() : found->second;
}

} // namespace zarvo
