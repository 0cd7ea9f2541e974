/*
 * Polls the device from a thread of its own: each non-empty user data request is stored under the
 * mutex and then handed to the answer function. The destructor raises the stop flag and joins the
 * thread.
 */
#include "support/answering_device.h"

#include "comm/framing/framing.h"
#include "support/threads_test_util.h"

#include <chrono>
#include <utility>

namespace zarvo {

// thread_ is declared last in the class, so the mutex, the flag and the list exist before run()
// uses them.
AnsweringDevice::AnsweringDevice(LinkedDevice& device, Answer answer)
    : device_(device), answer_(std::move(answer)), thread_([this] { run(); })
{
}

AnsweringDevice::~AnsweringDevice()
{
    stop_ = true;
    thread_.join();
}

std::vector<LinkedDevice::Received> AnsweringDevice::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void AnsweringDevice::run()
{
    // Short, so that the device notices its end soon.
    const std::chrono::milliseconds receiveWait(20);
    const auto end = std::chrono::steady_clock::now() + test::boundedWait;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
        LinkedDevice::Received request;
        if (!device_.receive(request, receiveWait) || request.tag != Framing::TAG_USER_DATA || request.data.empty())
            continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        // Called without the lock, so a slow answer does not hold up requests(), which already
        // includes this request.
        answer_(device_, request);
    }
}

} // namespace zarvo
