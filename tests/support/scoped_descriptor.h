// A descriptor that closes when it goes: for tests and benchmarks that make
// a socket asio has no type for, or drive one with plain system calls.
#pragma once

#include <unistd.h>

namespace zarvo {

class ScopedDescriptor
{
public:
    // Takes a descriptor or the -1 of a call that failed.
    explicit ScopedDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~ScopedDescriptor()
    {
        if (descriptor_ >= 0)
            ::close(descriptor_);
    }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

    int fd() const { return descriptor_; }

private:
    const int descriptor_;
};

} // namespace zarvo
