// An application that acts for one user: it carries the user's certificate,
// verified before it is accepted, and the controller resolver of the client.
#pragma once

#include "framework/application.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zarvo {

class Certificate;
class ControllerResolver;

class PeerApplication : public Application
{
public:
    // unused: kept for the callers' signature; workers: the automata worker count.
    PeerApplication(const std::string& name, int unused, int workers, CallbackReceiver* callbackReceiver,
                    boost::shared_ptr<ControllerResolver> resolver);
    ~PeerApplication() override;

    // Installs the certificate once its key matches and it verifies (self-signed
    // against itself, otherwise against the root store); a refusal keeps the
    // earlier certificate.
    bool setCertificate(std::shared_ptr<Certificate>& certificate);
    // Appends " " + name for each configured controller, or " (DNS)" when the
    // result would otherwise be empty.
    void ctrlNames(std::string& names) const;

    const std::shared_ptr<Certificate>& getCertificate() const { return certificate_; }
    const boost::shared_ptr<ControllerResolver>& getControllerResolver() const { return resolver_; }

private:
    std::shared_ptr<Certificate> certificate_;
    boost::shared_ptr<ControllerResolver> resolver_;
    std::vector<std::string> controllerNames_;
};

} // namespace zarvo
