// An X.509 certificate, optionally with its RSA private key: a user profile,
// a peer's handshake certificate or a trusted root. Immutable once made.
#pragma once

#include "crypto/openssl_adapter.h"
#include "util/object_tracker.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zarvo {

class Certificate : public std::enable_shared_from_this<Certificate>
{
public:
    enum type_t { CERT_X509 = 1 };
    typedef std::array<uint8_t, 32> Fingerprint;

    // Each loader returns an empty pointer on failure, with a log line.
    static std::shared_ptr<Certificate> createFromFile(const std::string& path, bool quiet);
    static std::shared_ptr<Certificate> createFromFileWithKey(const std::string& certPath,
                                                              const std::string& keyPath,
                                                              const std::string& password,
                                                              bool quiet);
    // PEM text, read up to its first NUL byte.
    static std::shared_ptr<Certificate> createFromBase64(const std::string& text);
    // The first PEM certificate of the text, optionally with its PEM key
    // under the password; the Base64 form reads each text up to its first NUL.
    static std::shared_ptr<Certificate> createFromPemString(const std::string& text);
    static std::shared_ptr<Certificate> createFromPemStringWithKey(
        const std::string& certificateText, const std::string& keyText,
        const std::string& password);
    static std::shared_ptr<Certificate> createFromBase64WithKey(const std::string& certificateText,
                                                                const std::string& keyText,
                                                                const std::string& password);
    // Exactly one DER certificate filling the whole buffer.
    static std::shared_ptr<Certificate> createFromDER(const uint8_t* bytes, size_t length,
                                                      int type);

    // Takes ownership of both; the key may be absent.
    Certificate(X509Ptr x509, RsaKeyPtr key, int type);
    virtual ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // commonName when self-signed, else emailAddress.
    const std::string& getUserId() const { return userId_; }
    // commonName.
    const std::string& getServerPeerId() const { return serverPeerId_; }
    std::string getEmail() const;
    // UTF-8 text of the first subject entry with this NID, or "".
    std::string getNID(int nid) const;

    int getType() const { return type_; }
    const std::vector<uint8_t>& getDER() const { return der_; }
    X509* getX509() const { return x509_.get(); }
    // The private key, or null.
    EVP_PKEY* getPrivateKey() const { return key_.get(); }
    bool isEmpty() const { return der_.empty() && !x509_; }

    // Subject name equals issuer name; the signature is not looked at.
    bool isSelfSigned() const;
    // Self-signed, or exactly one distinct e-mail address (subject and SAN).
    bool isClient() const;
    bool verifySelfSigned();
    // A private key is present and belongs to the certificate.
    bool verifyKey() const;
    // A new reference to the public key, or none.
    RsaKeyPtr publicKey() const;
    // SHA-256 over the public key's RSAPublicKey DER.
    std::optional<Fingerprint> fingerprint() const;
    bool saveToFile(const std::string& path) const;
    bool DERcompare(const Certificate& other) const;

private:
    void DERFromX509();

    ObjectTracker tracker_;
    std::string userId_;
    std::string serverPeerId_;
    int type_;
    std::vector<uint8_t> der_;
    X509Ptr x509_;
    RsaKeyPtr key_;
};

// The library's multi-line text dump of the certificate.
std::ostream& operator<<(std::ostream& os, const Certificate& certificate);

} // namespace zarvo
