/*
 * Forwards each request to a privately held implementation object, so users of the class need none
 * of its includes.
 */
#include "app/client/impl/uzarvo/uzarvo_controller.h"

#include "app/client/impl/uzarvo/uzarvo_controller_impl.h"
#include "base/log.h"

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

UZarvoController::UZarvoController(const std::shared_ptr<SessionInterface>& session,
                                   const std::shared_ptr<UZarvoConnectionFactoryInterface>& deviceConnectionFactory,
                                   const std::shared_ptr<ConnectionFactory>& connectionFactory)
    : impl_(std::make_unique<UZarvoControllerImpl>(session, deviceConnectionFactory, connectionFactory))
{
}

// Defined here because unique_ptr can only delete UZarvoControllerImpl where that class is a
// complete type.
UZarvoController::~UZarvoController() { ZLOG_TRACE << "UZarvoController dtor"; }

bool UZarvoController::execute(MagicContext& context) { return impl_->execute(context); }

} // namespace zarvo
