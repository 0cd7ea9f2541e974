// Serves one fetched URL: a URL of the web UI's own host or a hosted-plugin
// path runs its web-UI command, any other URL the device controller. The
// answer (a chunk and a MIME type) is left in the caller's response slot.
// Made for one URL, used once.
#pragma once

#include <memory>
#include <string>

class DataChunk;
class PostDataReceiverInterface;

namespace zarvo {

class MagicCommand;
class SessionInterface;

class MagicHandler
{
public:
    enum Kind
    {
        SELF = 1,
        HOSTED_PLUGIN = 2,
        DEVICE = 3,
    };
    enum Result
    {
        ANSWERED = 1,
        NO_COMMAND = 2,
        FAILED = 3,
    };

    // controller: the device controller (a UZarvoController) for a device
    // URL, not owned; without one the call makes its own.
    MagicHandler(const std::string& url, std::shared_ptr<DataChunk>& response,
                 PostDataReceiverInterface* postDataReceiver, const std::shared_ptr<SessionInterface>& session,
                 MagicCommand* controller = nullptr);
    virtual ~MagicHandler();
    MagicHandler(const MagicHandler&) = delete;
    MagicHandler& operator=(const MagicHandler&) = delete;

    // ANSWERED (mimeType filled), NO_COMMAND or FAILED.
    int handleRequest(std::string& mimeType);
    int classify();

private:
    MagicCommand* findCommand(const std::string& path);
    int runCommand(MagicCommand& command, bool hosted, std::string& mimeType);

    std::string url_;
    std::shared_ptr<DataChunk>& response_;
    PostDataReceiverInterface* postDataReceiver_;
    std::shared_ptr<SessionInterface> session_;
    MagicCommand* controller_;
};

// The device side's controller for one device URL of the session, made
// without connection factories; null while the device side offers none.
std::unique_ptr<MagicCommand> makeDeviceController(const std::shared_ptr<SessionInterface>& session);

} // namespace zarvo
