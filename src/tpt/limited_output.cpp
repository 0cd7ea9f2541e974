/*
 * Claims each write from the budget and forwards only the granted leading bytes.
 */
#include "tpt/limited_output.h"

namespace TPT {

std::streamsize LimitedOutput::xsputn(const char* data, std::streamsize count)
{
    const size_t granted = budget_.claimOutput(size_t(count));
    if (target_ && granted > 0)
        target_->sputn(data, std::streamsize(granted));
    // Reporting the full count keeps the stream from failing on dropped bytes.
    return count;
}

LimitedOutput::int_type LimitedOutput::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    xsputn(&byte, 1);
    return c;
}

} // namespace TPT
