// Choosers of one kind of certificate file in the store: which certificates
// belong to a sub-directory and under which id they are indexed.
#pragma once

#include "crypto/certificate.h"

#include <boost/noncopyable.hpp>

#include <memory>
#include <string>

namespace zarvo {

class CertificateFilter : private boost::noncopyable
{
public:
    virtual ~CertificateFilter() = default;
    virtual bool isRequiredType(const std::shared_ptr<Certificate>& certificate) const = 0;
    virtual const std::string& certId(const std::shared_ptr<Certificate>& certificate) const = 0;
    // The sub-directory of the store.
    virtual const char* location() const = 0;
};

// User profiles: self-signed, or issued for exactly one e-mail address.
class CertListUserFilter : public CertificateFilter
{
public:
    bool isRequiredType(const std::shared_ptr<Certificate>& certificate) const override;
    const std::string& certId(const std::shared_ptr<Certificate>& certificate) const override;
    const char* location() const override { return "users"; }
};

// Device profiles: a user id without "@", indexed by the device id.
class CertListDeviceFilter : public CertificateFilter
{
public:
    bool isRequiredType(const std::shared_ptr<Certificate>& certificate) const override;
    const std::string& certId(const std::shared_ptr<Certificate>& certificate) const override;
    const char* location() const override { return "devices"; }
};

// Trusted roots, all under one id.
class CertListRootFilter : public CertificateFilter
{
public:
    bool isRequiredType(const std::shared_ptr<Certificate>& certificate) const override;
    const std::string& certId(const std::shared_ptr<Certificate>& certificate) const override;
    const char* location() const override { return "roots"; }
};

} // namespace zarvo
