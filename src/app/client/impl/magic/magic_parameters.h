// The named parameters of one web-UI request: the simple ones of its query
// string and POST body and those its command adds, plus hash and array
// parameters set by commands. Every one becomes a template symbol.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace zarvo {

class MagicParameters
{
public:
    typedef std::map<std::string, std::string> SimpleParameters;
    typedef std::map<std::string, std::map<std::string, std::string>> HashParameters;
    typedef std::map<std::string, std::list<std::string>> ArrayParameters;
    // The simple parameters that a page of a magic session left behind.
    typedef std::shared_ptr<SimpleParameters> Snapshot;

    // excluded: the name is also kept out of magic-session snapshots, for good.
    void set(const std::string& name, const std::string& value, bool excluded);
    void set(const std::string& name, const std::map<std::string, std::string>& hash);
    void set(const std::string& name, const std::list<std::string>& array);
    void remove(const std::string& name);

    // An empty value counts as set.
    bool isset(const std::string& name) const;
    // False, with value unchanged, when the name is not set.
    bool get(const std::string& name, std::string& value) const;
    // A missing name is entered with an empty value first.
    std::string get(const std::string& name);
    // Empty when the name is missing (nothing is entered) or the value does
    // not URL-decode.
    std::string getDecoded(const std::string& name) const;

    SimpleParameters& getSimpleParameters() { return simple_; }
    HashParameters& getHashParameters() { return hash_; }
    ArrayParameters& getArrayParameters() { return array_; }
    bool isSessionExcludedParameter(const std::string& name) const;

    // False at the first name that is not set, which goes to missing.
    bool validatePresenceOf(const std::list<std::string>& names, std::string& missing) const;
    // False at the first empty value, whose name goes to empty; missing
    // names are entered empty first.
    bool validateAllNonEmpty(const std::list<std::string>& names, std::string& empty);
    // Adds the snapshot's entries whose names the request does not carry.
    void merge(const Snapshot& snapshot);

private:
    SimpleParameters simple_;
    std::set<std::string> sessionExcluded_;
    HashParameters hash_;
    ArrayParameters array_;
};

} // namespace zarvo
