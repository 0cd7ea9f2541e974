/*
 * Checks a user's certificate before storing it, and lists the controller names as text.
 */
#include "framework/peerapplication.h"

#include "base/log.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

PeerApplication::PeerApplication(const std::string& name, int, int workers, CallbackReceiver* callbackReceiver,
                                 boost::shared_ptr<ControllerResolver> resolver)
    : Application(name, workers, callbackReceiver), resolver_(std::move(resolver))
{
}

PeerApplication::~PeerApplication() = default;

bool PeerApplication::setCertificate(std::shared_ptr<Certificate>& certificate)
{
    // The null test comes first because the later checks dereference the pointer.
    if (!certificate || !CryptoContext::verifyCertificate(certificate)) {
        ZLOG_ERROR << getName() << ": The certificate has no consistent private key";
        return false;
    }
    if (certificate->isSelfSigned()) {
        if (!certificate->verifySelfSigned()) {
            ZLOG_ERROR << getName() << ": The self signed certificate cannot be verified";
            return false;
        }
    } else if (!getRootStore().verify(certificate)) {
        ZLOG_ERROR << getName() << ": The certificate cannot be verified against the root certificate";
        return false;
    }
    // Reached only when the key check and one of the two signature checks have passed.
    certificate_ = certificate;
    return true;
}

void PeerApplication::ctrlNames(std::string& names) const
{
    for (const std::string& name : controllerNames_)
        names += " " + name;
    // Tests the caller's string, not the controller list. With no controllers, an empty string
    // becomes " (DNS)" while "x" stays "x".
    if (names.empty())
        names += " (DNS)";
}

} // namespace zarvo
