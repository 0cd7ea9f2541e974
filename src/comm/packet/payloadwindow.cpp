/*
 * Carries window data as opaque bytes and leaves its printed form to a replaceable function. The
 * printer is shared by all window payloads, while each payload owns a copy of its bytes.
 */
#include "comm/packet/payloadwindow.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

// Atomic so that setPrinter can run while another thread prints. It must never hold null, because
// print calls it unchecked.
std::atomic<PayloadWindow::Printer> PayloadWindow::printer_{&PayloadWindow::defaultPrinter};

PayloadWindow::PayloadWindow(const uint8_t* bytes, size_t n)
    : Payload(WINDOW, 0, headLength, CREATED)
{
    // Without data the payload stays CREATED with the length of the head alone; 12 bytes raise it
    // to headLength + 12 and make it ENCODABLE.
    if (!bytes || n == 0)
        return;
    window_.assign(bytes, bytes + n);
    setLength(headLength + n);
    state_ = ENCODABLE;
}

PayloadWindow::PayloadWindow(const IBuffer& body)
{
    if (body.free() == 0) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read Win";
        return;
    }
    window_.resize(body.free());
    body.read(window_.data(), window_.size());
    state_ = DECODED;
}

bool PayloadWindow::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (encodeHeader(out) && out.write(window_.data(), window_.size()))
        return true;
    return rollBack(out, start);
}

bool PayloadWindow::getWindowInfo(const uint8_t** bytes, size_t* n) const
{
    // Both outputs stay untouched when there is no data.
    if (window_.empty())
        return false;
    *bytes = window_.data();
    *n = window_.size();
    return true;
}

std::ostream& PayloadWindow::print(std::ostream& os) const
{
    printHeader(os, "WINDOW");
    os << "Size/data    : " << window_.size();
    return printer_.load()(os, window_.data(), window_.size());
}

void PayloadWindow::setPrinter(Printer printer) { printer_.store(printer); }

std::ostream& PayloadWindow::defaultPrinter(std::ostream& os, const uint8_t* bytes, size_t n)
{
    return os << "\n" << BufPH(bytes, n, 0);
}

} // namespace zarvo
