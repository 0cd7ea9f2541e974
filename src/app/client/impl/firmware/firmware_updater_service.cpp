/*
 * Keeps at most one firmware update alive for the process and publishes its progress. startUpdate
 * loads the file, hands the bytes to a new FirmwareUpdater and returns while that updater's worker
 * runs; the worker then calls back into reportProgress. The updater and the bytes change only
 * under updateMutex_, while state, done and total are atomics that need no lock.
 */
#include "app/client/impl/firmware/firmware_updater_service.h"

#include "app/client/impl/firmware/firmware_updater.h"

#include <algorithm>
#include <fstream>

namespace zarvo {

namespace {

std::shared_ptr<std::vector<uint8_t>> readWhole(std::ifstream& file)
{
    file.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which becomes an empty vector here instead of a huge size.
    const std::streamoff size = std::max<std::streamoff>(file.tellg(), 0);
    file.seekg(0, std::ios::beg);
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(size));
    file.read(reinterpret_cast<char*>(bytes->data()), size);
    // Cut to what was really read, so a file that shrank meanwhile leaves no zero bytes at the
    // end.
    bytes->resize(size_t(std::max<std::streamsize>(file.gcount(), 0)));
    return bytes;
}

} // namespace

std::shared_ptr<FirmwareUpdaterService> FirmwareUpdaterService::instance()
{
    static std::mutex creation;
    static std::shared_ptr<FirmwareUpdaterService> service;
    std::lock_guard<std::mutex> lock(creation);
    if (!service)
        service.reset(new FirmwareUpdaterService());
    return service;
}

bool FirmwareUpdaterService::startUpdate(const std::string& firmwarePath, const std::string& device)
{
    std::lock_guard<std::mutex> lock(updateMutex_);
    done_ = 0;
    total_ = 0;
    state_ = STARTING;
    std::ifstream file(firmwarePath, std::ios::binary);
    if (!file) {
        state_ = NO_FIRMWARE;
        return false;
    }
    if (updater_)
        updater_->abortUpdate();
    // The previous bytes go only now that no worker reads them.
    firmware_ = readWhole(file);
    updater_ = FirmwareUpdater::createUpdater();
    updater_->setProgressReportCallback(shared_from_this());
    if (!updater_->doUpdate(firmware_->data(), uint32_t(firmware_->size()), device)) {
        state_ = FAILED;
        updater_.reset();
        return false;
    }
    return true;
}

void FirmwareUpdaterService::abort()
{
    std::lock_guard<std::mutex> lock(updateMutex_);
    if (updater_)
        updater_->abortUpdate();
}

void FirmwareUpdaterService::forceState(state_t state)
{
    // Takes no lock and stops nothing: a running worker's next report replaces this state.
    state_ = state;
}

// Runs on the worker and must not take updateMutex_: startUpdate and abort hold it while they join
// that worker, so both threads would wait forever.
void FirmwareUpdaterService::reportProgress(int32_t phase, int32_t value, int32_t total)
{
    if (value > 0)
        done_ = value;
    if (total > 0)
        total_ = total;
    // Stored last, so whoever reads FAILED also finds the failure detail in done.
    state_ = phase;
}

void FirmwareUpdaterService::init()
{
    done_ = 0;
    total_ = 0;
    state_ = STARTING;
}

} // namespace zarvo
