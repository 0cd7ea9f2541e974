/*
 * Decides for each kind of stored certificate whether it belongs there and which string indexes
 * it; ids are returned by reference, from the certificate or from a static string.
 */
#include "crypto/certificate_filter.h"

namespace zarvo {

bool CertListUserFilter::isRequiredType(const std::shared_ptr<Certificate>& certificate) const
{
    return certificate->isClient();
}

const std::string& CertListUserFilter::certId(const std::shared_ptr<Certificate>& certificate) const
{
    return certificate->getUserId();
}

bool CertListDeviceFilter::isRequiredType(const std::shared_ptr<Certificate>& certificate) const
{
    return certificate->getUserId().find('@') == std::string::npos;
}

const std::string& CertListDeviceFilter::certId(
    const std::shared_ptr<Certificate>& certificate) const
{
    return certificate->getServerPeerId();
}

bool CertListRootFilter::isRequiredType(const std::shared_ptr<Certificate>&) const
{
    return true;
}

const std::string& CertListRootFilter::certId(const std::shared_ptr<Certificate>&) const
{
    // Static because the caller gets a reference that must outlive this call.
    static const std::string rootId = "zarvoca";
    return rootId;
}

} // namespace zarvo
