// The CRYPTO payload: a body protected with one crypto code that holds either
// a chain of nested payloads or raw data. It encrypts while it is encoded and
// decrypts while it is decoded.
#pragma once

#include "comm/packet/payload.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"
#include "util/shared_bytes.h"

#include <boost/shared_ptr.hpp>
#include <gsl/span>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace zarvo {

class PayloadCrypto : public Payload
{
public:
    typedef std::shared_ptr<std::vector<uint8_t>> DataPtr;

    // Real traffic nests one CRYPTO payload; anything deeper than this is
    // refused before it is decrypted.
    static constexpr unsigned maxNestingDepth = 4;

    // For sending. With data, the payload is encodable only under the
    // context's data-phase code; data beyond the 64 KiB bound ends the process.
    PayloadCrypto(CryptoContext::code_t code, const boost::shared_ptr<CryptoContext>& context,
                  const std::shared_ptr<Buffer>& data = {});
    // From a received body; nestingDepth counts the CRYPTO payloads around it.
    // With the storage that holds the body's bytes, the payload reads them in
    // place and shares that storage; without it, it copies them.
    PayloadCrypto(const IBuffer& body, uint8_t flags,
                  const boost::shared_ptr<CryptoContext>& context, unsigned nestingDepth = 0,
                  const std::shared_ptr<const void>& storage = {});

    bool insertPayload(std::shared_ptr<Payload> payload) override;
    // Protected length for n plaintext bytes, or for the nested payloads when n is 0.
    size_t lengthEncrypted(size_t n) const;
    bool encode(OBuffer& out) const override;
    bool decrypt(const boost::shared_ptr<CryptoContext>& context) override;
    bool getCode(CryptoContext::code_t& code) const override;
    std::shared_ptr<Payload> getPayload(type_t type, int index, int& count) const override;
    size_t getNumPayloads() const override;
    bool isEncodable() const override;
    bool isValid() const override;
    std::ostream& print(std::ostream& os) const override;
    // The plaintext after a successful decryption, else empty; a non-null
    // empty vector is a plaintext of 0 bytes. Data read in place (null codes)
    // is copied into the vector at the first call.
    virtual DataPtr getData() const;
    // The same plaintext without a copy; false when there is none. Holding the
    // result keeps its bytes valid.
    const SharedBytes& getSharedData() const { return data_; }

    // Whether the plaintext is a payload chain rather than raw data.
    bool hasPayloads() const;

    // Lets go of the data given for sending, which may be a view of the
    // sender's bytes: once the packet is encoded and logged, before the
    // sender reuses them. The payload then prints without its data.
    void releaseData() { rawOut_.reset(); }

    // Decodes the chain in a decrypted plaintext; nestingDepth counts the
    // CRYPTO payloads around it, storage holds the plaintext's bytes (empty:
    // payloads copy what they keep). Always true.
    static bool readDecryptedPayloads(const IBuffer& in,
                                      const boost::shared_ptr<CryptoContext>& context,
                                      Payloads& out, unsigned nestingDepth = 1,
                                      const std::shared_ptr<const void>& storage = {});

private:
    static constexpr size_t codeLength = 2;
    static constexpr size_t fixedLength = headLength + codeLength;

    bool isNullCode() const;
    bool hasDataPhaseCode() const;
    // The context is there, has the payload's code as its data-phase code,
    // and can protect data with it.
    bool canSealData() const;
    void sizeForData(size_t n);
    void decodeProtected(const IBuffer& body, const boost::shared_ptr<CryptoContext>& context,
                         unsigned nestingDepth, const std::shared_ptr<const void>& storage);
    // The plaintext (the data in place, or the payload chain encoded into
    // chain), and the length of its protected form without the tag space.
    bool plaintext(std::vector<uint8_t>& chain, gsl::span<const uint8_t>& plain, size_t& target) const;
    bool writeProtected(OBuffer& out, gsl::span<const uint8_t> plain, size_t target) const;
    bool writeReceived(OBuffer& out) const;
    bool decryptNull(const IBuffer& window);
    bool decryptRsa(const IBuffer& window);
    bool decryptShared(const IBuffer& window);
    void keepDecrypted(DataPtr plain);
    void printData(std::ostream& os) const;

    CryptoContext::code_t code_;
    boost::shared_ptr<CryptoContext> context_;
    Payloads payloads_;
    // The protected bytes of a received payload; false on payloads for sending.
    SharedBytes received_;
    std::shared_ptr<Buffer> rawOut_;
    // The plaintext after decryption: a view into received_ for null codes,
    // the whole of a vector of its own for the others.
    SharedBytes data_;
    bool dataOwnsVector_ = false;
    // What getData handed out, made at its first call.
    mutable DataPtr dataVector_;
};

} // namespace zarvo
