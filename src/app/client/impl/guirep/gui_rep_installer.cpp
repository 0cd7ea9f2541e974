/*
 * Sends a bundle through a row of checks that can each end the attempt with true, so skipping
 * counts as success. Past them a retriever is made for this one attempt, and only its success is
 * noted in the history and the descriptor. The fallback variant repeats the whole run with another
 * address set in the same descriptor.
 */
#include "app/client/impl/guirep/gui_rep_installer.h"

#include "app/client/impl/guirep/bundle_install_history.h"
#include "app/client/impl/guirep/gui_rep_retriever.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/singleton.h"

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

bool GuiRepInstaller::install(const std::string& baseDir, const BundleDescriptorPtr& descriptor, int& code,
                              std::string& text, bool& installed, bool force)
{
    if (descriptor->userConfiguredSkip()) {
        ZLOG_DEBUG << "Bundle installation skipped due to configuration setting";
        installed = false;
        return true;
    }
    if (!descriptor->shouldInstall()) {
        ZLOG_DEBUG << "Descriptor indicated bundle should be skipped";
        return true;
    }
    BundleInstallHistory& history = *Singleton<BundleInstallHistory>::accessInstance();
    // The history is asked last: with force, or with the setting at "always", the time since the
    // previous download does not matter.
    if (!force && Configuration::instance->deviceDriverInstallation(false) != "always" &&
        !history.shouldInstall(descriptor)) {
        ZLOG_DEBUG << "GUI bundle not installed for now, too little time passed since previous download";
        return true;
    }
    GuiRepRetriever retriever{std::shared_ptr<GuiRepUrlStrategy>()};
    if (!retriever.installGuiRep(descriptor, baseDir, code, text, installed)) {
        ZLOG_WARN << "GUI bundle installation failed";
        return false;
    }
    // Reached only on success. After a failure the history and the descriptor stay as they were,
    // so the failed attempt does not hold back the next one.
    history.updateTimeStamp(descriptor);
    descriptor->markAsInstalled();
    ZLOG_DEBUG << "GUI bundle installed";
    return true;
}

bool GuiRepInstaller::installWithFallback(const std::string& baseDir, const BundleDescriptorPtr& descriptor,
                                          const std::string& fallbackUrl, int& code, std::string& text,
                                          bool& installed, bool force)
{
    if (install(baseDir, descriptor, code, text, installed, force))
        return true;
    ZLOG_TRACE << "Attempt to install fallback html dd before giving up";
    // The address travels inside the descriptor, so it must be changed before install runs again;
    // the override stays set afterwards.
    descriptor->setOverride(fallbackUrl);
    return install(baseDir, descriptor, code, text, installed, false);
}

} // namespace zarvo
