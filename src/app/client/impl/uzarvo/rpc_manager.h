// The RPC interfaces of one C API session handle: a default one and one per
// device host, and the invocation of a query by URL with a JSON answer.
// A set and an invoke may run at once: the lock is held only to read or
// replace an interface reference, never during an exchange.
#pragma once

#include "app/client/impl/uzarvo/query_model.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {

class SessionInterface;

class RpcManager
{
public:
    explicit RpcManager(std::shared_ptr<SessionInterface> session);

    // A document that does not parse leaves the interface in place; error
    // then says why.
    bool setDefaultInterface(const std::string& xml, std::string& error);
    bool setInterfaceForHost(const std::string& host, const std::string& xml, std::string& error);
    // The host's own interface, else the default one; may be null.
    RpcInterfacePtr findInterface(const std::string& host) const;
    // True with the result document in json; otherwise event and error say why.
    bool invoke(const std::string& url, std::string& json, int& event, std::string& error);

    // Null with error set when the document gives no interface.
    static RpcInterfacePtr parse(const std::string& xml, std::string& error);

private:
    std::shared_ptr<SessionInterface> session_;
    mutable std::mutex mutex_;
    std::map<std::string, RpcInterfacePtr> hostInterfaces_;
    RpcInterfacePtr defaultInterface_;
};

} // namespace zarvo
