// The pseudo-random function of the handshake (HMAC-SHA1 or HMAC-SHA256) and
// its expansion prf+ as in RFC 7296.
#pragma once

#include <gsl/span>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarvo {

class Prf
{
public:
    enum prf_type_t { HMAC_SHA1 = 0, HMAC_SHA256 = 1 };

    explicit Prf(prf_type_t type) : type_(type) {}

    // 20 or 32; any other type ends the process.
    size_t prfLength() const;
    // HMAC of the data under the key, prfLength() bytes; empty when the
    // library fails. Any other type ends the process.
    std::vector<uint8_t> prf(gsl::span<const uint8_t> key, gsl::span<const uint8_t> data) const;
    // prf(K, previous | seed | counter).
    std::vector<uint8_t> tn(gsl::span<const uint8_t> key, gsl::span<const uint8_t> previous,
                            gsl::span<const uint8_t> seed, uint8_t counter) const;
    // T(1) | T(2) | ... cut to exactly length bytes; empty, with an error
    // line, when a block cannot be computed (never zero-filled key material).
    std::vector<uint8_t> prfplus(gsl::span<const uint8_t> key, gsl::span<const uint8_t> seed,
                                 size_t length) const;

private:
    prf_type_t type_;
};

} // namespace zarvo
