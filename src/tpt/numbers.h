// Conversions between template texts and numbers. Templates have no numeric
// kind: the operators convert texts, compute in signed 64 bits and give texts.
#pragma once

#include <cstdint>
#include <string>

namespace TPT {

// Every byte counts as a digit (b - 48, b signed), with a leading "-" negating
// the result: "abc" gives 5451. Computed in unsigned 64-bit arithmetic so that
// overflow wraps instead of being undefined.
int64_t str2num(const std::string& text);
void num2str(int64_t number, std::string& text);
std::string num2str(int64_t number);

// Reads a number as the C library's atoi does (leading white space, a sign,
// decimal digits, 0 without any), saturating at the 32-bit range.
int32_t atoiSaturated(const std::string& text);

} // namespace TPT
