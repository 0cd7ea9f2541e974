/*
 * Computes HMAC-based pseudo-random output and stretches it to a requested length. prfplus calls
 * tn once per block, tn joins its inputs and calls prf, and prf runs the one-shot HMAC. An empty
 * vector is the failure signal passed up this chain, while an unknown type ends the process.
 */
#include "crypto/prf.h"

#include "base/log.h"
#include "base/logstack.h"
#include "crypto/openssl_adapter.h"

#include <openssl/evp.h>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// prf+ counts its blocks in one byte.
const size_t maxPrfPlusBlocks = 254;

} // namespace

size_t Prf::prfLength() const
{
    switch (type_) {
    case HMAC_SHA1:
        return 20;
    case HMAC_SHA256:
        return 32;
    }
    ZLOG_FATAL << "prf length for prf type: " << static_cast<int>(type_) << " not implemented";
    logStackAndExit(__FILE__, __LINE__);
}

std::vector<uint8_t> Prf::prf(gsl::span<const uint8_t> key, gsl::span<const uint8_t> data) const
{
    const char* digest = nullptr;
    switch (type_) {
    case HMAC_SHA1:
        digest = "SHA1";
        break;
    case HMAC_SHA256:
        digest = "SHA256";
        break;
    }
    if (!digest) {
        ZLOG_FATAL << "prf not implemented for prf_type " << static_cast<int>(type_);
        logStackAndExit(__FILE__, __LINE__);
    }
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    size_t written = 0;
    // The length check also guards prfplus, which counts on blocks of exactly prfLength() bytes.
    if (!ossl::hmac(digest, key.data(), key.size(), data.data(), data.size(), out.data(),
                    out.size(), &written) ||
        written != prfLength())
        return std::vector<uint8_t>();
    out.resize(written);
    return out;
}

std::vector<uint8_t> Prf::tn(gsl::span<const uint8_t> key, gsl::span<const uint8_t> previous,
                             gsl::span<const uint8_t> seed, uint8_t counter) const
{
    std::vector<uint8_t> input(previous.begin(), previous.end());
    input.insert(input.end(), seed.begin(), seed.end());
    input.push_back(counter);
    return prf(key, input);
}

std::vector<uint8_t> Prf::prfplus(gsl::span<const uint8_t> key, gsl::span<const uint8_t> seed,
                                  size_t length) const
{
    const size_t blockLength = prfLength();
    // Rounds up: 50 bytes with HMAC-SHA1 need (50 + 19) / 20 = 3 blocks. The limit allows 254 * 20
    // = 5080 bytes with SHA1 and 254 * 32 = 8128 with SHA256.
    const size_t blocks = (length + blockLength - 1) / blockLength;
    if (blocks > maxPrfPlusBlocks) {
        ZLOG_ERROR << "prf+ can't make " << length << " bytes";
        return std::vector<uint8_t>();
    }
    std::vector<uint8_t> result;
    result.reserve(blocks * blockLength);
    std::vector<uint8_t> block;
    for (size_t counter = 1; counter <= blocks; ++counter) {
        // Each block feeds the next one, so the order is fixed. The first call passes an empty
        // previous block, as T(1) requires.
        block = tn(key, block, seed, static_cast<uint8_t>(counter));
        if (block.empty()) {
            ZLOG_ERROR << "prf+ failed at block " << counter << ": " << ossl::errorText();
            return std::vector<uint8_t>();
        }
        result.insert(result.end(), block.begin(), block.end());
    }
    // Cuts the surplus of the last block, such as 60 bytes down to 50. A length of 0 gives an
    // empty result without an error line.
    result.resize(length);
    return result;
}

} // namespace zarvo
