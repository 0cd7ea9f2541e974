/*
 * Copies the details of a session's cached connection to a host into a plain struct, leaving the
 * struct untouched when it returns false.
 */
#include "app/client/impl/uzarvo/cached_connection_info.h"

#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager_interface.h"

#include <sstream>

namespace zarvo {

bool findCachedConnectionInfo(const std::shared_ptr<SessionInterface>& session, const std::string& host,
                              CachedConnectionInfo& info)
{
    if (!session)
        return false;
    const std::shared_ptr<UZarvoConnectionManagerInterface> manager = session->uzarvoConnectionManager();
    const UZarvoConnectionWrapperPtr connection = manager ? manager->getConnection(host) : nullptr;
    if (!connection)
        return false;
    info.microVersion = connection->microVersion();
    info.customUrl = connection->customUrl();
    // The type is turned into text by its own stream operator, so the struct carries a readable
    // name.
    std::ostringstream type;
    type << connection->connectionType();
    info.connectionType = type.str();
    return true;
}

} // namespace zarvo
