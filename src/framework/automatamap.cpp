/*
 * Indexes automata by id and by internalHash, with one mutex over both. Inserting and erasing
 * change the two indexes in one critical section so that they hold the same automata; lookups,
 * selection and dumps read only the id index. The mutex is not recursive, so whatever is called on
 * an automata while it is held must not call back into the map.
 */
#include "framework/automatamap.h"

#include "base/log.h"

#include <algorithm>
#include <iomanip>

ZARVO_LOG_MODULE(DEFAULT);

void AutomataMap::insertAutomata(const boost::shared_ptr<Automata>& automata)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    // A refused duplicate returns before hashes_ is touched, so no hash entry exists without its
    // id entry.
    if (!ids_.emplace(automata->getAutomataId(), automata).second) {
        ZLOG_ERROR << " Automata already in list: " << automata->getAutomataId();
        return;
    }
    const uint64_t hash = automata->internalHash();
    const auto existing = hashes_.find(hash);
    if (existing != hashes_.end()) {
        ZLOG_TRACE << "Hash collision detected. " << existing->second->getAutomataId() << " " << hash
                   << " Collides with " << automata->getAutomataId() << " " << hash
                   << ". Hundreds of concurrent collisions could potentially slow the system down.";
    }
    // The multimap keeps colliding automata side by side, and the hint puts the new one after
    // those with an equal hash. internalHash must not change while the automata is in the map,
    // since erasing looks it up again.
    hashes_.emplace_hint(hashes_.upper_bound(hash), hash, automata);
}

void AutomataMap::eraseAutomata(const boost::shared_ptr<Automata>& automata)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    size_t idErased = 0;
    const auto byId = ids_.find(automata->getAutomataId());
    // The pointer is compared as well as the id, so erasing an automata that was refused as a
    // duplicate leaves the registered one in place.
    if (byId != ids_.end() && byId->second == automata) {
        ids_.erase(byId);
        idErased = 1;
    }
    size_t hashErased = 0;
    auto range = hashes_.equal_range(automata->internalHash());
    for (auto it = range.first; it != range.second;) {
        if (it->second == automata) {
            it = hashes_.erase(it);
            ++hashErased;
        } else {
            ++it;
        }
    }
    // Normally 1 and 1, or 0 and 0 when the automata is not in the map; 1 and 0 would mean the
    // indexes have drifted apart.
    if (idErased != hashErased) {
        ZLOG_ERROR << "aMapErase != hashMapErase " << idErased << " != " << hashErased;
    }
}

boost::shared_ptr<Automata> AutomataMap::findAutomata(AutomataId id)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    const auto found = ids_.find(id);
    return found == ids_.end() ? boost::shared_ptr<Automata>() : found->second;
}

bool AutomataMap::selects(ct2c_oper_t mode, Automata& automata, const zarvo::ZarvoTimer& now)
{
    switch (mode) {
    case IDLE_CHILDREN:
        // Roots are never asked cleanupNow, so idleness alone does not select them.
        return !automata.getAutomataId().isRoot() && automata.cleanupNow(now);
    case ALL_CHILDREN:
        return !automata.getAutomataId().isRoot();
    case ALL:
        return true;
    }
    return false;
}

std::vector<boost::shared_ptr<Automata>> AutomataMap::findAutomatasToClose(const zarvo::ZarvoTimer& now,
                                                                           ct2c_oper_t mode)
{
    std::vector<boost::shared_ptr<Automata>> selected;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        for (const auto& entry : ids_) {
            if (selects(mode, *entry.second, now))
                selected.push_back(entry.second);
        }
    }
    // eraseAutomata locks the mutex itself, so the selecting scope must have ended or this thread
    // would deadlock. Until its turn comes, a selected automata can still be found by other
    // threads.
    for (const auto& automata : selected)
        eraseAutomata(automata);
    return selected;
}

void AutomataMap::stop()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    for (const auto& entry : ids_)
        entry.second->close();
}

size_t AutomataMap::size() const
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return ids_.size();
}

Json::Value AutomataMap::dumpAsJson() const
{
    Json::Value dump(Json::arrayValue);
    boost::lock_guard<boost::mutex> lock(mutex_);
    for (const auto& entry : ids_) {
        Json::Value item(Json::objectValue);
        item["aid"] = entry.first.asString();
        item["info"] = entry.second->toString();
        item["blocked_messages"] = static_cast<Json::Int>(entry.second->blockedMessages());
        item["handled_messages"] = static_cast<Json::Int>(entry.second->handledMessages());
        dump.append(item);
    }
    return dump;
}

void AutomataMap::printStatistics(std::ostream& os) const
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    // Starts at 3, the length of "AID", and grows to the longest id: with a longest id of 9
    // characters the column is 9 wide.
    size_t width = 3;
    for (const auto& entry : ids_)
        width = std::max(width, entry.first.asString().size());
    os << ids_.size() << "\n" << std::left << std::setw(static_cast<int>(width)) << "AID" << " Info\n";
    for (const auto& entry : ids_)
        os << std::setw(static_cast<int>(width)) << entry.first.asString() << " " << entry.second->toString()
           << "\n";
    // setw lasts for one output, but std::left stays set on the caller's stream, so right
    // alignment is put back.
    os << std::right;
}
