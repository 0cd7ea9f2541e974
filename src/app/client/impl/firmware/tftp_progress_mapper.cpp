/*
 * Translates between two phase numberings, on the thread that runs the transfer.
 */
#include "app/client/impl/firmware/tftp_progress_mapper.h"

#include "app/client/impl/firmware/firmware_updater.h"
#include "app/client/impl/firmware/firmware_updater_service.h"

namespace {

// The TFTP client's report of a transferred block.
constexpr int32_t tftpBlockProgress = 2;

} // namespace

TFtpProgressMapper::TFtpProgressMapper(std::weak_ptr<FirmwareUpdater> updater) : updater_(std::move(updater))
{
}

void TFtpProgressMapper::reportProgress(int32_t phase, int32_t value, int32_t total)
{
    // The numberings overlap: the client's 4 means failed, but the service's 4 is TRANSFERRING, so
    // phases can't be passed through unchanged.
    if (phase != tftpBlockProgress)
        return;
    // The lock keeps the updater alive during the call; once it is gone, the report is dropped.
    if (const std::shared_ptr<FirmwareUpdater> updater = updater_.lock())
        updater->reportProgress(zarvo::FirmwareUpdaterService::TRANSFERRING, value, total);
}
