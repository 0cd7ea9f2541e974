// The registry inside an automata list: finds an automata by id, keeps a
// second index by the automata's hash, and selects the automata that the
// garbage collection closes.
#pragma once

#include "framework/automata.h"
#include "framework/automataid.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

class AutomataMap
{
public:
    // Which automata findAutomatasToClose selects.
    enum ct2c_oper_t {
        IDLE_CHILDREN = 0, // children whose cleanupNow is true
        ALL_CHILDREN = 1,  // every automata whose id has b or c non-zero
        ALL = 2,           // every automata
    };

    // A second automata under an id in use is refused with an error line.
    void insertAutomata(const boost::shared_ptr<Automata>& automata);
    void eraseAutomata(const boost::shared_ptr<Automata>& automata);
    boost::shared_ptr<Automata> findAutomata(AutomataId id);
    // Takes the selected automata out of the map and returns them. cleanupNow
    // runs under the map mutex, so it must not call back into the map.
    std::vector<boost::shared_ptr<Automata>> findAutomatasToClose(const zarvo::ZarvoTimer& now,
                                                                  ct2c_oper_t mode);
    // Closes every automata, under the map mutex; they stay in the map.
    void stop();

    size_t size() const;
    // One object per automata: "aid", "info", "blocked_messages", "handled_messages".
    Json::Value dumpAsJson() const;
    void printStatistics(std::ostream& os) const;

private:
    typedef boost::unordered_map<AutomataId, boost::shared_ptr<Automata>, ihash, iequal_to> IdIndex;
    typedef std::multimap<uint64_t, boost::shared_ptr<Automata>> HashIndex;

    static bool selects(ct2c_oper_t mode, Automata& automata, const zarvo::ZarvoTimer& now);

    IdIndex ids_;
    HashIndex hashes_;
    mutable boost::mutex mutex_;
};
