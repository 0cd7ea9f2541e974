// The built-in table from file-name extension (lower case, without the dot)
// to MIME type for files that the web UI serves. Reached through
// Singleton<MimeTypes>; read-only after construction, so lookups take no lock.
#pragma once

#include "base/singleton.h"

#include <memory>
#include <string>

namespace zarvo {

class MimeTypesImpl;

class MimeTypes : public Singleton<MimeTypes>
{
public:
    MimeTypes();
    virtual ~MimeTypes();

    // Exact match: no dot, case-sensitive. mimeType is left alone on a miss.
    bool getMimeType(std::string& mimeType, const std::string& extension) const;
    bool isSupported(const std::string& extension) const;

private:
    std::unique_ptr<MimeTypesImpl> impl_;
};

} // namespace zarvo
