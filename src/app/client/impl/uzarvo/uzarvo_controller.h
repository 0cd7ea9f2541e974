// Answers a request URL that addresses a device: makes sure the device has
// an HTML device driver, classifies the URL and runs a query on the device
// or one of the driver's pages. Every outcome is written into the request
// context, as a document or an error page. Made for one request.
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <memory>

namespace zarvo {

class ConnectionFactory;
class SessionInterface;
class UZarvoConnectionFactoryInterface;
class UZarvoControllerImpl;

class UZarvoController : public MagicCommand
{
public:
    // The factories are kept, never consulted; the web UI passes none.
    UZarvoController(const std::shared_ptr<SessionInterface>& session,
                     const std::shared_ptr<UZarvoConnectionFactoryInterface>& deviceConnectionFactory,
                     const std::shared_ptr<ConnectionFactory>& connectionFactory);
    ~UZarvoController() override;

    // False only when the request failed without an answer.
    bool execute(MagicContext& context) override;

private:
    std::unique_ptr<UZarvoControllerImpl> impl_;
};

} // namespace zarvo
