/*
 * Enrols a device in steps that share state through the object. createCsr picks a random file id
 * and makes the pending key under it, submitRequest sends the signing request with the user's
 * portal login, and parseResponse records the host name the portal chose. saveCert then stores the
 * certificate under the file id and renames it to the host name, so it needs both earlier results.
 * cleanupCsr uses the same file id to find what createCsr left.
 */
#include "app/client/impl/http_client/user_password_device_profile_producer.h"

#include "app/client/impl/http_client/portal_form.h"
#include "app/client/impl/http_client/portal_reply.h"
#include "base/configuration.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "crypto/random.h"
#include "util/event.h"

namespace zarvo {

namespace {

constexpr size_t hostNameLine = 2;
constexpr size_t deviceCertLine = 4;
constexpr size_t fileIdLength = 32;

// Lower-case letters only: a file name on every platform, and unlike any
// host name the portal gives out.
std::string newFileId()
{
    unsigned char bytes[fileIdLength];
    Random(false).random(bytes, sizeof(bytes));
    std::string id;
    // The remainder is 0 to 25, so the result stays within 'a' to 'z': byte 27 gives 1 and 'b',
    // byte 255 gives 21 and 'v'.
    for (unsigned char byte : bytes)
        id.push_back(static_cast<char>('a' + byte % 26));
    return id;
}

} // namespace

UserPasswordDeviceProfileProducer::UserPasswordDeviceProfileProducer(const std::string& portalHost,
                                                                     const std::string& email,
                                                                     const std::string& keyPassword,
                                                                     const std::string& portalPassword,
                                                                     const std::string& description)
    : AbstractProfileProducer(portalHost),
      email_(email),
      keyPassword_(keyPassword),
      portalPassword_(portalPassword),
      description_(description)
{
}

bool UserPasswordDeviceProfileProducer::getGeneratedHostname(std::string& hostName) const
{
    // A flag of its own tells "not parsed yet" apart from whatever text the reply held, and
    // hostName is left alone until then.
    if (!hostNameKnown_)
        return false;
    hostName = hostName_;
    return true;
}

bool UserPasswordDeviceProfileProducer::createCsr(std::string& csr, int& eventCode, std::string& message)
{
    std::string dataDir;
    if (!getDataDir(dataDir, eventCode, message))
        return false;
    // A new id for each request, kept in the object because cleanupCsr and saveCert must name the
    // same files.
    fileId_ = newFileId();
    CertificateStore store(dataDir);
    CertListDevice devices(store);
    return validateCertResult(
        devices.createCsr(fileId_, description_, keyPassword_, CertFileCache::CSR_OVERWRITE, csr), eventCode,
        message);
}

void UserPasswordDeviceProfileProducer::cleanupCsr()
{
    std::string dataDir;
    // Cleanup has no way to report an error, so without a data directory it quietly does nothing.
    if (!findDataDir(dataDir))
        return;
    CertificateStore store(dataDir);
    CertListDevice devices(store);
    devices.cleanupCsr(fileId_, description_);
}

bool UserPasswordDeviceProfileProducer::submitRequest(const std::string& csr, std::string& response)
{
    PortalForm form(portalHost(), Configuration::instance->urlDeviceRegister(false));
    // A fixed text of our own, so it needs no encoding; the fields after it hold outside values
    // and go through add.
    form.addVerbatim("operation", "create_notoken");
    form.add("password", portalPassword_);
    form.add("email", email_);
    form.add("description", description_);
    form.add("csr", csr);
    return form.post(response);
}

bool UserPasswordDeviceProfileProducer::parseResponse(const std::string& response, std::vector<std::string>& lines,
                                                      size_t& certLineIndex, int& eventCode, std::string& message)
{
    lines = PortalReply(response).lines();
    certLineIndex = deviceCertLine;
    if (!validateResponse(lines, message, certLineIndex)) {
        eventCode = Event::DEVICE_REGISTRATION_FAILED;
        return false;
    }
    hostName_ = lines[hostNameLine];
    hostNameKnown_ = true;
    return true;
}

bool UserPasswordDeviceProfileProducer::saveCert(const std::string& dataDir, const std::string& certificate,
                                                 int& eventCode, std::string& message)
{
    CertificateStore store(dataDir);
    CertListDevice devices(store);
    // The certificate must be stored before the rename, which looks it up by the file id.
    if (!doSaveCert(devices, certificate, fileId_, eventCode, message))
        return false;
    // A failed rename leaves the profile under the file id; the caller sees
    // the signing error that createProfile set before.
    return devices.renameCert(fileId_, hostName_) == CertFileCache::CFC_OK;
}

} // namespace zarvo
