// Runs one firmware update on a thread of its own: waits for a device's
// announcement, reads its header file over TFTP, cuts and checksums the
// application image and writes it to the device as "app.bin". Always held by
// a shared pointer (createUpdater).
#pragma once

#include "app/client/impl/firmware/firmware_image.h"
#include "app/client/impl/firmware/progress_reporter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace zarvo {
class ZarvoBasicThread;
}
class TftpClient;

class FirmwareUpdater : public IProgressReporter, public std::enable_shared_from_this<FirmwareUpdater>
{
public:
    static std::shared_ptr<FirmwareUpdater> createUpdater();
    ~FirmwareUpdater() override;

    void setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter);
    // Starts the worker on firmware bytes the caller keeps until the worker
    // has ended. The device text is not used: the first announcement wins.
    // False when no thread could be started.
    bool doUpdate(const uint8_t* firmware, uint32_t length, const std::string& device);
    // Ends a running update at its next check and waits for the worker to
    // end; never on the worker itself.
    void abortUpdate();
    bool isActive() const;
    void getProgressReport(int32_t& phase, int32_t& value, int32_t& total) const;

    void reportProgress(int32_t phase, int32_t value, int32_t total) override;
    void workerFunction(const std::string& threadName);

private:
    FirmwareUpdater() = default;

    void update();
    // False when the update was aborted while waiting.
    bool waitForDevice(boost::asio::ip::address_v4& device);
    TftpClient& connect(const boost::asio::ip::address_v4& device);
    std::optional<FirmwareHeader> readHeader(TftpClient& client);
    void writeImage(TftpClient& client, const FirmwareHeader& header);

    // Never run: the sockets are used with blocking calls on the worker.
    boost::asio::io_context io_;
    std::shared_ptr<zarvo::ZarvoBasicThread> worker_;
    // Shared between the worker and the thread that aborts.
    std::atomic<bool> active_{false};
    std::atomic<bool> aborted_{false};
    const uint8_t* firmware_ = nullptr;
    uint32_t firmwareLength_ = 0;
    std::shared_ptr<IProgressReporter> reporter_;
    std::atomic<int32_t> lastPhase_{-1};
    std::atomic<int32_t> lastValue_{-1};
    std::atomic<int32_t> lastTotal_{-1};
    // The worker replaces the client while an abort may reach for it.
    std::mutex clientMutex_;
    std::unique_ptr<TftpClient> client_;
};
