/*
 * Serves loaded drivers from a map keyed by device host and installs a bundle first when the map
 * has no usable entry. A request goes through lookup and, on a miss, through descriptor,
 * installer, disk check and reload before the result is stored. Unless the refresher is off,
 * drivers handed out also enter a queue, from which one background thread takes them and runs
 * their descriptors through the installer again. Where both mutexes are needed, cacheMutex_ is
 * taken before stopMutex_. Releasing the session may destroy the manager on the refresher thread,
 * and the shutdown code is built around that.
 */
#include "app/client/impl/uzarvo/html_dd_manager.h"

#include "app/client/impl/guirep/gui_rep_installer.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/uzarvo/cached_connection_info.h"
#include "base/concurrent_queue_boost.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/event.h"
#include "util/http_utils.h"

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <map>
#include <mutex>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// Read anew at each use: updateOne acts on the current mode, while refresherEnabled_ keeps the
// answer the constructor got.
std::string installationMode() { return Configuration::instance->deviceDriverInstallation(false); }

// True only for a non-empty host, since the host is the cache key; two URLs of one host therefore
// share one driver.
bool hostOf(const std::string& url, std::string& host)
{
    return HttpUtils::extractHostFromUrl(url, host) && !host.empty();
}

} // namespace

class HtmlDDManagerImpl
{
public:
    HtmlDDManagerImpl(const std::string& name, const std::shared_ptr<SessionInterface>& session);
    ~HtmlDDManagerImpl();

    HtmlDeviceDriverPtr getHtmlDeviceDriver(const std::string& url, int& code, std::string& text);
    size_t refresherQueueLength() { return queue_.size(); }
    void setDescriptorProbe(std::function<void(const std::string&)> probe)
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        probe_ = std::move(probe);
    }

private:
    // The refresher's work holds the session here, so that its last
    // reference, and with it this object, can only go where the thread
    // touches nothing of this object any more.
    typedef std::shared_ptr<SessionInterface> SessionHold;

    HtmlDeviceDriverPtr lookup(const std::string& url);
    HtmlDeviceDriverDescriptorPtr makeHtmlDeviceDriverDescriptor(const std::string& url, SessionHold& hold);
    HtmlDeviceDriverDescriptorPtr makeHtmlDeviceDriverDescriptorAndUpdate(const std::string& url, int& code);
    HtmlDeviceDriverPtr makeHtmlDeviceDriverAndUpdate(const std::string& url, int& code, std::string& text);
    HtmlDeviceDriverPtr makeHtmlDeviceDriver(const std::string& url, int& code, std::string& text,
                                             SessionHold& hold);
    bool updateOne(const HtmlDeviceDriverDescriptorPtr& descriptor, int& code);
    bool installDefaultHtmlDd(const HtmlDeviceDriverDescriptorPtr& descriptor);
    bool existsOnFilesystem(const std::string& url, int& code);
    // Static and given the flag as a shared pointer of its own, so the thread can still read the
    // flag once the object is gone.
    static void refresher(HtmlDDManagerImpl* self, std::shared_ptr<std::atomic<bool>> destroyed);
    void refreshOne(const HtmlDeviceDriverPtr& driver, SessionHold& hold);
    void stop();
    bool stopRequested();

    // Weak, so that the manager does not keep the session alive; a strong reference is taken only
    // for the length of one piece of work.
    std::weak_ptr<SessionInterface> session_;
    // Guards stop_ and probe_, and is held for the whole making of a descriptor, so stop() waits
    // until a descriptor in the making is done.
    std::mutex stopMutex_;
    // Guards cache_. It may be held while stopMutex_ is taken, as refreshOne does, but never the
    // other way round, or two threads could block each other.
    std::mutex cacheMutex_;
    std::map<std::string, HtmlDeviceDriverPtr> cache_;
    bool stop_ = false;
    // Set once in the constructor before the thread starts and not changed afterwards, so it is
    // read without a lock.
    bool refresherEnabled_;
    std::unique_ptr<boost::thread> refresher_;
    concurrent_queue_boost<HtmlDeviceDriverPtr> queue_;
    std::function<void(const std::string&)> probe_;
    // Set when this object goes while its refresher still runs on.
    std::shared_ptr<std::atomic<bool>> destroyed_ = std::make_shared<std::atomic<bool>>(false);
};

HtmlDDManagerImpl::HtmlDDManagerImpl(const std::string& name, const std::shared_ptr<SessionInterface>& session)
    : session_(session), queue_(name)
{
    const std::string mode = installationMode();
    refresherEnabled_ = mode != "force-default" && mode != "never";
    if (!refresherEnabled_) {
        ZLOG_INFO << "Background check for HTML DD updates disabled as per configuration";
        return;
    }
    // Started last, when the members the thread uses are already initialized; it may run before
    // the constructor returns.
    refresher_.reset(new boost::thread(&HtmlDDManagerImpl::refresher, this, destroyed_));
}

// Members may go only when the refresher no longer uses them. On another thread that is ensured by
// joining; on the refresher thread itself the flag is set and the loop returns before it touches
// the object again.
HtmlDDManagerImpl::~HtmlDDManagerImpl()
{
    stop();
    if (!refresher_)
        return;
    if (refresher_->get_id() == boost::this_thread::get_id()) {
        // The session's last reference went on the refresher thread: joining
        // itself would end the process.
        *destroyed_ = true;
        refresher_->detach();
        return;
    }
    // The stop flag is seen only between two queue items; the interrupt also ends a wait at one of
    // Boost's interruption points, so the join need not sit out that wait.
    refresher_->interrupt();
    refresher_->join();
}

void HtmlDDManagerImpl::stop()
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    stop_ = true;
    queue_.stop();
}

bool HtmlDDManagerImpl::stopRequested()
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    return stop_;
}

HtmlDeviceDriverPtr HtmlDDManagerImpl::getHtmlDeviceDriver(const std::string& url, int& code, std::string& text)
{
    HtmlDeviceDriverPtr driver = lookup(url);
    if (driver) {
        // Each cache hit queues the driver again, so a host in use is re-checked in the background
        // while the request gets its answer at once.
        if (refresherEnabled_)
            queue_.push(driver);
        ZLOG_TRACE << "Using cached html dd for " << url;
        return driver;
    }
    driver = makeHtmlDeviceDriverAndUpdate(url, code, text);
    if (!driver)
        return nullptr;
    std::string host;
    // The result needs no test: a URL without a host yields no descriptor, so the call above has
    // already returned null for it.
    hostOf(url, host);
    // Locked only for the store, so a slow installation does not hold up lookups for other hosts.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_[host] = driver;
    ZLOG_TRACE << "Created and cached html dd for " << host;
    return driver;
}

HtmlDeviceDriverPtr HtmlDDManagerImpl::lookup(const std::string& url)
{
    std::string host;
    if (!hostOf(url, host)) {
        ZLOG_ERROR << url << " is not a valid url, it has no host part";
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const auto entry = cache_.find(host);
    if (entry == cache_.end())
        return nullptr;
    const HtmlDeviceDriverPtr driver = entry->second;
    // The files may have been removed since the driver was loaded. Such an entry is erased and
    // null returned, which sends getHtmlDeviceDriver down the installation path as if the host had
    // never been cached.
    if (driver->descriptor()->isInstalled(driver->baseDir())) {
        ZLOG_TRACE << "Using HTML DD " << driver.get();
        return driver;
    }
    cache_.erase(entry);
    ZLOG_INFO << "Cached HTML dd was removed for host " << host;
    return nullptr;
}

// The strong session reference goes out through hold instead of living in a local. A local
// declared below the lock would be released while stopMutex_ is still held, and if it were the
// last reference, the manager's destructor would call stop() and block on the same mutex in the
// same thread.
HtmlDeviceDriverDescriptorPtr HtmlDDManagerImpl::makeHtmlDeviceDriverDescriptor(const std::string& url,
                                                                                 SessionHold& hold)
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    std::string host;
    if (!hostOf(url, host))
        return nullptr;
    hold = session_.lock();
    // Runs with stopMutex_ held, so a probe that calls setDescriptorProbe or destroys the manager
    // would block itself.
    if (probe_)
        probe_(host);
    CachedConnectionInfo connection;
    if (findCachedConnectionInfo(hold, host, connection))
        return HtmlDeviceDriverDescriptor::createForUrlWithOverride(url, connection.microVersion,
                                                                    connection.customUrl);
    ZLOG_WARN << "No cached connection for " << host
              << " - any HTML DD override directive from device has been lost and default HTML DD will be used";
    // Without a cached connection the hardware version is empty as well. A driver made earlier
    // with version "5" thus compares as changed against this descriptor.
    return HtmlDeviceDriverDescriptor::createForUrl(url, "");
}

// Picks one of three ways: the default bundle alone in mode "force-default", the device's bundle
// with the default as fallback when a default exists, or the device's bundle alone. True reports
// only the installer's success; whether the files are there is tested by existsOnFilesystem.
bool HtmlDDManagerImpl::updateOne(const HtmlDeviceDriverDescriptorPtr& descriptor, int& code)
{
    std::string base;
    if (!Environment::userDataDir(base)) {
        code = Event::DATA_DIR_ACCESS_ERROR;
        return false;
    }
    if (installationMode() == "force-default") {
        if (installDefaultHtmlDd(descriptor))
            return true;
        code = Event::GUIREP_INSTALL_FAILED;
        return false;
    }
    std::string text;
    bool installed = false;
    std::string fallbackUrl;
    if (MagicContext::getDefaultHtmlDdAsFileUrl(descriptor->deviceUrl(), fallbackUrl)) {
        if (!GuiRepInstaller().installWithFallback(base, descriptor, fallbackUrl, code, text, installed, false)) {
            ZLOG_ERROR << "guirep install failed" << code << " " << text;
            return false;
        }
        return true;
    }
    if (!GuiRepInstaller().install(base, descriptor, code, text, installed, false)) {
        ZLOG_ERROR << "html dd installation for " << descriptor->deviceUrl() << " failed. ec=" << code << " ["
                   << text << "]";
        return false;
    }
    return true;
}

// Puts the default bundle into the directory of the device's own host, because the override
// changes the source but not the target. The installer's code is only logged here; updateOne
// reports GUIREP_INSTALL_FAILED for each failure of this method.
bool HtmlDDManagerImpl::installDefaultHtmlDd(const HtmlDeviceDriverDescriptorPtr& descriptor)
{
    std::string base;
    std::string defaultUrl;
    if (!Environment::userDataDir(base) || !MagicContext::getDefaultHtmlDdAsFileUrl(descriptor->deviceUrl(), defaultUrl)) {
        ZLOG_ERROR << "Force default config option set but no default html dd bundle found for "
                   << descriptor->deviceUrl();
        return false;
    }
    // Must come before install, as the descriptor builds its download URL from the override when
    // it has one.
    descriptor->setOverride(defaultUrl);
    int code = 0;
    std::string text;
    bool installed = false;
    if (!GuiRepInstaller().install(base, descriptor, code, text, installed, false)) {
        ZLOG_ERROR << "html dd installation of default for " << descriptor->deviceUrl() << " failed. ec=" << code
                   << " [" << text << "]";
        return false;
    }
    return true;
}

bool HtmlDDManagerImpl::existsOnFilesystem(const std::string& url, int& code)
{
    std::string base;
    if (!Environment::userDataDir(base)) {
        code = Event::DATA_DIR_ACCESS_ERROR;
        return false;
    }
    // The empty version does no harm: the bundle directory depends on the host and the
    // configuration, not on version or override.
    const HtmlDeviceDriverDescriptorPtr descriptor = HtmlDeviceDriverDescriptor::createForUrl(url, "");
    std::string host;
    if (!hostOf(url, host)) {
        ZLOG_ERROR << url << " is not a valid url, it has no host part";
        code = Event::INVALID_URL;
        return false;
    }
    if (descriptor->isInstalled(base)) {
        ZLOG_TRACE << "HTML DD cached on filesystem for " << url;
        return true;
    }
    code = Event::GUIREP_BAD_STRUCTURE;
    ZLOG_INFO << "Installation necessary as no HTML device driver cached on filesystem for url " << url;
    return false;
}

HtmlDeviceDriverDescriptorPtr HtmlDDManagerImpl::makeHtmlDeviceDriverDescriptorAndUpdate(const std::string& url,
                                                                                          int& code)
{
    // Lives to the end of the method, so the session outlasts the installation and goes only after
    // the descriptor's lock is released.
    SessionHold hold;
    const HtmlDeviceDriverDescriptorPtr descriptor = makeHtmlDeviceDriverDescriptor(url, hold);
    if (!descriptor) {
        code = Event::INVALID_URL;
        return nullptr;
    }
    // Both steps are needed: the installer's success alone does not show that the model file
    // exists, and reload fails without it. Each step sets code when it fails.
    if (!updateOne(descriptor, code) || !existsOnFilesystem(url, code))
        return nullptr;
    return descriptor;
}

HtmlDeviceDriverPtr HtmlDDManagerImpl::makeHtmlDeviceDriverAndUpdate(const std::string& url, int& code,
                                                                     std::string& text)
{
    const HtmlDeviceDriverDescriptorPtr descriptor = makeHtmlDeviceDriverDescriptorAndUpdate(url, code);
    if (!descriptor)
        return nullptr;
    auto driver = std::make_shared<HtmlDeviceDriver>(descriptor);
    if (!driver->reload(code, text))
        return nullptr;
    // A new driver is queued too, so it gets a background check even if its host is not asked for
    // again.
    if (refresherEnabled_)
        queue_.push(driver);
    return driver;
}

// Loads what is on disk without installing anything. refreshOne calls it with cacheMutex_ held,
// and the descriptor takes stopMutex_ inside, which fixes the order of the two locks.
HtmlDeviceDriverPtr HtmlDDManagerImpl::makeHtmlDeviceDriver(const std::string& url, int& code, std::string& text,
                                                            SessionHold& hold)
{
    const HtmlDeviceDriverDescriptorPtr descriptor = makeHtmlDeviceDriverDescriptor(url, hold);
    if (!descriptor)
        return nullptr;
    auto driver = std::make_shared<HtmlDeviceDriver>(descriptor);
    return driver->reload(code, text) ? driver : nullptr;
}

void HtmlDDManagerImpl::refresher(HtmlDDManagerImpl* self, std::shared_ptr<std::atomic<bool>> destroyed)
{
    try {
        while (!self->stopRequested()) {
            HtmlDeviceDriverPtr driver;
            // A pop that yields nothing leads back to the stop test, so a stopped queue and a
            // raised flag end the loop together.
            if (!self->queue_.pop(driver))
                continue;
            // Declared outside the inner try so that it outlives refreshOne and its locks, even
            // when that throws. The session is then released at one known point below, with no
            // mutex of this object held.
            SessionHold hold;
            try {
                self->refreshOne(driver, hold);
            } catch (const std::exception& e) {
                // One failed driver does not end the thread. An interruption is not derived from
                // std::exception, so it passes this handler and reaches the outer one.
                ZLOG_ERROR << "HTML DD refresh failed: " << e.what();
            }
            driver.reset();
            hold.reset(); // may destroy self, on this very thread
            // Reads the thread's own copy of the pointer, not the member. The loop condition uses
            // self, so this test must stay between the release of hold and the next round.
            if (*destroyed)
                return;
        }
    } catch (const boost::thread_interrupted&) {
        // The manager is going away.
    } catch (...) {
        ZLOG_ERROR << "HTML DD refresher ended by an unknown exception";
    }
}

// Asks the session for the device's current version and override and goes on with the new
// descriptor only if one of them differs. Otherwise the old descriptor is run through the
// installer again.
void HtmlDDManagerImpl::refreshOne(const HtmlDeviceDriverPtr& driver, SessionHold& hold)
{
    const HtmlDeviceDriverDescriptorPtr old = driver->descriptor();
    HtmlDeviceDriverDescriptorPtr chosen = old;
    const HtmlDeviceDriverDescriptorPtr fresh = makeHtmlDeviceDriverDescriptor(old->deviceUrl(), hold);
    if (fresh && fresh->changed(*old)) {
        std::string downloadUrl;
        fresh->createDownloadUrl(downloadUrl);
        ZLOG_TRACE << "HTML DD meta data changed for " << old->deviceUrl() << ", old = [" << old->hwVersion()
                   << "], new = [" << fresh->hwVersion() << ", " << downloadUrl << "]";
        chosen = fresh;
    }
    int code = 0;
    if (!updateOne(chosen, code))
        return;
    std::string host;
    if (!hostOf(chosen->deviceUrl(), host))
        ZLOG_ERROR << chosen->deviceUrl() << " is not a valid url, it has no host part";
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (cache_.count(host))
        return;
    std::string text;
    const HtmlDeviceDriverPtr updated = makeHtmlDeviceDriver(chosen->deviceUrl(), code, text, hold);
    if (!updated)
        return;
    cache_[host] = updated;
    ZLOG_INFO << "Updated cached version of HTML DD for " << host << " to " << updated.get();
}

HtmlDDManager::HtmlDDManager(const std::string& name, const std::shared_ptr<SessionInterface>& session)
{
    ZLOG_TRACE << "+HtmlDDManager ctor: " << name;
    impl_.reset(new HtmlDDManagerImpl(name, session));
}

HtmlDDManager::~HtmlDDManager() { ZLOG_TRACE << "+HtmlDDManager dtor"; }

HtmlDeviceDriverPtr HtmlDDManager::getHtmlDeviceDriver(const std::string& url, int& code, std::string& text)
{
    return impl_->getHtmlDeviceDriver(url, code, text);
}

size_t HtmlDDManager::refresherQueueLength() const { return impl_->refresherQueueLength(); }

void HtmlDDManager::setDescriptorProbe(std::function<void(const std::string& host)> probe)
{
    impl_->setDescriptorProbe(std::move(probe));
}

} // namespace zarvo
