/*
 * Converts in both directions by plain digit arithmetic, without error reports: a text that is no
 * number still gives some value. str2num takes in every byte, while atoiSaturated stops at the
 * first non-digit.
 */
#include "tpt/numbers.h"

#include <limits>

namespace TPT {

int64_t str2num(const std::string& text)
{
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        at = 1;
    uint64_t n = 0;
    // No byte ends the loop: in "1.5" the point counts as 46 - 48 = -2, so n runs 1, 8, 85.
    for (; at < text.size(); ++at)
        n = n * 10 + uint64_t(int64_t(static_cast<signed char>(text[at])) - 48);
    if (negative)
        n = 0 - n;
    return int64_t(n);
}

void num2str(int64_t number, std::string& text)
{
    // The magnitude in unsigned arithmetic: the most negative number has no
    // positive counterpart.
    uint64_t magnitude = number < 0 ? 0 - uint64_t(number) : uint64_t(number);
    // The longest result has 19 digits and a sign, 20 characters.
    char digits[24];
    char* end = digits + sizeof(digits);
    char* at = end;
    do {
        *--at = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0)
        *--at = '-';
    text.assign(at, end);
}

std::string num2str(int64_t number)
{
    std::string text;
    num2str(number, text);
    return text;
}

int32_t atoiSaturated(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    const int64_t bound = negative ? -int64_t(std::numeric_limits<int32_t>::min())
                                   : int64_t(std::numeric_limits<int32_t>::max());
    int64_t n = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        n = n * 10 + (text[at] - '0');
        // Checked at each digit, so n stays within about ten times the bound and cannot overflow
        // 64 bits; "-3000000000" stops at 2147483648 and gives -2147483648.
        if (n > bound) {
            n = bound;
            break;
        }
    }
    return int32_t(negative ? -n : n);
}

} // namespace TPT
