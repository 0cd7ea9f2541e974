// A device thread at the far end of a linked framing: it opens each request
// the client framing sends on tag 0 and answers it as the test's function
// decides, until it goes or a bounded wait has passed.
#pragma once

#include "support/linked_device.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {

class AnsweringDevice
{
public:
    typedef std::function<void(LinkedDevice&, const LinkedDevice::Received&)> Answer;

    AnsweringDevice(LinkedDevice& device, Answer answer);
    ~AnsweringDevice();
    AnsweringDevice(const AnsweringDevice&) = delete;
    AnsweringDevice& operator=(const AnsweringDevice&) = delete;

    // Every request answered, retransmissions included, oldest first.
    std::vector<LinkedDevice::Received> requests() const;

private:
    void run();

    LinkedDevice& device_;
    const Answer answer_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<LinkedDevice::Received> requests_;
    std::thread thread_;
};

} // namespace zarvo
