// Threads of the client library that run application callbacks, which may
// call the API again. Shutdown waits for such a thread while it holds the
// API lock exclusively, so a call on it must not wait for that lock.
#pragma once

namespace zarvo {

// Marks the calling thread for the rest of its life.
void markApiCallbackThread();

} // namespace zarvo
