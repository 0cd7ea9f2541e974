/*
 * Looks up extensions in the shared MimeTypes table through both of its queries and holds them to
 * exact matching: a different case, a leading dot or a leading space makes an extension unknown.
 */
#include "app/client/impl/magic/mime_types.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

TEST(MimeTypesTest, ExtensionsMatchExactly)
{
    const struct
    {
        const char* extension;
        const char* type; // null: not in the table
    } rows[] = {
        {"css", "text/css"}, {"eot", "application/vnd.ms-fontobject"}, {"gif", "image/gif"},
        {"html", "text/html"}, {"htm", "text/html"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
        {"js", "application/javascript"}, {"json", "application/json"}, {"otf", "application/x-font-otf"},
        {"png", "image/png"}, {"svg", "image/svg+xml"}, {"ttf", "application/x-font-ttf"},
        {"txt", "text/plain"}, {"woff", "application/font-woff"}, {"xml", "application/xml"},
        {"JPG", nullptr}, {".jpg", nullptr}, {"", nullptr}, {"gz", nullptr}, {"tar.gz", nullptr}, {" png", nullptr},
    };
    const MimeTypes& types = *Singleton<MimeTypes>::accessInstance();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.extension);
        // A lookup that fails has to leave the caller's string alone. For "JPG" getMimeType
        // returns false and type still reads "unchanged"; for "jpg" it returns true and type
        // becomes "image/jpeg".
        std::string type = "unchanged";
        EXPECT_EQ(row.type != nullptr, types.getMimeType(type, row.extension));
        EXPECT_EQ(row.type ? row.type : "unchanged", type);
        EXPECT_EQ(row.type != nullptr, types.isSupported(row.extension));
    }
}

} // namespace
} // namespace zarvo
