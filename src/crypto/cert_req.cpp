/*
 * Builds a certificate request as PEM text together with a new RSA key. The constructor runs the
 * whole chain of key, fields, signature and text, and sets ok_ only at its end. A caller must test
 * ok_ before using the text or key_, which holds the private key for the caller to store.
 */
#include "crypto/cert_req.h"

#include "base/log.h"
#include "crypto/openssl_util.h"

#include <openssl/pem.h>

ZARVO_LOG_MODULE(CRYPTO);

namespace zarvo {

namespace {

struct X509ReqFree
{
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};

} // namespace

CertReq::CertReq(const std::string& id, std::string& request) : ok_(false)
{
    key_ = OpenSSLUtil::generateRsaPkey(profileKeyBits);
    if (!key_) {
        ZLOG_ERROR << "Can't create pkey";
        return;
    }
    std::unique_ptr<X509_REQ, X509ReqFree> req(X509_REQ_new());
    if (!req) {
        ZLOG_ERROR << "Can't create request";
        return;
    }
    if (!makeReq(req.get(), key_.get(), id)) {
        ZLOG_ERROR << "Can't make request";
        return;
    }
    if (X509_REQ_sign(req.get(), key_.get(), EVP_sha1()) <= 0) {
        ZLOG_ERROR << "Can't sign locally";
        return;
    }
    BioPtr memory(BIO_new(BIO_s_mem()));
    char* text = nullptr;
    if (!memory || PEM_write_bio_X509_REQ(memory.get(), req.get()) != 1)
        return;
    // The pointer leads into the BIO's own buffer, which has no terminating zero and is freed with
    // the BIO, so the text is copied by length.
    long length = BIO_get_mem_data(memory.get(), &text);
    request.assign(text, static_cast<size_t>(length));
    ZLOG_DEBUG << "Created certificate request: \n" << request;
    ok_ = true;
}

bool CertReq::makeReq(X509_REQ* request, EVP_PKEY* key, const std::string& id)
{
    // Version 1 is encoded as 0.
    if (X509_REQ_set_version(request, 0) != 1) {
        ZLOG_ERROR << "Can't set version";
        return false;
    }
    // Belongs to the request: the entry is added in place, and the name must not be freed here.
    X509_NAME* subject = X509_REQ_get_subject_name(request);
    if (X509_NAME_add_entry_by_txt(subject, "emailAddress", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(id.c_str()), -1, -1,
                                   0) != 1)
        return false;
    if (X509_REQ_set_pubkey(request, key) != 1) {
        ZLOG_ERROR << "Can't set pubkey";
        return false;
    }
    ZLOG_DEBUG << "Success making requests";
    return true;
}

} // namespace zarvo
