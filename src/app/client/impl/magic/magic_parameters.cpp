/*
 * Holds the parameters in three separate maps, so one name may be in more than one of them.
 * Presence checks, lookups, removal and merging work on the simple map alone. Names excluded from
 * sessions are kept in a set of their own, apart from the values.
 */
#include "app/client/impl/magic/magic_parameters.h"

#include "util/http_utils.h"

namespace zarvo {

// Passing false for excluded later does not lift an earlier exclusion, and neither does remove.
void MagicParameters::set(const std::string& name, const std::string& value, bool excluded)
{
    simple_[name] = value;
    if (excluded)
        sessionExcluded_.insert(name);
}

void MagicParameters::set(const std::string& name, const std::map<std::string, std::string>& hash)
{
    hash_[name] = hash;
}

void MagicParameters::set(const std::string& name, const std::list<std::string>& array) { array_[name] = array; }

void MagicParameters::remove(const std::string& name) { simple_.erase(name); }

bool MagicParameters::isset(const std::string& name) const { return simple_.count(name) != 0; }

bool MagicParameters::get(const std::string& name, std::string& value) const
{
    const auto found = simple_.find(name);
    if (found == simple_.end())
        return false;
    value = found->second;
    return true;
}

// Indexing enters a missing name, so isset is true for it afterwards; the const overload enters
// nothing.
std::string MagicParameters::get(const std::string& name) { return simple_[name]; }

std::string MagicParameters::getDecoded(const std::string& name) const
{
    std::string value;
    std::string decoded;
    if (!get(name, value) || !HttpUtils::urldecode(value, decoded))
        return "";
    return decoded;
}

bool MagicParameters::isSessionExcludedParameter(const std::string& name) const
{
    return sessionExcluded_.count(name) != 0;
}

bool MagicParameters::validatePresenceOf(const std::list<std::string>& names, std::string& missing) const
{
    for (const std::string& name : names) {
        if (!isset(name)) {
            missing = name;
            return false;
        }
    }
    return true;
}

bool MagicParameters::validateAllNonEmpty(const std::list<std::string>& names, std::string& empty)
{
    for (const std::string& name : names) {
        // Uses the entering get, so a missing name counts as empty and stays behind as a
        // parameter.
        if (get(name).empty()) {
            empty = name;
            return false;
        }
    }
    return true;
}

void MagicParameters::merge(const Snapshot& snapshot)
{
    if (!snapshot)
        return;
    // insert keeps an existing entry: host=a in the request and host=b, port=1 in the snapshot
    // give host=a, port=1.
    for (const auto& entry : *snapshot)
        simple_.insert(entry);
}

} // namespace zarvo
