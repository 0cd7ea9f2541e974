// Base64 in the standard alphabet and in a URL-safe variant ("-", "_" and "~"
// for "+", "/" and "="). Decoding never fails: it stops at the first byte
// outside the alphabet.
#pragma once

#include <cstdint>
#include <string>

std::string base64_encode(const unsigned char* bytes, uint32_t length);
std::string base64_decode(const std::string& text);
std::string base64_urlsafe_encode(const unsigned char* bytes, uint32_t length);
std::string base64_urlsafe_decode(const std::string& text);
