/*
 * Fixes the order of the steps in createProfile and leaves their content to the virtual methods of
 * derived classes. The data passes from the request text to the raw reply, then to its lines with
 * the index of the certificate line, and finally to the certificate text that is saved. Errors
 * travel the same way, through the shared eventCode and message parameters. The protected helpers
 * are building blocks for those virtual methods.
 */
#include "app/client/impl/http_client/abstract_profile_producer.h"

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "util/event.h"

ZARVO_LOG_MODULE(APP);

namespace zarvo {

namespace {

const std::string certificateMarker = "-----BEGIN CERTIFICATE-----";

} // namespace

AbstractProfileProducer::AbstractProfileProducer(const std::string& portalHost) : portalHost_(portalHost) {}

AbstractProfileProducer::~AbstractProfileProducer() = default;

bool AbstractProfileProducer::createProfile(int& eventCode, std::string& message)
{
    std::string csr;
    // cleanupCsr is not called on this path, so an implementation of createCsr that fails halfway
    // has to remove its own traces.
    if (!createCsr(csr, eventCode, message)) {
        ZLOG_ERROR << "createCsr failed: " << message;
        return false;
    }
    // Defaults for steps that do not report everything themselves: submitRequest and extractCert
    // have no eventCode parameter, and a step may return false without setting a message.
    eventCode = Event::CERT_SIGNING_ERROR;
    message = "(internal error)";
    // Returns false so that every later failure can remove the pending key and leave in one
    // statement. The success path must not call it.
    auto cleanUp = [this]() {
        cleanupCsr();
        return false;
    };

    std::string response;
    if (!submitRequest(csr, response)) {
        message = "Error submitting certificate request";
        ZLOG_ERROR << "submitRequest failed: " << message;
        return cleanUp();
    }
    if (response.empty()) {
        message = "Empty response from server.";
        ZLOG_ERROR << "parse failed: " << message;
        return cleanUp();
    }
    ZLOG_DEBUG << "Got response from signing server: " << response;

    std::vector<std::string> lines;
    size_t certLineIndex = 0;
    if (!parseResponse(response, lines, certLineIndex, eventCode, message)) {
        ZLOG_ERROR << "parseResponse failed: " << message;
        return cleanUp();
    }
    std::string certificate;
    if (!extractCert(response, lines, certLineIndex, certificate, message)) {
        ZLOG_ERROR << "extractCert failed: " << message;
        return cleanUp();
    }
    std::string dataDir;
    if (!getDataDir(dataDir, eventCode, message)) {
        ZLOG_ERROR << "getDataDir failed: " << message;
        return cleanUp();
    }
    if (!saveCert(dataDir, certificate, eventCode, message)) {
        ZLOG_ERROR << "saveCert failed: " << message;
        return cleanUp();
    }
    eventCode = Event::OK;
    return true;
}

// The lines serve only to check that the certificate starts at the given index. The text itself is
// cut from the raw reply, which keeps its line breaks.
bool AbstractProfileProducer::extractCert(const std::string& response, const std::vector<std::string>& lines,
                                          size_t index, std::string& certificate, std::string& message)
{
    if (lines.size() < index + 1) {
        message = "Internal error - never here (extractCert)";
        return false;
    }
    // Only the start of the line is compared, so a carriage return left at its end does no harm.
    if (lines[index].compare(0, certificateMarker.size(), certificateMarker) != 0) {
        message = "The signing server returned a malformed response (missing certificate): [" + response + "]";
        return false;
    }
    // Counted in the raw body: after empty lines some text may stay in front
    // of the certificate, which saving skips.
    size_t start = 0;
    // Each round moves start past one line feed. For "0\nOK\n-----BEGIN CERTIFICATE-----" and
    // index 2, start goes from 0 to 2 and then to 5, where the marker begins.
    for (size_t skipped = 0; skipped < index; ++skipped) {
        const size_t lineFeed = response.find('\n', start);
        if (lineFeed == std::string::npos) {
            ZLOG_ERROR << "Internal error - never here (tokenizer result inconsistency)";
            return false;
        }
        start = lineFeed + 1;
    }
    certificate = response.substr(start);
    ZLOG_DEBUG << "Retrieved signed certificate from portal: " << certificate;
    return true;
}

bool AbstractProfileProducer::getDataDir(std::string& dir, int& eventCode, std::string& message)
{
    if (findDataDir(dir))
        return true;
    message = "Could not access Zarvo data directory";
    ZLOG_ERROR << message;
    eventCode = Event::DATA_DIR_ACCESS_ERROR;
    return false;
}

bool AbstractProfileProducer::findDataDir(std::string& dir)
{
    return Environment::accessInstance()->getZarvoUserDataDir(dir, Configuration::instance->dataDir(false));
}

// The status is judged before the full length, because an error reply may be short. With
// certificate index 2, the lines "5" and "denied" report the server's error 5, while "0" and "OK"
// report 3 expected fields and 2 found. The first check asks for two lines since the error message
// quotes the second.
bool AbstractProfileProducer::validateResponse(const std::vector<std::string>& lines, std::string& message,
                                               size_t certLineIndex)
{
    if (lines.size() < 2) {
        message = "The signing server returned a malformed response (missing header - only found " +
                  std::to_string(lines.size()) + " fields)";
        return false;
    }
    if (lines[0] != "0") {
        message = "The server operation failed: " + lines[1] + " (error code " + lines[0] + ")";
        return false;
    }
    if (lines.size() < certLineIndex + 1) {
        message = "The signing server returned a malformed response (expected " +
                  std::to_string(certLineIndex + 1) + " fields, got " + std::to_string(lines.size()) + ")";
        return false;
    }
    return true;
}

// On success eventCode and message stay untouched. The message speaks of the signing request, so
// the method suits results from that step and not from saving.
bool AbstractProfileProducer::validateCertResult(int result, int& eventCode, std::string& message)
{
    if (result == CertFileCache::CFC_OK)
        return true;
    eventCode = Event::CERT_CREATION_ERROR;
    message = "Could not create certificate signing request (detailed error is " + std::to_string(result) + ")";
    return false;
}

// Success leaves eventCode alone; createProfile sets it to OK once all steps are done. On failure
// the store's own result appears only in the message, and eventCode names the step.
bool AbstractProfileProducer::doSaveCert(CertFileCache& cache, const std::string& certificate,
                                         const std::string& fileId, int& eventCode, std::string& message)
{
    const int result = cache.saveCert(fileId, certificate, true);
    if (result == CertFileCache::CFC_OK) {
        ZLOG_DEBUG << "Certificate saved successfully";
        return true;
    }
    eventCode = Event::CERT_SAVING_ERROR;
    message = "Could not save signed certificate (detailed error is " + std::to_string(result) + ")";
    ZLOG_ERROR << message;
    return false;
}

} // namespace zarvo
