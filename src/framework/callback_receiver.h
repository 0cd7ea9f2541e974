// Receives the progress and the end of a request that runs elsewhere: the
// progress (or completion) value, the event code, and where it came from.
#pragma once

namespace zarvo {

struct ErrorInfo;

class CallbackReceiver
{
public:
    virtual ~CallbackReceiver() = default;
    virtual void callback(int progress, int event, const ErrorInfo& info) = 0;
};

} // namespace zarvo
