// Receiver of the firmware update's progress: the TFTP client reports its
// transfers, the updater its steps, and the service keeps what the web UI shows.
#pragma once

#include <cstdint>

class IProgressReporter
{
public:
    virtual ~IProgressReporter() = default;
    // -1 stands for "no value" in value and total.
    virtual void reportProgress(int32_t phase, int32_t value, int32_t total) = 0;
};

// The value of a failure report of the update (phase 6): why it failed.
enum FirmwareFailure : int32_t
{
    noHeaderFile = 1,
    firmwareShorterThanOffset = 2,
    firmwareLongerThanCapacity = 3,
    imageNotWritten = 4,
    networkError = 5,
};
