/*
 * Keeps a list of root certificates behind one mutex and checks other certificates against it with
 * OpenSSL. insert and replaceAll change the list and getAllCerts copies it. verify builds a new
 * X509_STORE from the list on each call, so a changed list counts from the next verification on
 * and there is no cached store to refresh.
 */
#include "crypto/certificate_root_store.h"

#include "base/log.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

ZARVO_LOG_MODULE(CRYPTO);

namespace zarvo {

namespace {

struct X509StoreFree
{
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509StoreCtxFree
{
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

// Subject of the certificate at which the verification stopped, at most 255 characters.
std::string failedSubject(X509_STORE_CTX* ctx)
{
    X509* current = X509_STORE_CTX_get_current_cert(ctx);
    if (!current)
        return std::string();
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(current), subject, sizeof(subject));
    return subject;
}

} // namespace

CertificateRootStore::CertificateRootStore() : tracker_("zarvo::CertificateRootStore") {}
CertificateRootStore::~CertificateRootStore() = default;

bool CertificateRootStore::insert(const std::shared_ptr<Certificate>& root)
{
    std::lock_guard<std::mutex> lock(mutex_);
    roots_.push_back(root);
    return true;
}

bool CertificateRootStore::replaceAll(const std::vector<std::shared_ptr<Certificate>>& roots)
{
    std::lock_guard<std::mutex> lock(mutex_);
    roots_ = roots;
    return true;
}

std::vector<std::shared_ptr<Certificate>> CertificateRootStore::getAllCerts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return roots_;
}

bool CertificateRootStore::verify(const std::shared_ptr<Certificate>& certificate)
{
    // Held for the whole verification, so the list can't change while it is being walked.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!certificate) {
        ZLOG_ERROR << "Tried to verify null cert";
        return false;
    }
    std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
    // Declared after the store and so destroyed before it, since the context refers to the store.
    std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !ctx) {
        ZLOG_ERROR << "Can't create verification store: " << ossl::errorText();
        return false;
    }
    for (const std::shared_ptr<Certificate>& root : roots_) {
        // A duplicate is refused by the library and does no harm.
        if (root && root->getX509())
            X509_STORE_add_cert(store.get(), root->getX509());
    }
    // Drops whatever adding the roots left in the error queue, so the text below belongs to the
    // context.
    ERR_clear_error();
    // The null chain means no intermediates are supplied: an issuer is found among roots_ or not
    // at all.
    if (X509_STORE_CTX_init(ctx.get(), store.get(), certificate->getX509(), nullptr) != 1) {
        ZLOG_ERROR << "Can't create verification context: " << ossl::errorText();
        return false;
    }
    // Only 1 means verified; 0 and negative values both count as failure.
    if (X509_verify_cert(ctx.get()) == 1) {
        ZLOG_INFO << "Certificate verified";
        return true;
    }
    int error = X509_STORE_CTX_get_error(ctx.get());
    ZLOG_ERROR << failedSubject(ctx.get()) << " error " << error << " at depth "
               << X509_STORE_CTX_get_error_depth(ctx.get())
               << " lookup: " << X509_verify_cert_error_string(error);
    ERR_clear_error();
    return false;
}

} // namespace zarvo
