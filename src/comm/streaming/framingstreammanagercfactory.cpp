/*
 * Makes stream managers through one process-wide creator that can be swapped at run time, with a
 * mutex guarding each access to it.
 */
#include "comm/streaming/framingstreammanagercfactory.h"

#include "comm/streaming/framingstreammanagerc.h"

#include <mutex>

namespace zarvo {

namespace {

std::mutex& creatorMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Set up on first use; callers hold creatorMutex while they use the reference.
FramingStreamManagerCFactory::Creator& installedCreator()
{
    static FramingStreamManagerCFactory::Creator creator = &FramingStreamManagerC::create;
    return creator;
}

} // namespace

boost::shared_ptr<FramingStreamManager> FramingStreamManagerCFactory::create(const std::string& name,
                                                                             bool clientRole)
{
    // Called through a copy, so the creator runs without the mutex and may itself call setCreator.
    Creator creator;
    {
        std::lock_guard<std::mutex> lock(creatorMutex());
        creator = installedCreator();
    }
    if (!creator)
        return {};
    return creator(name, clientRole);
}

FramingStreamManagerCFactory::Creator FramingStreamManagerCFactory::setCreator(Creator creator)
{
    std::lock_guard<std::mutex> lock(creatorMutex());
    std::swap(installedCreator(), creator);
    return creator;
}

} // namespace zarvo
