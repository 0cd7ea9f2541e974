// Passes a TFTP client's block progress on to its updater as transfer
// progress and drops the client's other reports. Refers to the updater
// weakly: the updater owns the client that holds this mapper.
#pragma once

#include "app/client/impl/firmware/progress_reporter.h"

#include <memory>

class FirmwareUpdater;

class TFtpProgressMapper : public IProgressReporter
{
public:
    explicit TFtpProgressMapper(std::weak_ptr<FirmwareUpdater> updater);
    void reportProgress(int32_t phase, int32_t value, int32_t total) override;

private:
    std::weak_ptr<FirmwareUpdater> updater_;
};
