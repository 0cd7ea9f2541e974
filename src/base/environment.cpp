/*
 * Owns the single LinuxEnvironment, created on demand under a mutex, and asks it for the user data
 * directory.
 */
#include "base/environment.h"

#include <memory>
#include <mutex>

#include "base/configuration.h"
#include "base/environment_linux.h"
#include "base/log.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

CommonEnvironment* Environment::accessInstance(bool reset)
{
    static std::mutex mutex;
    static std::unique_ptr<CommonEnvironment> instance;

    std::lock_guard<std::mutex> lock(mutex);
    // The mutex guards creation and reset, not use: pointers returned earlier dangle after a
    // reset, so no caller may still hold one.
    if (reset) {
        instance.reset();
        return nullptr;
    }
    if (!instance) {
        instance = std::make_unique<LinuxEnvironment>();
        ZLOG_INFO << "Environment initialized: " << instance->getPlatformDisplayName();
    }
    return instance.get();
}

bool Environment::userDataDir(std::string& dir)
{
    return accessInstance()->getZarvoUserDataDir(dir, Configuration::instance->dataDir(false));
}

} // namespace zarvo
