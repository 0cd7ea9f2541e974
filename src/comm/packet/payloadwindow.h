// The WINDOW payload: carries the stream protocol's window header as opaque
// bytes; the stream layer builds and parses them.
#pragma once

#include "comm/packet/payload.h"

#include <boost/container/small_vector.hpp>

#include <atomic>

namespace zarvo {

class PayloadWindow : public Payload
{
public:
    typedef std::ostream& (*Printer)(std::ostream& os, const uint8_t* bytes, size_t n);

    // Copies the n bytes; without bytes the payload has nothing to send.
    PayloadWindow(const uint8_t* bytes, size_t n);
    // Takes every byte of the body; an empty body is an error.
    explicit PayloadWindow(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    bool getWindowInfo(const uint8_t** bytes, size_t* n) const override;
    std::ostream& print(std::ostream& os) const override;

    // Replaces the printer of the window bytes of every WINDOW payload; to be
    // installed before packets are printed.
    static void setPrinter(Printer printer);
    // A line end and a hex dump of the bytes.
    static std::ostream& defaultPrinter(std::ostream& os, const uint8_t* bytes, size_t n);

private:
    // Room for a stream's window header with its usual options in place, so
    // that the two WINDOW payloads of every data segment and its ACK, sent
    // and received, cost no allocation; a longer body still fits.
    static constexpr size_t inlineBytes = 32;

    static std::atomic<Printer> printer_;

    boost::container::small_vector<uint8_t, inlineBytes> window_;
};

} // namespace zarvo
