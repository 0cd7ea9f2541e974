// The process-wide owner of the current firmware update and of the state,
// done and total that the web UI shows. State, done and total may be read
// from any thread while an update runs.
#pragma once

#include "app/client/impl/firmware/progress_reporter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FirmwareUpdater;

namespace zarvo {

class FirmwareUpdaterService : public IProgressReporter,
                               public std::enable_shared_from_this<FirmwareUpdaterService>
{
public:
    // The web UI reports the number.
    enum state_t : int32_t
    {
        NO_UPDATE_YET = 0,
        WAITING_FOR_DEVICE = 1,
        DEVICE_FOUND = 2,
        UPLOAD_STARTED = 3,
        TRANSFERRING = 4,
        DONE = 5,
        FAILED = 6,
        ABORTED = 7,
        NO_FIRMWARE = 8,
        STARTING = 9,
        UP_TO_DATE = 10,
    };

    static std::shared_ptr<FirmwareUpdaterService> instance();

    // Aborts the current update and starts one with the whole file; false
    // (state NO_FIRMWARE) when the file can't be opened. The device text is
    // not used: the first device that announces itself is updated.
    bool startUpdate(const std::string& firmwarePath, const std::string& device);
    // Aborts the current update, if any, and waits until its worker has ended.
    void abort();
    void forceState(state_t state);
    // done and total change only for values above 0.
    void reportProgress(int32_t phase, int32_t value, int32_t total) override;
    void init();

    state_t state() const { return state_t(state_.load()); }
    // The bytes so far, or the failure detail in state FAILED.
    int32_t done() const { return done_; }
    int32_t total() const { return total_; }

private:
    FirmwareUpdaterService() = default;

    // Serialises startUpdate and abort of two request threads.
    std::mutex updateMutex_;
    std::shared_ptr<FirmwareUpdater> updater_;
    std::shared_ptr<std::vector<uint8_t>> firmware_;
    std::atomic<int32_t> state_{NO_UPDATE_YET};
    std::atomic<int32_t> done_{0};
    std::atomic<int32_t> total_{0};
};

} // namespace zarvo
