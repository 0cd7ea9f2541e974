/*
 * Parses a whole string as a signed 32-bit decimal number with an optional sign, and leaves value
 * untouched on failure.
 */
#include "util/decimal.h"

#include <limits>

namespace zarvo {

bool parseInt32(const std::string& text, int32_t& value)
{
    const bool negative = !text.empty() && text[0] == '-';
    const size_t first = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // Refuses an empty text as well as a lone sign.
    if (first == text.size())
        return false;
    // The magnitude of the most negative value; more than that fits nowhere.
    const int64_t limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + (negative ? 1 : 0);
    int64_t magnitude = 0;
    for (size_t i = first; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        // Checked after every digit, so the 64-bit magnitude cannot overflow however long the text
        // is. "-2147483648" passes, "2147483648" does not.
        if (magnitude > limit)
            return false;
    }
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

} // namespace zarvo
