/*
 * Keeps the hosts in a text file and holds no copy in memory: a visit reads the file, moves the
 * host to the end, drops the oldest entries beyond the limit and writes the file back.
 * Notifications and direct calls meet in visitHost, which holds the mutex for that whole cycle.
 * The helpers it calls must not lock, because the mutex is not recursive.
 */
#include "app/client/impl/magic/magic_history_impl.h"

#include "base/configuration.h"
#include "base/environment.h"
#include "util/util.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <set>

namespace zarvo {


namespace {

// The file holds the most recent hosts only.
const size_t maxHosts = 100;

} // namespace

boost::shared_ptr<MagicHistoryImpl> MagicHistoryImpl::create()
{
    boost::shared_ptr<MagicHistoryImpl> impl(new MagicHistoryImpl);
    // Subscribing takes a shared pointer to the finished object, which the constructor could not
    // supply.
    Singleton<ZarvoTopicService>::accessInstance(false)->subscribe(TOPIC_CONNECTED_TO_REMOTE, impl);
    return impl;
}

void MagicHistoryImpl::receiveNotification(const std::string& topic, const std::string& value)
{
    if (topic == TOPIC_CONNECTED_TO_REMOTE)
        visitHost(value);
}

void MagicHistoryImpl::visitHost(const std::string& host)
{
    if (host.find_first_of("\r\n") != std::string::npos)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::list<std::string> hosts;
    // Leaving the host out before appending it moves a repeated visit to the end: a, b, c and a
    // visit to a give b, c, a.
    allHostsExcept(hosts, host);
    hosts.push_back(host);
    while (hosts.size() > maxHosts)
        hosts.pop_front();
    writeHosts(hosts);
}

void MagicHistoryImpl::allHosts(std::list<std::string>& hosts)
{
    std::lock_guard<std::mutex> lock(mutex_);
    allHostsExcept(hosts, "");
}

void MagicHistoryImpl::lastHosts(std::list<std::string>& hosts, size_t n)
{
    // allHosts takes the mutex itself, so it must not be held here.
    std::list<std::string> all;
    allHosts(all);
    for (auto host = all.rbegin(); host != all.rend() && n > 0; ++host, --n)
        hosts.push_back(*host);
}

void MagicHistoryImpl::writeHosts(const std::list<std::string>& hosts)
{
    std::string path;
    if (!historyFileName(path))
        return;
    // A rewrite that fails halfway (a crash, a full disk) leaves the old
    // history in place instead of an empty one.
    const std::string temporary = path + ".tmp";
    {
        // The enclosing block closes the file before the rename puts it in place.
        std::ofstream out(temporary, std::ios::trunc);
        for (const std::string& host : hosts)
            out << host << '\n' << std::flush;
        if (!out)
            return;
    }
    boost::system::error_code error;
    boost::filesystem::rename(temporary, path, error);
}

void MagicHistoryImpl::allHostsExcept(std::list<std::string>& hosts, const std::string& excluded)
{
    std::string path;
    if (!historyFileName(path))
        return;
    hosts.clear();
    std::ifstream in(path);
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        line = strip(line, " \t\r\n");
        // The first of several equal lines stays, so a repeated host keeps its older position.
        if (line == excluded || !seen.insert(line).second)
            continue;
        hosts.push_back(line);
    }
}

bool MagicHistoryImpl::historyFileName(std::string& path)
{
    std::string dir;
    if (!Environment::accessInstance()->getZarvoUserDataDir(dir, Configuration::instance->dataDir(false)))
        return false;
    dir += "/data";
    if (!CommonEnvironment::ensureDirExists(dir))
        return false;
    path = dir + "/history.txt";
    return true;
}

} // namespace zarvo
