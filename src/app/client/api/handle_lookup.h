// What the stream and tunnel handle layers share: the process-wide facade,
// and a handle's object once the client is started.
#pragma once

#include "app/client/api/handle_table.h"
#include "app/client/api/zarvo_client_api.h"
#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"

#include <memory>

namespace zarvo {

inline std::shared_ptr<ZarvoClientFacade> clientFacade()
{
    return ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false);
}

// 3 before start-up; `unknown` for a handle the table does not hold; else 0
// with the handle's object.
template <typename Handle, typename T>
zarvo_status lookupOnceStarted(HandleTable<Handle, T>& table, Handle handle, std::shared_ptr<T>& object,
                               zarvo_status unknown)
{
    if (!clientFacade()->isInitialized())
        return ZARVO_NOT_STARTED;
    object = table.lookup(handle);
    return object ? ZARVO_OK : unknown;
}

} // namespace zarvo
