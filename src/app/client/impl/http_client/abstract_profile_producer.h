// A profile signed by the portal, made in a fixed order: a key pair and a
// signing request whose key waits as a pending key in the certificate store,
// the request sent to the portal, the certificate taken from its reply and
// stored next to the key. Every failure after the request was made removes
// the pending key. The producers fill in what differs: which portal
// operation, which credentials, which part of the store.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zarvo {

class CertFileCache;

class AbstractProfileProducer
{
public:
    explicit AbstractProfileProducer(const std::string& portalHost);
    virtual ~AbstractProfileProducer();
    AbstractProfileProducer(const AbstractProfileProducer&) = delete;
    AbstractProfileProducer& operator=(const AbstractProfileProducer&) = delete;

    // True when the signed certificate and its key are stored; eventCode is
    // then 0. On failure eventCode and message say why.
    bool createProfile(int& eventCode, std::string& message);

protected:
    // Makes the key pair, keeps the key as pending key, gives the request.
    virtual bool createCsr(std::string& csr, int& eventCode, std::string& message) = 0;
    virtual void cleanupCsr() = 0;
    // False when the portal did not answer; the reply body otherwise.
    virtual bool submitRequest(const std::string& csr, std::string& response) = 0;
    virtual bool parseResponse(const std::string& response, std::vector<std::string>& lines,
                               size_t& certLineIndex, int& eventCode, std::string& message) = 0;
    virtual bool saveCert(const std::string& dataDir, const std::string& certificate, int& eventCode,
                          std::string& message) = 0;

    // The certificate text: from the line at `index` to the end of the body.
    bool extractCert(const std::string& response, const std::vector<std::string>& lines, size_t index,
                     std::string& certificate, std::string& message);
    bool getDataDir(std::string& dir, int& eventCode, std::string& message);
    // The same without a word: for cleaning up, where its absence means
    // there is nothing to clean.
    static bool findDataDir(std::string& dir);
    // Checks the status line and that the reply reaches the certificate line.
    static bool validateResponse(const std::vector<std::string>& lines, std::string& message,
                                 size_t certLineIndex);
    // A certificate store result: true for CFC_OK.
    static bool validateCertResult(int result, int& eventCode, std::string& message);
    // Stores the certificate under fileId (empty: the id the certificate
    // names) and turns the pending key into the key.
    static bool doSaveCert(CertFileCache& cache, const std::string& certificate, const std::string& fileId,
                           int& eventCode, std::string& message);

    const std::string& portalHost() const { return portalHost_; }

private:
    std::string portalHost_;
};

} // namespace zarvo
