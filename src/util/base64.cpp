/*
 * Converts bytes to Base64 text and back, three bytes to four characters of six bits each. The
 * URL-safe pair wraps the standard pair: encoding swaps the special characters afterwards,
 * decoding swaps them back beforehand. All functions work on their arguments alone and share only
 * the constant alphabet.
 */
#include "util/base64.h"

#include <algorithm>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kPadding = '=';

// The alphabet position of a byte, or -1 for a byte that ends the decoding.
// Plain ranges rather than isalnum: bytes of 0x80 and above are never letters.
int alphabetValue(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::string replaced(std::string text, const char* from, const char* to)
{
    // Pairs from[i] with to[i], so to needs at least as many characters as from. The replacements
    // run one after another over the whole text, which is correct only while no character of to
    // occurs later in from.
    for (size_t i = 0; from[i] != '\0'; ++i)
        std::replace(text.begin(), text.end(), from[i], to[i]);
    return text;
}

} // namespace

std::string base64_encode(const unsigned char* bytes, uint32_t length)
{
    std::string text;
    // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
    uint32_t i = 0;
    for (; length - i >= 3; i += 3) {
        const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    const uint32_t left = length - i;
    if (left == 0)
        return text;
    // The missing bytes count as zero bits: the single byte 0x4D gives the values 19 and 16, then
    // two paddings, "TQ==".
    const uint32_t group = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += left == 2 ? kAlphabet[(group >> 6) & 63] : kPadding;
    text += kPadding;
    return text;
}

std::string base64_decode(const std::string& text)
{
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    int values[4];
    int count = 0;
    for (unsigned char c : text) {
        const int value = alphabetValue(c);
        if (value < 0)
            break;
        values[count++] = value;
        if (count == 4) {
            bytes += static_cast<char>((values[0] << 2) | (values[1] >> 4));
            bytes += static_cast<char>(((values[1] & 15) << 4) | (values[2] >> 2));
            bytes += static_cast<char>(((values[2] & 3) << 6) | values[3]);
            count = 0;
        }
    }
    // A group cut short by padding or the end of the text yields one byte for two characters and
    // two for three. A single left-over character carries only six bits and is dropped.
    if (count >= 2)
        bytes += static_cast<char>((values[0] << 2) | (values[1] >> 4));
    if (count == 3)
        bytes += static_cast<char>(((values[1] & 15) << 4) | (values[2] >> 2));
    return bytes;
}

std::string base64_urlsafe_encode(const unsigned char* bytes, uint32_t length)
{
    return replaced(base64_encode(bytes, length), "+/=", "-_~");
}

std::string base64_urlsafe_decode(const std::string& text)
{
    return base64_decode(replaced(text, "-_~", "+/="));
}
