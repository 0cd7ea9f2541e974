#include "util/keep_alive_object.h"

#include <boost/make_shared.hpp>

namespace zarvo {

KeepAliveObject::KeepAliveObject() : mutex_(boost::make_shared<boost::shared_mutex>()), owner_(true) {}

KeepAliveObject::KeepAliveObject(const KeepAliveObject& other) : mutex_(other.mutex_), owner_(false)
{
    mutex_->lock_shared();
}

KeepAliveObject::~KeepAliveObject()
{
    if (!owner_) {
        mutex_->unlock_shared();
        return;
    }
    // Upgrading to exclusive waits until every copy has released its hold.
    mutex_->lock_upgrade();
    mutex_->unlock_upgrade_and_lock();
    mutex_->unlock();
}

} // namespace zarvo
