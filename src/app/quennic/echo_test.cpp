/*
 * Sends a block of generated bytes into a device stream from one thread while the calling thread
 * counts the bytes that come back. Only the number is checked, not the content. doTest owns the
 * stream: it opens it, lends it to the sender and closes it before joining that thread.
 */
#include "app/quennic/echo_test.h"

#include "app/quennic/quennic_output.h"
#include "base/zarvothreadbasic.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace zarvo {
namespace quennic {

EchoTest::EchoTest(zarvo_opaque_handle session, const std::string& deviceHost, int testSize, bool echoCommand)
    : session_(session), deviceHost_(deviceHost), testSize_(testSize), echoCommand_(echoCommand)
{
    // Gives values from 32 to 159, so a newline (10) occurs only at the end, where the last byte
    // is replaced. A size of 1 sends just the newline.
    for (int i = 0; i < testSize_; ++i)
        testData_.push_back(static_cast<char>(32 + std::rand() % 128));
    if (!testData_.empty())
        testData_.back() = '\n';
}

bool EchoTest::doTest()
{
    zarvo_opaque_stream stream = nullptr;
    const zarvo_status opened = zarvoStreamOpen(&stream, session_, deviceHost_.c_str());
    if (opened != ZARVO_OK)
    {
        reportStatus("zarvoStreamOpen(" + deviceHost_ + ")", opened);
        return false;
    }
    ZarvoBasicThread sender("EchoTest", [this, stream](auto&&) { sendThread(stream); });
    if (!sender.joinable())
    {
        // Nothing would be sent, and the reads below would wait for ever.
        std::cerr << "quennic_app: could not start the echo test's sending thread" << std::endl;
        zarvoStreamClose(stream);
        return false;
    }
    long long received = 0;
    while (received < testSize_)
    {
        char* data = nullptr;
        size_t length = 0;
        if (zarvoStreamRead(stream, &data, &length) != ZARVO_OK)
        {
            std::cout << "stream read returned not ok" << std::endl;
            zarvoFree(data);
            break;
        }
        zarvoFree(data);
        // A read may return more than is still missing: 1000 bytes and then 100 for a size of 1024
        // end the loop at 1100, which fails the final comparison.
        received += static_cast<long long>(length);
        // Keeps empty reads from turning the loop into a busy wait.
        if (length == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cout << "read: " << received << " testSize_ " << testSize_ << std::endl;
    if (zarvoStreamClose(stream) != ZARVO_OK)
        std::cout << "failed to close stream properly" << std::endl;
    // The sender uses this object, so it must have ended before doTest returns.
    sender.join();
    return received == testSize_;
}

bool EchoTest::sendThread(zarvo_opaque_stream stream)
{
    // The command is sent on top of the test data and is not part of the expected count.
    std::string block = echoCommand_ ? "echo\n" : "";
    block.append(testData_.begin(), testData_.end());
    for (size_t offset = 0; offset < block.size(); offset += maxWrite_)
    {
        // The last piece takes the rest: 2500 bytes go out as 1024, 1024 and 452.
        const size_t piece = std::min(maxWrite_, block.size() - offset);
        if (zarvoStreamWrite(stream, block.data() + offset, piece) != ZARVO_OK)
            return false;
    }
    return true;
}

} // namespace quennic
} // namespace zarvo
