/*
 * Protects a payload chain or raw data while writing it, and opens such a body while reading it.
 * For sending, the length is set when data or payloads are given; encode then writes head and
 * code, gets the bytes from plaintext and passes them to writeProtected. On receipt the
 * constructor decides from the context and nesting depth whether to decrypt. decodeProtected then
 * fills received_, data_ and payloads_ in that order, each step reading the result of the one
 * before. A payload that still holds received bytes is written out from them, without encrypting
 * again.
 */
#include "comm/packet/payloadcrypto.h"

#include "base/log.h"
#include "base/logstack.h"
#include "comm/packet/decode_log_scope.h"
#include "comm/packet/packet_buffer_pool.h"
#include "comm/packet/payload_decoder.h"

#include <algorithm>
#include <cstring>

ZARVO_LOG_MODULE(PROTOCOL);

namespace zarvo {

namespace {

constexpr size_t maxWireLength = 0xFFFF;
// Room kept for the largest integrity tag when data is sized.
constexpr size_t largestTag = 16;
// Bytes left at the end of a CRYPT_W_NULL_DATA payload. plaintext takes them off the target and
// writeProtected skips them, so both must use the same number.
constexpr size_t nullDataTagSpace = 2;
constexpr size_t dumpLimit = 128;

// Looks at the two low bits alone: 0x5 passes, 0x6 does not. When sending, a match selects the
// private key instead of the public one; on receipt it selects the remote public key instead of
// the private one.
bool signsWithPrivateKey(CryptoContext::code_t code) { return (code & 0x3) == 0x1; }

} // namespace

PayloadCrypto::PayloadCrypto(CryptoContext::code_t code,
                             const boost::shared_ptr<CryptoContext>& context,
                             const std::shared_ptr<Buffer>& data)
    : Payload(CRYPTO, 0, fixedLength, CryptoContext::valid(code) ? ENCODABLE : CREATED),
      code_(code), context_(context), rawOut_(data)
{
    // Without data the length stays fixedLength until insertPayload recomputes it.
    if (rawOut_)
        sizeForData(rawOut_->size());
}

PayloadCrypto::PayloadCrypto(const IBuffer& body, uint8_t flags,
                             const boost::shared_ptr<CryptoContext>& context,
                             unsigned nestingDepth, const std::shared_ptr<const void>& storage)
    : code_(0)
{
    // hasPayloads needs the head's flags before the decoder sets the head.
    flags_ = flags;
    if (!body.read(code_)) {
        ZLOG_DECODE_TRACE << "Decryption failed";
        ZLOG_DECODE_AT(LogMask::user1) << "Decryption failed";
        return;
    }
    const size_t rest = body.free();
    // Without a context the whole rest is kept in received_, so that encode can write it out
    // again.
    if (!context) {
        ZLOG_DECODE_AT(LogMask::log) << "CryptoContext is not present";
        if (rest > 0)
            received_ = SharedBytes::viewOrCopy(storage, body.getPos(), rest);
        state_ = DECODE_ENCRYPTED;
    } else if (context->forwarder_) {
        // A forwarder context keeps no bytes here, but it is stored because isValid accepts an
        // undecrypted payload only with such a context.
        ZLOG_DECODE_TRACE << "Forwarder context";
        context_ = context;
        state_ = DECODE_ENCRYPTED;
    } else if (nestingDepth >= maxNestingDepth) {
        // state_ is not set on this path, so the payload does not count as decoded. Depths 0 to 3
        // are decrypted; depth 4 is refused.
        ZLOG_DECODE_AT(LogMask::user1) << "CRYPTO payload nested deeper than " << maxNestingDepth
                                       << " levels, not decrypted";
    } else {
        decodeProtected(body, context, nestingDepth, storage);
    }
    // decodeProtected and viewOrCopy work from the current position without using up the body, so
    // the rest is skipped here for all paths that got past the code.
    body.skip(body.free());
}

void PayloadCrypto::decodeProtected(const IBuffer& body,
                                    const boost::shared_ptr<CryptoContext>& context,
                                    unsigned nestingDepth,
                                    const std::shared_ptr<const void>& storage)
{
    const size_t rest = body.free();
    const size_t tagLength = CryptoContext::verificationLength(code_);
    // The tag follows the protected bytes and stays out of received_. With 50 bytes left and a
    // 16-byte tag the window is 34; a rest shorter than the tag gives 0 instead of wrapping round.
    const size_t windowLength = rest >= tagLength ? rest - tagLength : 0;
    received_ = SharedBytes::viewOrCopy(storage, body.getPos(), windowLength);
    if (!decrypt(context))
        return;
    // The depth grows by one with each level, which is what lets maxNestingDepth end the
    // recursion. Passing on the owner of data_ lets nested payloads share the plaintext's storage.
    if (hasPayloads())
        readDecryptedPayloads(IBuffer(data_.data(), data_.size()), context_, payloads_,
                              nestingDepth + 1, data_.owner());
    state_ = DECODED;
}

void PayloadCrypto::sizeForData(size_t n)
{
    // Data that cannot be sealed is no fatal error: the state drops to CREATED, and isEncodable
    // then reports false.
    if (!canSealData()) {
        state_ = CREATED;
        return;
    }
    const size_t protectedLength = CryptoContext::requiredLength(code_, n);
    // n is also tested by itself, because a protected length of 0, which lengthEncrypted treats as
    // an unsupported code, would pass the sum check for any n.
    if (n <= maxWireLength && protectedLength + fixedLength + largestTag <= maxWireLength) {
        setLength(fixedLength + protectedLength);
        return;
    }
    ZLOG_FATAL << "Data buffer size too large: " << n
               << ", max is 64KiB minus headers, padding and integrity";
    logStackAndExit(__FILE__, __LINE__);
}

bool PayloadCrypto::canSealData() const
{
    // The null data code needs no key, so it passes without shared-key crypto in the context.
    return context_ && context_->dataCode_ == code_ &&
           (code_ == CryptoContext::CRYPT_W_NULL_DATA || context_->sharedKeyCrypto());
}

bool PayloadCrypto::isNullCode() const
{
    return code_ == CryptoContext::SIGN_W_NULL || code_ == CryptoContext::CRYPT_W_NULL ||
           code_ == CryptoContext::CRYPT_W_NULL_DATA;
}

bool PayloadCrypto::hasDataPhaseCode() const { return (code_ & CryptoContext::dataPhaseBit) != 0; }

bool PayloadCrypto::hasPayloads() const
{
    // Raw data is assumed only for a data-phase code without the flag; all other codes imply a
    // payload chain.
    return (flags_ & typeDefinedFlag) != 0 || !hasDataPhaseCode();
}

bool PayloadCrypto::insertPayload(std::shared_ptr<Payload> payload)
{
    if (!payload || payload->type() == VERIFY)
        return false;
    payloads_.push_back(std::move(payload));
    // The length is worked out anew for the whole chain, since the protected length depends on the
    // total and not on a sum of parts. The flag set next makes hasPayloads true under a data-phase
    // code too.
    setLength(fixedLength + lengthEncrypted(0));
    flags_ |= typeDefinedFlag;
    return true;
}

size_t PayloadCrypto::lengthEncrypted(size_t n) const
{
    const size_t plainLength = n != 0 ? n : payloads_.length();
    const size_t length = CryptoContext::requiredLength(code_, plainLength);
    if (length == 0) {
        ZLOG_ERROR << "Algorithm NOT IMPLEMENTED code: " << code_ << " len: " << plainLength;
    }
    return length;
}

bool PayloadCrypto::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (!encodeHeader(out) || !out.write(code_))
        return rollBack(out, start);
    if (received_) {
        if (!writeReceived(out))
            return rollBack(out, start);
        // Once written out, a received payload is one being sent on.
        const_cast<PayloadCrypto*>(this)->setState(ENCODABLE);
        return true;
    }
    // Data is read where it lies; only a payload chain is encoded first.
    std::vector<uint8_t> chain;
    // plain points into rawOut_ or into chain, so chain has to live until writeProtected is done.
    gsl::span<const uint8_t> plain;
    size_t target = 0;
    if (!plaintext(chain, plain, target) || !writeProtected(out, plain, target))
        return rollBack(out, start);
    return true;
}

bool PayloadCrypto::writeReceived(OBuffer& out) const
{
    if (!out.write(received_.data(), received_.size()))
        return false;
    // The head announces length() bytes, but received_ may lack the tag. If the head counts 16
    // bytes more than the code and received_ fill, those 16 are skipped to keep the announced
    // size.
    const size_t held = fixedLength + received_.size();
    return length() <= held || out.skip(length() - held);
}

bool PayloadCrypto::plaintext(std::vector<uint8_t>& chain, gsl::span<const uint8_t>& plain, size_t& target) const
{
    if (rawOut_) {
        if (!context_ || code_ != context_->dataCode_)
            return false;
        plain = gsl::span<const uint8_t>(rawOut_->start(), rawOut_->size());
    } else {
        chain.resize(payloads_.length());
        OBuffer scratch(chain.data(), chain.size());
        if (!payloads_.encode(scratch))
            return false;
        // The span covers the bytes actually encoded, not the full size reserved for the chain.
        plain = gsl::span<const uint8_t>(chain.data(), scratch.used());
    }
    // For CRYPT_W_NULL_DATA the required length includes the tag space: 40 becomes 38 here, and
    // writeProtected skips the other 2. A target of 0 means that nothing can be written and counts
    // as failure.
    target = lengthEncrypted(plain.size());
    if (code_ == CryptoContext::CRYPT_W_NULL_DATA)
        target = target >= nullDataTagSpace ? target - nullDataTagSpace : 0;
    return target != 0;
}

bool PayloadCrypto::writeProtected(OBuffer& out, gsl::span<const uint8_t> plain, size_t target) const
{
    if (isNullCode()) {
        // The room is checked up front because memset below writes through the raw position, past
        // the buffer's own checks.
        if (target < plain.size() || out.free() < target)
            return false;
        // The fill bytes each hold their count, which the receiver strips.
        const size_t fill = target - plain.size();
        out.write(plain);
        // With 30 plaintext bytes and a target of 32, two bytes of value 2 follow. The receiver
        // takes the count from the last byte, so it has to fit in one byte.
        std::memset(out.getPos(), static_cast<int>(static_cast<uint8_t>(fill)), fill);
        out.iSkip(fill);
        return code_ != CryptoContext::CRYPT_W_NULL_DATA || out.skip(nullDataTagSpace);
    }
    const bool usesContext = code_ == CryptoContext::SIGN_W_PRIVATE_PKCS1 ||
                             code_ == CryptoContext::CRYPT_W_PUBLIC_PKCS1 ||
                             code_ == CryptoContext::CRYPT_W_PUBLIC_OAEP ||
                             code_ == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
    // A code that is neither null nor one of these four has no encryption here, so encode fails
    // and rolls back.
    if (!usesContext)
        return false;
    if (!context_) {
        ZLOG_TRACE << "CryptoContext is missing";
        return false;
    }
    if (out.free() < target)
        return false;
    int32_t result = -1;
    if (code_ == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
        result = context_->encryptWithSharedKey(code_, plain.data(), plain.size(), out.getPos(), target);
    } else if (signsWithPrivateKey(code_)) {
        result = context_->encryptWithPrivateKey(code_, plain.data(), plain.size(), out.getPos(),
                                                 target);
    } else {
        result = context_->encryptWithPublicKey(code_, plain.data(), plain.size(), out.getPos(),
                                                target);
    }
    if (result < 0) {
        ZLOG_TRACE << "Encryption failed";
        return false;
    }
    // The context wrote through the raw position, so out has not moved yet. It moves by target,
    // whatever non-negative value result has.
    return out.skip(target);
}

bool PayloadCrypto::decrypt(const boost::shared_ptr<CryptoContext>& context)
{
    // Stored before the code is examined, because decryptRsa and decryptShared use the member; it
    // stays set if decryption fails. This method changes neither state_ nor payloads_, which is
    // left to decodeProtected.
    context_ = context;
    const IBuffer window(received_.data(), received_.size());
    bool decrypted = false;
    // Null codes come before the context check because they can be read without one.
    if (isNullCode()) {
        decrypted = decryptNull(window);
    } else if (!context_) {
        ZLOG_DECODE_TRACE << "CryptoContext is missing";
    } else if (code_ == CryptoContext::SIGN_W_PRIVATE_PKCS1 ||
               code_ == CryptoContext::CRYPT_W_PUBLIC_PKCS1 ||
               code_ == CryptoContext::CRYPT_W_PUBLIC_OAEP) {
        decrypted = decryptRsa(window);
    } else if (code_ == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
        decrypted = decryptShared(window);
    }
    if (!decrypted) {
        ZLOG_DECODE_TRACE << "Decryption failed";
    }
    return decrypted;
}

bool PayloadCrypto::decryptNull(const IBuffer& window)
{
    ZLOG_TRACE << "Decrypting payload as CRYPT_W_NULL_DATA";
    const size_t size = window.size();
    // An empty window has no last byte to hold the fill count, and size - 1 would wrap round.
    if (size == 0)
        return false;
    const size_t fill = window.start()[size - 1];
    // A count above the size would make the subtraction below wrap. Of 16 bytes ending in 4, 12
    // are plaintext; a count equal to the size gives an empty plaintext.
    if (fill > size)
        return false;
    // Read in place: the plaintext is the protected bytes without their fill.
    data_ = received_.view(window.start(), size - fill);
    // The owner of these bytes is not a vector made here, so getData has to copy. A vector cached
    // from an earlier decryption is dropped as well.
    dataOwnsVector_ = false;
    dataVector_.reset();
    return true;
}

bool PayloadCrypto::decryptRsa(const IBuffer& window)
{
    ZLOG_TRACE << "Context:\n" << *context_;
    const size_t size = window.size();
    auto plain = std::make_shared<std::vector<uint8_t>>(size);
    const int32_t result =
        signsWithPrivateKey(code_)
            ? context_->decryptWithRemotePublicKey(code_, window.start(), size, plain->data(), size)
            : context_->decryptWithPrivateKey(code_, window.start(), size, plain->data(), size);
    // At least one byte must come out, whereas decryptShared accepts a plaintext of 0 bytes.
    if (result < 1 || static_cast<size_t>(result) > size)
        return false;
    plain->resize(static_cast<size_t>(result));
    keepDecrypted(std::move(plain));
    return true;
}

bool PayloadCrypto::decryptShared(const IBuffer& window)
{
    ZLOG_AT(LogMask::verb1) << "Context:\n"
                            << code_ << "\nTo be decrypted:\n"
                            << BufPH(window.start(), window.size(), 0);
    // Data for sending marks an outgoing payload, and decrypting one ends the process.
    if (rawOut_) {
        ZLOG_FATAL << "rawOut_ != 0";
        logStackAndExit(__FILE__, __LINE__);
    }
    // Into a pooled buffer that the plaintext is then read from in place.
    std::shared_ptr<OBufferOwner> plain = PacketBufferPool::take(window.size());
    const int32_t opened =
        context_->decryptWithSharedKey(code_, window.start(), window.size(), plain->start(), plain->size());
    if (opened < 0) {
        ZLOG_DECODE_ERROR << "decryption using shared key failed";
        return false;
    }
    // Taken before the move below: arguments have no fixed order of evaluation, and plain is null
    // once it has been moved from.
    const uint8_t* bytes = plain->start();
    data_ = SharedBytes(std::move(plain), bytes, static_cast<size_t>(opened));
    dataOwnsVector_ = false;
    dataVector_.reset();
    return true;
}

void PayloadCrypto::keepDecrypted(DataPtr plain)
{
    // Pointer and size are read before the move empties plain; moving the shared pointer leaves
    // the vector's bytes in place.
    const uint8_t* bytes = plain->data();
    const size_t size = plain->size();
    // Moved, not shared: a second holder would cost two atomic count
    // changes per packet; getData finds the vector again in data_.
    data_ = SharedBytes(std::move(plain), bytes, size);
    dataOwnsVector_ = true;
    dataVector_.reset();
}

bool PayloadCrypto::readDecryptedPayloads(const IBuffer& in,
                                          const boost::shared_ptr<CryptoContext>& context,
                                          Payloads& out, unsigned nestingDepth,
                                          const std::shared_ptr<const void>& storage)
{
    ZLOG_AT(LogMask::log) << "readDecryptedPayloads";
    // Ends only when the input is used up, so each create call must consume at least one byte.
    while (in.free() > 0)
        out.push_back(PayloadDecoder::create(in, context, nestingDepth, storage));
    return true;
}

bool PayloadCrypto::getCode(CryptoContext::code_t& code) const
{
    code = code_;
    return true;
}

std::shared_ptr<Payload> PayloadCrypto::getPayload(type_t type, int index, int& count) const
{
    std::shared_ptr<Payload> container;
    return payloads_.getPayload(type, index, container, &count);
}

size_t PayloadCrypto::getNumPayloads() const { return payloads_.size(); }

bool PayloadCrypto::isEncodable() const
{
    return state_ == ENCODABLE && payloads_.isEncodable();
}

bool PayloadCrypto::isValid() const
{
    // DECODE_ENCRYPTED is valid only under a forwarder context; a payload left encrypted for lack
    // of a context is not.
    const bool forwarded = state_ == DECODE_ENCRYPTED && context_ && context_->forwarder_;
    if ((state_ == DECODED || forwarded) && payloads_.isValid())
        return true;
    ZLOG_TRACE << "PayloadCrypto bad state: " << state_;
    return false;
}

PayloadCrypto::DataPtr PayloadCrypto::getData() const
{
    // Returns the cached vector, or null when there is no plaintext to build one from.
    if (dataVector_ || !data_)
        return dataVector_;
    // The owner in data_ is the very vector that keepDecrypted moved in, so the casts only give it
    // back its type. They hold only while dataOwnsVector_ is set together with such an owner.
    if (dataOwnsVector_)
        dataVector_ = std::static_pointer_cast<std::vector<uint8_t>>(
            std::const_pointer_cast<void>(data_.owner()));
    else
        dataVector_ =
            std::make_shared<std::vector<uint8_t>>(data_.data(), data_.data() + data_.size());
    return dataVector_;
}

std::ostream& PayloadCrypto::print(std::ostream& os) const
{
    printHeader(os, "CRYPTO");
    os << "Method       : " << CryptoContext::codeName(code_)
       << " (context:" << static_cast<const void*>(context_.get()) << ")\n";
    if (!payloads_.empty()) {
        os << "Payloads(emb): -->\n" << payloads_ << "Payloads(emb): <--\n";
    } else if (rawOut_ || data_ || received_) {
        printData(os);
    } else {
        os << " none <--\n";
    }
    return os;
}

void PayloadCrypto::printData(std::ostream& os) const
{
    os << "Data(emb): -->";
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    // The first source present wins: data for sending, then the plaintext, then the bytes still
    // encrypted.
    if (rawOut_) {
        bytes = rawOut_->start();
        size = rawOut_->size();
    } else if (data_) {
        bytes = data_.data();
        size = data_.size();
    } else {
        bytes = received_.data();
        size = received_.size();
        // Undecrypted bytes have not been read: none of them is used.
        os << " [tmp:" << size << "/0] ";
        // The tag is left out of the printed size: 50 received bytes under the AES code show as
        // 34, and 10 show as 0.
        const size_t tagShown = code_ == CryptoContext::CRYPT_W_NULL_DATA ? nullDataTagSpace
                                : code_ == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256 ? largestTag
                                                                                        : 0;
        size = size > tagShown ? size - tagShown : 0;
    }
    os << " (" << size << " bytes)";
    // user4 dumps all bytes, while user3 alone stops at dumpLimit: of 1500 bytes it shows 128.
    const bool dumpAll = Log::enabled(Log::CRYPTO, LogMask::user4);
    if (dumpAll || Log::enabled(Log::CRYPTO, LogMask::user3))
        os << "\n" << BufPH(bytes, dumpAll ? size : std::min(size, dumpLimit), 0) << "Data(emb)";
    os << " <--\n";
}

} // namespace zarvo
