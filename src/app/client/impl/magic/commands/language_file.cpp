/*
 * Keeps the language choice in one small file and tells subscribers about a new value. File system
 * exceptions end up in the log.
 */
#include "app/client/impl/magic/commands/language_file.h"

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/topic/zarvo_topic_service.h"

#include <boost/filesystem.hpp>

#include <fstream>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

bool storeLanguage(const std::string& language)
{
    std::string dir;
    if (!Environment::accessInstance()->getZarvoUserDataDir(dir, Configuration::instance->dataDir(false)))
        return false;
    const std::string path = dir + "/language.txt";
    try {
        if (language == "system") {
            // remove_all accepts a missing file, so choosing "system" twice is no error.
            boost::filesystem::remove_all(path);
            return true;
        }
        // The temporary stream closes at the end of this statement, before subscribers are told.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << language;
        Singleton<ZarvoTopicService>::accessInstance(false)->notify("topicLangChanged", language);
    } catch (const std::exception& error) {
        ZLOG_ERROR << "Could not write language file: " << error.what();
    }
    return true;
}

} // namespace zarvo
