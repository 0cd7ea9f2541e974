/*
 * Turns a template and the state of one request into an HTML page in the response. Rendering first
 * stores the session's parameters, then builds a symbol table from the request, the session and
 * the configuration, and last runs the template and hands its output to the context. The context
 * is the shared state: parameters, URL and session id are read from it and the page is written
 * back to it.
 */
#include "app/client/impl/magic/magic_document.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_context_impl.h"
#include "app/client/impl/magic/magic_session_store.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/version.h"
#include "util/http_utils.h"

#include <algorithm>
#include <iterator>
#include <vector>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// Symbols that the skin writes as a whole URL into an href, a src, a form's
// action or a refresh. Requests, devices and files give them too.
const char* const linkSymbols[] = {"prev_url", "action", "support_url", "login_url", "probe_support_url", "_url"};

// Compares whole names, case included. "_url" in the list is a name and not a suffix, so
// "image_url" does not match.
bool isLinkSymbol(const std::string& name)
{
    return std::find(std::begin(linkSymbols), std::end(linkSymbols), name) != std::end(linkSymbols);
}

} // namespace

// Keeps a reference to the context, which must outlive the document.
MagicDocument::MagicDocument(MagicContext& context, const std::string& templatePath, const std::string& includeDir)
    : context_(context), template_(templatePath), includeDir_(includeDir)
{
}

void MagicDocument::populateTemplateSymTable(TPT::Symbols& symbols)
{
    MagicParameters& parameters = context_.params();
    for (const auto& parameter : parameters.getSimpleParameters()) {
        const std::string& value = parameter.second;
        // Only the symbol gets the result of linkWithin; the stored parameter keeps its raw value,
        // and so does the session snapshot.
        symbols.set(parameter.first,
                    isLinkSymbol(parameter.first) ? context_.linkWithin(value, LinkReach::WebUiOrWeb) : value);
    }
    // One copy of the URL feeds _self, _self_noquery and _host, so the three agree with each
    // other.
    const std::string self = context_.getUrl();
    std::string value;
    if (HttpUtils::extractBasePartFromUrl(self, value))
        symbols.set("_self_noquery", value);
    // "zarvo:///x" parses with an empty host, which names no host.
    if (HttpUtils::extractHostFromUrl(self, value) && !value.empty())
        symbols.set("_host", value);
    // Set even when nobody is logged in, as an empty string, so a request parameter named "_email"
    // never stands in for the user's address.
    symbols.set("_email", context_.impl().sessionEmail());
    symbols.set("_self", self);
    symbols.set("_portal_url", Configuration::instance->urlWww(false));
    symbols.set("_version_major", std::to_string(versionMajor()));
    symbols.set("_version_minor", std::to_string(versionMinor()));
    symbols.set("_version_patch", std::to_string(versionPatch()));
    symbols.set("_version_prerelease", versionPrerelease());
    symbols.set("_version_build", versionBuild());
    symbols.set("_version_description", versionDesc());
    symbols.set("_scheme", Configuration::instance->urlScheme(false));
    symbols.set("_user_lang", Environment::accessInstance()->getLanguageSetting());
    symbols.set("_lang", "en");
    for (const auto& hash : parameters.getHashParameters())
        symbols.set(hash.first, hash.second);
    // The symbol table takes a vector, so the elements are copied over in their order.
    for (const auto& array : parameters.getArrayParameters())
        symbols.set(array.first, std::vector<std::string>(array.second.begin(), array.second.end()));
}

// Copies the simple parameters that are not excluded from the session into a new map and stores it
// under the session id. Hash and array parameters are not kept.
void MagicDocument::saveSessionSnapshot()
{
    std::string id;
    // Without a session id there is no key to store under, so the page renders with nothing saved.
    if (!context_.getSessionId(id))
        return;
    MagicParameters& parameters = context_.params();
    // A fresh map for each call, so later changes to the request's parameters do not reach the
    // stored snapshot.
    auto snapshot = std::make_shared<MagicParameters::SimpleParameters>();
    for (const auto& parameter : parameters.getSimpleParameters()) {
        if (!parameters.isSessionExcludedParameter(parameter.first))
            snapshot->insert(parameter);
    }
    MagicSessionStore::instance().saveSessionData(id, snapshot);
}

void MagicDocument::render()
{
    // Before rendering, so that a page that fails still keeps its dialogue.
    saveSessionSnapshot();
    TPT::Symbols symbols(true);
    populateTemplateSymTable(symbols);
    ZLOG_TRACE << "TPT render begin";
    std::string output;
    template_.render(symbols, output, includeDir_);
    ZLOG_TRACE << "TPT render end";
    // The MIME type goes along with the page because MagicHandler counts an answer without one as
    // failed.
    context_.writeDocument(output, "text/html");
}

} // namespace zarvo
