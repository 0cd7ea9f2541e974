// Pushes a block of test data through a device stream and counts what the
// device echoes back.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include <string>
#include <vector>

namespace zarvo {
namespace quennic {

class EchoTest
{
public:
    // testSize must be at least 1 (the caller checks).
    EchoTest(zarvo_opaque_handle session, const std::string& deviceHost, int testSize, bool echoCommand);

    // True exactly when testSize bytes came back.
    bool doTest();
    bool sendThread(zarvo_opaque_stream stream);

private:
    // Writes are cut to this size.
    static constexpr size_t maxWrite_ = 1024;

    zarvo_opaque_handle session_;
    std::string deviceHost_;
    int testSize_;
    std::vector<char> testData_;
    bool echoCommand_;
};

} // namespace quennic
} // namespace zarvo
