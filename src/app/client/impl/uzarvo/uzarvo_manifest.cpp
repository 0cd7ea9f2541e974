/*
 * Loads a driver's manifest from its JSON file and checks each value's type before converting it.
 * The helper works out the file's path from the device URL and the user data directory, and calls
 * the reader only if something exists at that path. Problems come back as false with an event
 * code, and the reader adds a reason text.
 */
#include "app/client/impl/uzarvo/uzarvo_manifest.h"

#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "util/event.h"

#include <json/json.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace zarvo {

namespace {

bool fail(int& code, std::string& text, const std::string& reason)
{
    code = Event::MANIFEST_PARSE_ERROR;
    text = reason;
    return false;
}

bool parse(const std::string& fileName, Json::Value& root, std::string& errors)
{
    std::ifstream in(fileName, std::ios::binary);
    Json::CharReaderBuilder builder;
    // The parser returns false for ordinary syntax errors but throws when nesting exceeds its
    // stack limit; the catch makes both look the same to the caller.
    try {
        return Json::parseFromStream(builder, in, &root, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
        return false;
    }
}

} // namespace

bool UZarvoManifest::readFromFile(const std::string& fileName, int& code, std::string& text)
{
    Json::Value root;
    std::string errors;
    if (!parse(fileName, root, errors))
        return fail(code, text, errors);
    // The JSON library throws on a conversion of the wrong kind: test first.
    if (!root.isObject() && !root.isNull())
        return fail(code, text, "the manifest is not a JSON object");
    // A key set to null counts as missing, and so does a document that is just null.
    const Json::Value version = root.get("manifest_version", Json::Value());
    if (version.isNull())
        return fail(code, text, "missing manifest_version");
    // The order matters: 2.0 passes and is read as 2, 2.5 stops here, and 3000000000 is integral
    // but stops at the range test below, before asInt could throw.
    if (!version.isIntegral())
        return fail(code, text, "manifest_version is not an integral");
    if (!version.isInt())
        return fail(code, text, "manifest_version is outside the signed 32-bit range");
    manifestVersion_ = version.asInt();
    const Json::Value sessionKey = root.get("require_session_key", Json::Value());
    if (sessionKey.isNull())
        return true;
    if (!sessionKey.isBool())
        return fail(code, text, "require session key must be a boolean value");
    requireSessionKey_ = sessionKey.asBool();
    return true;
}

bool UZarvoManifestHelper::readManifest(const std::string& deviceUrl, UZarvoManifestPtr& manifest, int& code,
                                        std::string& text)
{
    manifest = std::make_shared<UZarvoManifest>();
    std::string baseDir;
    if (!Environment::accessInstance()->getZarvoUserDataDir(baseDir, Configuration::instance->dataDir(false))) {
        code = Event::DATA_DIR_ACCESS_ERROR;
        return false;
    }
    std::string fileName;
    if (!HtmlDeviceDriverDescriptor::createForUrl(deviceUrl, "")->getManifestFileName(baseDir, fileName, code))
        return false;
    boost::system::error_code error;
    // The error_code overload does not throw. A file that is absent, or whose status cannot be
    // determined, leaves the default manifest: version 0 and no session key required.
    const boost::filesystem::file_type type = boost::filesystem::status(fileName, error).type();
    if (type == boost::filesystem::file_not_found || type == boost::filesystem::status_error)
        return true;
    return manifest->readFromFile(fileName, code, text);
}

} // namespace zarvo
