/*
 * Answers both lookups from one constant map, hidden behind a pointer so that the header needs
 * only a forward declaration of its type.
 */
#include "app/client/impl/magic/mime_types.h"

#include <map>

namespace zarvo {

class MimeTypesImpl
{
public:
    // Being const, the map has no operator[]; lookups use find or count, which cannot add an
    // entry.
    const std::map<std::string, std::string> types_ = {
        {"css", "text/css"},
        {"eot", "application/vnd.ms-fontobject"},
        {"gif", "image/gif"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "application/javascript"},
        {"json", "application/json"},
        {"otf", "application/x-font-otf"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ttf", "application/x-font-ttf"},
        {"txt", "text/plain"},
        {"woff", "application/font-woff"},
        {"xml", "application/xml"},
    };
};

MimeTypes::MimeTypes() : impl_(new MimeTypesImpl) {}

// Defaulted here, where MimeTypesImpl is complete: the unique_ptr could not delete an incomplete
// type.
MimeTypes::~MimeTypes() = default;

bool MimeTypes::getMimeType(std::string& mimeType, const std::string& extension) const
{
    const auto found = impl_->types_.find(extension);
    if (found == impl_->types_.end())
        return false;
    mimeType = found->second;
    return true;
}

bool MimeTypes::isSupported(const std::string& extension) const
{
    return impl_->types_.count(extension) != 0;
}

} // namespace zarvo
