// The device connection factory that requests carry among their dependency
// overrides. It has no behaviour of its own: connects go through the
// connection layer's ConnectionFactory.
#pragma once

#include <memory>
#include <utility>

namespace zarvo {

class SessionInterface;

class UZarvoConnectionFactoryInterface
{
public:
    virtual ~UZarvoConnectionFactoryInterface() = default;
};

class UZarvoConnectionFactory : public UZarvoConnectionFactoryInterface
{
public:
    explicit UZarvoConnectionFactory(std::shared_ptr<SessionInterface> session) : session_(std::move(session)) {}

    const std::shared_ptr<SessionInterface>& session() const { return session_; }

private:
    std::shared_ptr<SessionInterface> session_;
};

} // namespace zarvo
