/*
 * Loads X.509 certificates from PEM files, PEM text or DER bytes, some with an RSA private key,
 * and answers questions about them. The factories parse first and build a Certificate only when
 * parsing succeeded, so a caller gets a complete object or an empty pointer. The constructor
 * derives the DER bytes and both ids once; later getters just return them, while the checks and
 * the file writer work on the X509 itself. OpenSSL's error queue is cleared before or after many
 * calls, so that a logged error text belongs to the step that failed.
 */
#include "crypto/certificate.h"

#include "base/log.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

ZARVO_LOG_MODULE(CRYPTO);

namespace zarvo {

namespace {

// Empty when the file can't be opened. readCertificateFile tests for that, and readRsaKey accepts
// the null it turns into.
BioPtr openFile(const std::string& path, const char* mode)
{
    return BioPtr(BIO_new_file(path.c_str(), mode));
}

// The first PEM certificate of a file; errors are logged unless quiet.
X509Ptr readCertificateFile(const std::string& path, bool quiet)
{
    if (!quiet) {
        ZLOG_TRACE << "opening certfile: " << path;
    }
    // The error queue belongs to the thread and keeps old entries; without this the text logged
    // below could describe an earlier failure.
    ERR_clear_error();
    BioPtr file = openFile(path, "r");
    if (!file) {
        if (!quiet) {
            ZLOG_ERROR << "Can't read certificate file: " << path;
        }
        return X509Ptr();
    }
    X509Ptr x509(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!x509 && !quiet) {
        ZLOG_ERROR << "Can't create X509 from file: " << path << " error: " << ossl::errorText();
    }
    return x509;
}

// Any PEM form of an RSA private key, plain or encrypted under the password.
RsaKeyPtr readRsaKey(BIO* source, const std::string& password)
{
    // Callers pass the result of opening a file or buffer straight in, so a failed open ends here
    // as a missing key.
    if (!source)
        return RsaKeyPtr();
    // With no callback, OpenSSL takes the last argument as a NUL-terminated passphrase. It is
    // non-null even for an empty password, which keeps the library from prompting on the terminal.
    RsaKeyPtr key(PEM_read_bio_PrivateKey(source, nullptr, nullptr,
                                          const_cast<char*>(password.c_str())));
    // A failed parse arrives here as null, so isRsa has to answer false for null as well as for
    // other key types.
    if (!ossl::isRsa(key.get()))
        return RsaKeyPtr();
    return key;
}

// A length below 0 reads up to the first NUL.
X509Ptr readCertificateText(const char* text, int length)
{
    ERR_clear_error();
    // The BIO reads from the caller's text without copying it, so the text must stay alive until
    // parsing is done.
    BioPtr memory(BIO_new_mem_buf(text, length));
    X509Ptr x509(memory ? PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!x509) {
        ZLOG_ERROR << "Can't create X509 from pem data: " << ossl::errorText();
    }
    return x509;
}

// Parses the certificate before the key, so a bad certificate ends the call with the key
// untouched. Whether the two belong together is not checked here; verifyKey does that.
std::shared_ptr<Certificate> certificateWithKeyFromText(const char* certificate,
                                                        int certificateLength, const char* key,
                                                        int keyLength, const std::string& password)
{
    X509Ptr x509 = readCertificateText(certificate, certificateLength);
    if (!x509)
        return std::shared_ptr<Certificate>();
    ERR_clear_error();
    BioPtr memory(BIO_new_mem_buf(key, keyLength));
    RsaKeyPtr rsa = readRsaKey(memory.get(), password);
    if (!rsa) {
        ZLOG_ERROR << ossl::errorText();
        return std::shared_ptr<Certificate>();
    }
    return std::make_shared<Certificate>(std::move(x509), std::move(rsa), Certificate::CERT_X509);
}

// Subject entries may be stored in several ASN.1 string types; converting to UTF-8 gives callers
// one encoding. A negative length means the conversion failed and there is no buffer to free.
std::string entryText(X509_NAME_ENTRY* entry)
{
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0)
        return std::string();
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    // The library allocated the buffer, so it goes back through OPENSSL_free once its bytes are
    // copied.
    OPENSSL_free(utf8);
    return text;
}

} // namespace

// The result has no private key, so getPrivateKey gives null and verifyKey gives false.
std::shared_ptr<Certificate> Certificate::createFromFile(const std::string& path, bool quiet)
{
    X509Ptr x509 = readCertificateFile(path, quiet);
    if (!x509)
        return std::shared_ptr<Certificate>();
    return std::make_shared<Certificate>(std::move(x509), RsaKeyPtr(), CERT_X509);
}

// Needs both files to parse. A key that doesn't match the certificate still gives an object; call
// verifyKey to find out.
std::shared_ptr<Certificate> Certificate::createFromFileWithKey(const std::string& certPath,
                                                                const std::string& keyPath,
                                                                const std::string& password,
                                                                bool quiet)
{
    X509Ptr x509 = readCertificateFile(certPath, quiet);
    if (!x509)
        return std::shared_ptr<Certificate>();
    if (!quiet) {
        ZLOG_TRACE << "opening keyfile:  " << keyPath;
    }
    ERR_clear_error();
    // The temporary file BIO lives until the end of this full expression, so the raw pointer stays
    // valid throughout readRsaKey.
    RsaKeyPtr key = readRsaKey(openFile(keyPath, "r").get(), password);
    if (!key) {
        if (!quiet) {
            ZLOG_ERROR << ossl::errorText();
        }
        return std::shared_ptr<Certificate>();
    }
    return std::make_shared<Certificate>(std::move(x509), std::move(key), CERT_X509);
}

// The text needs its PEM BEGIN and END lines; bare base64 is refused. Empty input is logged at
// debug level only, other failures as errors.
std::shared_ptr<Certificate> Certificate::createFromBase64(const std::string& text)
{
    if (text.empty()) {
        ZLOG_DEBUG << "No string given as base64";
        return std::shared_ptr<Certificate>();
    }
    BioPtr memory(BIO_new_mem_buf(text.c_str(), -1));
    if (!memory) {
        ZLOG_ERROR << "Can't create memory BIO from: " << text;
        return std::shared_ptr<Certificate>();
    }
    X509Ptr x509(PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr));
    if (!x509) {
        ERR_clear_error();
        ZLOG_ERROR << "Can't create X509 from memory BIO from: " << text;
        return std::shared_ptr<Certificate>();
    }
    return std::make_shared<Certificate>(std::move(x509), RsaKeyPtr(), CERT_X509);
}

// Passes the explicit size, so a NUL byte does not end the text as it does in createFromBase64.
std::shared_ptr<Certificate> Certificate::createFromPemString(const std::string& text)
{
    X509Ptr x509 = readCertificateText(text.data(), static_cast<int>(text.size()));
    if (!x509)
        return std::shared_ptr<Certificate>();
    return std::make_shared<Certificate>(std::move(x509), RsaKeyPtr(), CERT_X509);
}

std::shared_ptr<Certificate> Certificate::createFromPemStringWithKey(
    const std::string& certificateText, const std::string& keyText, const std::string& password)
{
    return certificateWithKeyFromText(certificateText.data(),
                                      static_cast<int>(certificateText.size()), keyText.data(),
                                      static_cast<int>(keyText.size()), password);
}

std::shared_ptr<Certificate> Certificate::createFromBase64WithKey(
    const std::string& certificateText, const std::string& keyText, const std::string& password)
{
    return certificateWithKeyFromText(certificateText.c_str(), -1, keyText.c_str(), -1, password);
}

std::shared_ptr<Certificate> Certificate::createFromDER(const uint8_t* bytes, size_t length,
                                                        int type)
{
    if (length == 0 || !bytes)
        return std::shared_ptr<Certificate>();
    const unsigned char* cursor = bytes;
    X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    // d2i_X509 moves the cursor past what it parsed. An 800-byte certificate in an 810-byte buffer
    // leaves it at 800, not 810, and is refused for its trailing bytes.
    if (!x509 || cursor != bytes + length) {
        ERR_clear_error();
        ZLOG_ERROR << "Can't convert DER --> X509";
        return std::shared_ptr<Certificate>();
    }
    return std::make_shared<Certificate>(std::move(x509), RsaKeyPtr(), type);
}

// With a null x509 the object is still built: DERFromX509 logs an error, and der_ and both ids
// stay empty.
Certificate::Certificate(X509Ptr x509, RsaKeyPtr key, int type)
    : tracker_("zarvo::Certificate"), type_(type), x509_(std::move(x509)), key_(std::move(key))
{
    DERFromX509();
    serverPeerId_ = getNID(NID_commonName);
    // Reads serverPeerId_, so that must be assigned first. An issued certificate without an
    // emailAddress entry gets an empty user id.
    userId_ = isSelfSigned() ? serverPeerId_ : getNID(NID_pkcs9_emailAddress);
}

Certificate::~Certificate() = default;

void Certificate::DERFromX509()
{
    if (!x509_) {
        ZLOG_ERROR << "X509 data not found";
        return;
    }
    // The first i2d_X509 call, with a null target, only measures; the second one writes into a
    // buffer of that size.
    int length = i2d_X509(x509_.get(), nullptr);
    std::vector<uint8_t> der(length > 0 ? static_cast<size_t>(length) : 0);
    // i2d_X509 advances the pointer it is given, so it gets a copy and the vector keeps its start.
    unsigned char* cursor = der.data();
    if (length <= 0 || i2d_X509(x509_.get(), &cursor) != length) {
        ZLOG_ERROR << "Can't convert X509 --> DER";
        return;
    }
    der_ = std::move(der);
}

std::string Certificate::getEmail() const
{
    return getNID(NID_pkcs9_emailAddress);
}

std::string Certificate::getNID(int nid) const
{
    if (!x509_)
        return std::string();
    X509_NAME* subject = X509_get_subject_name(x509_.get());
    // The -1 starts the search before the first entry. A negative result covers both a missing
    // entry and an unknown NID.
    int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0)
        return std::string();
    return entryText(X509_NAME_get_entry(subject, index));
}

bool Certificate::isSelfSigned() const
{
    return x509_ &&
           X509_NAME_cmp(X509_get_subject_name(x509_.get()), X509_get_issuer_name(x509_.get())) == 0;
}

bool Certificate::isClient() const
{
    if (!x509_)
        return false;
    if (isSelfSigned())
        return true;
    // The list joins subject and SAN addresses without duplicates and belongs to the caller, so it
    // is counted before it is freed. One address present in both places counts as 1 and makes a
    // client; two different ones don't.
    STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(x509_.get());
    int count = emails ? sk_OPENSSL_STRING_num(emails) : 0;
    X509_email_free(emails);
    return count == 1;
}

// Checks the signature with the certificate's own public key and, unlike isSelfSigned, compares no
// names.
bool Certificate::verifySelfSigned()
{
    return x509_ && X509_verify(x509_.get(), X509_get0_pubkey(x509_.get())) == 1;
}

bool Certificate::verifyKey() const
{
    if (!key_) {
        ZLOG_ERROR << "No Private Key found, can't match certificate";
        return false;
    }
    if (!x509_) {
        ZLOG_ERROR << "No certificate found, can't match private key";
        return false;
    }
    bool matches = X509_check_private_key(x509_.get(), key_.get()) == 1;
    // A mismatch leaves entries in the error queue, which a later errorText would report as its
    // own.
    ERR_clear_error();
    return matches;
}

// X509_get_pubkey adds a reference, so the returned key may outlive this certificate.
RsaKeyPtr Certificate::publicKey() const
{
    if (!x509_)
        return RsaKeyPtr();
    RsaKeyPtr key(X509_get_pubkey(x509_.get()));
    if (!key) {
        ZLOG_ERROR << "Could not get public key from remote certificate";
        return RsaKeyPtr();
    }
    if (!ossl::isRsa(key.get())) {
        ZLOG_ERROR << "Could not convert EVP_PKEY to RSA";
        return RsaKeyPtr();
    }
    return key;
}

std::optional<Certificate::Fingerprint> Certificate::fingerprint() const
{
    if (!x509_)
        return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Hashes the public key and not the whole certificate, so a renewed certificate with the same
    // key keeps its fingerprint.
    if (X509_pubkey_digest(x509_.get(), EVP_get_digestbyname("sha256"), digest, &length) != 1) {
        ZLOG_ERROR << "pubkey digest calculation failed";
        return std::nullopt;
    }
    Fingerprint result;
    if (length != result.size()) {
        ZLOG_ERROR << "expected certificate fingerprint to be " << result.size()
                   << " bytes it was " << length << " bytes";
        return std::nullopt;
    }
    std::copy(digest, digest + length, result.begin());
    return result;
}

bool Certificate::saveToFile(const std::string& path) const
{
    if (!x509_) {
        ZLOG_DEBUG << "No Certificate found";
        return false;
    }
    ZLOG_TRACE << "creating certfile:" << path;
    // Held as a raw pointer so that the result of BIO_free can be looked at. Opening with "w"
    // empties an existing file.
    BIO* file = BIO_new_file(path.c_str(), "w");
    if (!file) {
        ERR_clear_error();
        ZLOG_ERROR << "Can't create file BIO: " << path;
        return false;
    }
    // A failed flush means the file is incomplete, so it fails the write.
    bool written = PEM_write_bio_X509(file, x509_.get()) == 1 && BIO_flush(file) == 1;
    // A failed close is logged but doesn't change the result, which tells only about write and
    // flush.
    if (BIO_free(file) != 1) {
        ZLOG_ERROR << "Could not close certificate file " << path;
    }
    return written;
}

// Compares the type given at creation and the encoded bytes; a private key plays no part.
bool Certificate::DERcompare(const Certificate& other) const
{
    return type_ == other.type_ && der_ == other.der_;
}

std::ostream& operator<<(std::ostream& os, const Certificate& certificate)
{
    BioPtr memory(BIO_new(BIO_s_mem()));
    if (!memory || !certificate.getX509())
        return os;
    X509_print(memory.get(), certificate.getX509());
    char* text = nullptr;
    // Points into the BIO's own buffer, so the text must be written out before memory is
    // destroyed.
    long length = BIO_get_mem_data(memory.get(), &text);
    if (length > 0)
        os.write(text, length);
    return os;
}

} // namespace zarvo
