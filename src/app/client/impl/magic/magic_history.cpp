/*
 * Forwards the history calls to one shared implementation object, which is created already
 * subscribed to the connect topic and is unsubscribed by the same pointer on destruction.
 */
#include "app/client/impl/magic/magic_history.h"

#include "app/client/impl/magic/magic_history_impl.h"

#include <cstdlib>

namespace zarvo {

MagicHistory::MagicHistory() : impl_(MagicHistoryImpl::create()) {}

MagicHistory::~MagicHistory()
{
    try {
        Singleton<ZarvoTopicService>::accessInstance(false)->unsubscribe(TOPIC_CONNECTED_TO_REMOTE, impl_);
    } catch (...) {
        std::abort();
    }
}

void MagicHistory::visitHost(const std::string& host) { impl_->visitHost(host); }

void MagicHistory::allHosts(std::list<std::string>& hosts) { impl_->allHosts(hosts); }

void MagicHistory::lastHosts(std::list<std::string>& hosts, size_t n) { impl_->lastHosts(hosts, n); }

// The constructor has subscribed by the time this can run, so nothing is left to do.
void MagicHistory::listenForConnects() {}

void MagicHistory::writeHosts(const std::list<std::string>& hosts) { impl_->writeHosts(hosts); }

} // namespace zarvo
