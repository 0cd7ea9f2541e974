/*
 * Sends a buffer through a stream and collects the echo, with writing and reading under way at the
 * same time.
 */
#include "c_api_stream_echo.h"

#include <algorithm>
#include <thread>

namespace zarvo {

std::vector<uint8_t> echoThroughStream(zarvo_opaque_stream stream, const std::vector<uint8_t>& out)
{
    const size_t chunk = 64 * 1024;
    std::thread writer([stream, &out, chunk] {
        for (size_t at = 0; at < out.size(); at += chunk)
            if (zarvoStreamWrite(stream, reinterpret_cast<const char*>(out.data() + at),
                                 std::min(chunk, out.size() - at)) != ZARVO_OK)
                return;
    });
    std::vector<uint8_t> in;
    in.reserve(out.size());
    std::vector<char> buffer(chunk);
    while (in.size() < out.size()) {
        size_t length = 0;
        // A successful read of no bytes also ends the loop, which could otherwise go on without
        // progress.
        if (zarvoStreamReadIntoBuf(stream, buffer.data(), buffer.size(), &length) != ZARVO_OK || length == 0)
            break;
        in.insert(in.end(), buffer.begin(), buffer.begin() + long(length));
    }
    // The close has to come before the join, which would otherwise wait on a blocked writer.
    if (in.size() < out.size())
        zarvoStreamClose(stream);
    writer.join();
    return in;
}

} // namespace zarvo
