/*
 * Holds one party's certificates, algorithm codes and shared key, and does the RSA work of the
 * handshake and the symmetric work of the data phase. Each RSA method checks its certificate,
 * buffers, code and key size, then lets encryptChunks or decryptBlocks cut the input and call a
 * lambda per block. For data, setDataMode chooses the code and initSharedKey or
 * initUzarvoSharedKey installs the cipher. Until a cipher is installed, the AES calls return an
 * empty pointer or -1. Null-data packets need no key, just a byte sum at their end.
 */
#include "crypto/cryptocontext.h"

#include "base/log.h"
#include "crypto/openssl_adapter.h"
#include "crypto/prf.h"
#include "crypto/shared_key_crypto_aes.h"
#include "util/buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

ZARVO_LOG_MODULE(CRYPTO);

namespace zarvo {

namespace {

// RSA-1024: the only key size of the handshake.
const size_t rsaBlockSize = 128;
// PKCS#1 v1.5 leaves 117 bytes of a block; the protocol uses 116.
const size_t pkcs1ChunkSize = 116;
// OAEP with SHA-1 leaves 128 - 2 * 20 - 2 bytes of a block.
const size_t oaepChunkSize = 86;
const size_t nullDataTagSize = 2;

// Sets up the crypto library before main. Since OpenSSL 1.1 the library
// locks and cleans up by itself; what is left is loading its error strings
// and algorithm tables.
class InitHook
{
public:
    InitHook()
    {
        ZLOG_INFO << "Calling OpenSSL_add_all_algorithms()";
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
    }
};
// Constructing this object is its whole effect; nothing refers to it afterwards.
InitHook initHook;

// One row of the code table. A code without a row is invalid, has the name "UNKNOWN" and a
// verification length of 0, so a new code needs its row here.
struct CodeInfo
{
    CryptoContext::code_t code;
    const char* name;
    size_t verificationLength;
};

// The data-phase codes come first: every received data packet looks one up.
const CodeInfo codeTable[] = {
    {CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, "CRYPT_W_AES_CBC_HMAC_SHA256",
     SharedKeyCryptoAES::tagSize},
    {CryptoContext::CRYPT_W_NULL_DATA, "CRYPT_W_NULL_DATA", nullDataTagSize},
    {CryptoContext::CRYPT_W_BF_HMAC_SHA1, "CRYPT_W_BF_HMAC_SHA1", 12},
    {CryptoContext::SIGN_W_NULL, "SIGN_W_NULL", 0},
    {CryptoContext::CRYPT_W_NULL, "CRYPT_W_NULL", 0},
    {CryptoContext::HASH_SUM, "HASH_SUM", 0},
    {CryptoContext::SIGN_W_PRIVATE_PKCS1, "SIGN_W_PRIVATE_PKCS1", 0},
    {CryptoContext::CRYPT_W_PUBLIC_PKCS1, "CRYPT_W_PUBLIC_PKCS1", 0},
    {CryptoContext::CRYPT_W_PUBLIC_OAEP, "CRYPT_W_PUBLIC_OAEP", 0},
    {CryptoContext::HASH_SHA1, "HASH_SHA1", 0},
    {CryptoContext::HASH_HMAC_SHA1, "HASH_HMAC_SHA1", 0},
};

const CodeInfo* findCode(CryptoContext::code_t code)
{
    for (const CodeInfo& info : codeTable) {
        if (info.code == code)
            return &info;
    }
    return nullptr;
}

// Rounds up to whole chunks, each of which becomes one 128-byte block. With a chunk size of 116,
// 116 bytes give 231 / 116 = 1 block or 128 bytes, and 117 bytes give 232 / 116 = 2 blocks or 256
// bytes.
size_t blocksFor(size_t n, size_t chunkSize)
{
    return (n + chunkSize - 1) / chunkSize * rsaBlockSize;
}

// Adds the bytes modulo 65536. 258 bytes of 0xFF add up to 65790 and give 254. The order of the
// bytes makes no difference to the sum.
uint16_t byteSum(const uint8_t* bytes, size_t length)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint16_t>(sum + bytes[i]);
    return sum;
}

bool isNullCode(CryptoContext::code_t code)
{
    return code == CryptoContext::SIGN_W_NULL || code == CryptoContext::CRYPT_W_NULL ||
           code == CryptoContext::CRYPT_W_NULL_DATA;
}

// Encrypts the input chunk by chunk into consecutive 128-byte blocks; the
// output must be exactly as long as the blocks.
template <typename EncryptBlock>
int32_t encryptChunks(const char* operation, size_t chunkSize, const uint8_t* in, size_t inLen,
                      uint8_t* out, size_t outLen, EncryptBlock encryptBlock)
{
    // consumed counts input bytes and written counts output bytes; both move only after a block
    // succeeded. On failure the blocks finished so far remain in the output.
    size_t consumed = 0;
    size_t written = 0;
    for (unsigned chunk = 1; consumed < inLen; ++chunk) {
        if (chunk > 1) {
            ZLOG_WARN << "Multibuffer " << operation << ": " << chunk;
        }
        if (written + rsaBlockSize > outLen) {
            ZLOG_ERROR << "Result buffer is too small in " << operation << ": "
                       << written + rsaBlockSize << ">" << outLen;
            return -1;
        }
        // The last chunk may be shorter: 200 bytes in chunks of 116 are taken as 116 and then 84.
        size_t length = std::min(chunkSize, inLen - consumed);
        // A raw RSA result is as long as the key, so any other length, including a negative error
        // value, is a failure.
        if (encryptBlock(in + consumed, length, out + written) != static_cast<int>(rsaBlockSize)) {
            ZLOG_ERROR << ossl::errorText();
            return -1;
        }
        consumed += length;
        written += rsaBlockSize;
    }
    // Refuses an output buffer that is too long as well. 116 bytes into a 256-byte buffer fill one
    // block, and 128 is not 256, so the call fails although verifyParams let it through. Callers
    // size the buffer with requiredLength.
    if (written != outLen || consumed != inLen) {
        ZLOG_ERROR << "Bad sizes: " << consumed << " " << inLen << " " << written << " " << outLen;
        return -1;
    }
    return static_cast<int32_t>(outLen);
}

// Decrypts whole 128-byte blocks. Each block goes to scratch space first,
// so the library never writes past the caller's buffer.
template <typename DecryptBlock>
int32_t decryptBlocks(const char* operation, const uint8_t* in, size_t inLen, uint8_t* out,
                      size_t outLen, DecryptBlock decryptBlock)
{
    uint8_t scratch[rsaBlockSize];
    size_t total = 0;
    int32_t result = 0;
    unsigned block = 1;
    for (size_t offset = 0; offset < inLen; offset += rsaBlockSize, ++block) {
        if (block > 1) {
            ZLOG_WARN << "Multibuffer " << operation << ": " << block;
        }
        int length = decryptBlock(in + offset, rsaBlockSize, scratch);
        // Leaves the loop instead of returning, so that the scratch space is still wiped below.
        if (length < 0) {
            ZLOG_ERROR << ossl::errorText();
            result = -1;
            break;
        }
        // Compares the real plaintext length, not the block size, so a 116-byte result fits a
        // 116-byte buffer although the block has 128.
        if (total + static_cast<size_t>(length) > outLen) {
            ZLOG_ERROR << "Result buffer is too small in " << operation << ": " << total + length
                       << ">" << outLen;
            result = -1;
            break;
        }
        std::memcpy(out + total, scratch, static_cast<size_t>(length));
        total += static_cast<size_t>(length);
    }
    // The scratch space held plaintext. OPENSSL_cleanse is used because a compiler may drop a
    // plain memset on memory that is not read again.
    OPENSSL_cleanse(scratch, sizeof(scratch));
    return result < 0 ? result : static_cast<int32_t>(total);
}

bool hasRsaBlockKey(EVP_PKEY* key, const char* name)
{
    int size = ossl::rsaSize(key);
    if (size == static_cast<int>(rsaBlockSize))
        return true;
    ZLOG_ERROR << "RSA_size(" << name << ") is " << size << ", it must be " << rsaBlockSize;
    return false;
}

// The certificate's private key when it is RSA-1024; null after an error line.
EVP_PKEY* blockPrivateKey(const Certificate& certificate)
{
    // Borrowed from the certificate, which has to stay alive while the key is in use.
    EVP_PKEY* key = certificate.getPrivateKey();
    if (!key) {
        ZLOG_ERROR << "Private key was not set in context";
        return nullptr;
    }
    return hasRsaBlockKey(key, "key") ? key : nullptr;
}

// The certificate's public key when it is RSA-1024; none after an error line.
RsaKeyPtr blockPublicKey(const Certificate& certificate)
{
    RsaKeyPtr key = certificate.publicKey();
    if (!key) {
        ZLOG_ERROR << "Can't get public key from remote certificate";
        return RsaKeyPtr();
    }
    // The move is spelled out because a conditional expression would otherwise copy the named
    // variable.
    return hasRsaBlockKey(key.get(), "publicKey") ? std::move(key) : RsaKeyPtr();
}

// Any code other than OAEP gives PKCS#1 here, so the callers check isPublicEncryptionCode first.
ossl::RsaPadding publicPadding(CryptoContext::code_t code)
{
    return code == CryptoContext::CRYPT_W_PUBLIC_OAEP ? ossl::RsaPadding::oaep
                                                      : ossl::RsaPadding::pkcs1;
}

bool isPublicEncryptionCode(CryptoContext::code_t code)
{
    return code == CryptoContext::CRYPT_W_PUBLIC_PKCS1 || code == CryptoContext::CRYPT_W_PUBLIC_OAEP;
}

// The four RSA methods share this signature, which lets roundTripsTestBlock take either encrypt
// and decrypt pair.
typedef int32_t (CryptoContext::*BlockOperation)(CryptoContext::code_t, const uint8_t*, size_t,
                                                  uint8_t*, size_t);

// Encrypts the test block 0x00..0x73 with one operation and decrypts it with
// its counterpart into a result buffer of the block's size; true when the
// block comes back unchanged.
bool roundTripsTestBlock(CryptoContext& context, CryptoContext::code_t code,
                         BlockOperation encrypt, BlockOperation decrypt)
{
    uint8_t block[pkcs1ChunkSize];
    for (size_t i = 0; i < sizeof(block); ++i)
        block[i] = static_cast<uint8_t>(i);
    // Exactly one block, as encryptChunks demands for 116 bytes of input.
    uint8_t output[rsaBlockSize] = {};
    uint8_t result[pkcs1ChunkSize] = {};
    ZLOG_TRACE << "Testing Certificate, " << CryptoContext::codeName(code);
    int32_t encrypted = (context.*encrypt)(code, block, sizeof(block), output, sizeof(output));
    // Also keeps a -1 from being cast to a huge size_t length in the decrypt call.
    if (encrypted <= 0)
        return false;
    ZLOG_TRACE << "Testing Certificate, decrypting";
    return (context.*decrypt)(code, output, static_cast<size_t>(encrypted), result,
                              sizeof(result)) == static_cast<int32_t>(sizeof(block)) &&
           std::memcmp(result, block, sizeof(block)) == 0;
}

} // namespace

boost::shared_ptr<CryptoContext> CryptoContext::create()
{
    return boost::shared_ptr<CryptoContext>(new CryptoContext);
}

// Changes only the data code. The handshake codes keep the RSA and HMAC defaults of the
// constructor until setHandshakeMode(true) is called.
boost::shared_ptr<CryptoContext> CryptoContext::createNullCrypto()
{
    boost::shared_ptr<CryptoContext> context = create();
    context->setDataMode(CRYPT_W_NULL_DATA);
    return context;
}

// Starts with RSA signing and encryption, HMAC-SHA1 and the Blowfish data code. initSharedKey
// refuses that data code, so setDataMode has to choose another before it is called.
CryptoContext::CryptoContext()
    : tracker_("zarvo::CryptoContext"), signSPAttach_(SIGN_W_PRIVATE_PKCS1),
      signSPConnect_(SIGN_W_PRIVATE_PKCS1), cryptSPConnect_(CRYPT_W_PUBLIC_PKCS1),
      hashCode_(HASH_HMAC_SHA1), dataCode_(CRYPT_W_BF_HMAC_SHA1), forwarder_(false),
      initiator_(false), secretKey_(Prf::HMAC_SHA1)
{
    ZLOG_TRACE << "CONSTRUCT CRYPTOCONTEXT[" << this << "] code=0x" << std::hex << dataCode_;
}

CryptoContext::~CryptoContext() = default;

// Switches the four handshake codes together, so signing, encryption and hashing are either all
// null or all real. The data code is left alone.
void CryptoContext::setHandshakeMode(bool nullCrypto)
{
    signSPAttach_ = nullCrypto ? SIGN_W_NULL : SIGN_W_PRIVATE_PKCS1;
    signSPConnect_ = nullCrypto ? SIGN_W_NULL : SIGN_W_PRIVATE_PKCS1;
    cryptSPConnect_ = nullCrypto ? CRYPT_W_NULL : CRYPT_W_PUBLIC_PKCS1;
    hashCode_ = nullCrypto ? HASH_SUM : HASH_HMAC_SHA1;
}

// Accepts only the three data-phase codes and keeps the old one when it refuses. It installs no
// key: initSharedKey reads dataCode_, so the mode has to be set before that call.
bool CryptoContext::setDataMode(code_t code)
{
    if (code != CRYPT_W_NULL_DATA && code != CRYPT_W_BF_HMAC_SHA1 &&
        code != CRYPT_W_AES_CBC_HMAC_SHA256) {
        ZLOG_ERROR << "Data crypto code '" << code << "(0x" << std::hex << code << std::dec
                   << ") not supported";
        return false;
    }
    ZLOG_TRACE << "setDataMode [" << this << "] code=0x" << std::hex << code;
    dataCode_ = code;
    return true;
}

bool CryptoContext::valid(code_t code)
{
    return findCode(code) != nullptr;
}

const char* CryptoContext::codeName(code_t code)
{
    const CodeInfo* info = findCode(code);
    return info ? info->name : "UNKNOWN";
}

// Output bytes needed for n input bytes, or 0 for codes that don't encrypt or sign, such as the
// hashes. verifyParams reads the 0 as unsupported.
size_t CryptoContext::requiredLength(code_t code, size_t n)
{
    switch (code) {
    case SIGN_W_NULL:
        // The next multiple of 128 above n, so at least one byte is added: 127 gives 128 and 128
        // gives 256.
        return (n + 128) & ~size_t(127);
    case CRYPT_W_NULL:
        // The next even number above n: 5 gives 6 and 6 gives 8.
        return (n + 2) & ~size_t(1);
    case CRYPT_W_NULL_DATA:
        // The next even number above n plus the two tag bytes: 5 gives 8 and 6 gives 10.
        return (n + 4) & ~size_t(1);
    case SIGN_W_PRIVATE_PKCS1:
    case CRYPT_W_PUBLIC_PKCS1:
        return blocksFor(n, pkcs1ChunkSize);
    case CRYPT_W_PUBLIC_OAEP:
        // Smaller chunks may need more blocks: 100 bytes take 256 bytes here but 128 with PKCS#1.
        return blocksFor(n, oaepChunkSize);
    case CRYPT_W_BF_HMAC_SHA1:
        // Whole 8-byte blocks of n plus 28: 10 gives 8 + 28 = 36.
        return (n & ~size_t(7)) + 28;
    case CRYPT_W_AES_CBC_HMAC_SHA256:
        // The next multiple of 16 above n plus 32: 10 gives 58 rounded down to 48, and 16 gives
        // 64.
        return (n + 48) & ~size_t(15);
    default:
        return 0;
    }
}

size_t CryptoContext::verificationLength(code_t code)
{
    const CodeInfo* info = findCode(code);
    return info ? info->verificationLength : 0;
}

// Follows the current data code, so the answer may change after setDataMode. Every code but AES
// gives 72, null data included.
size_t CryptoContext::requiredKeyLength() const
{
    return dataCode_ == CRYPT_W_AES_CBC_HMAC_SHA256 ? SharedKeyCryptoAES::keyMaterialSize : 72;
}

// The checks shared by the four RSA methods, made before a key is touched. The whole-block rule
// covers decryption and, for the null codes, encryption as well. Whether a code fits the calling
// method is left to that method.
bool CryptoContext::verifyParams(code_t code, Direction direction, const uint8_t* in, size_t inLen,
                                 const uint8_t* out, size_t outLen) const
{
    if (!in || inLen == 0 || !out || outLen == 0) {
        ZLOG_ERROR << "Buffers must be nonzero";
        return false;
    }
    // A ciphertext is a whole number of blocks; anything else would make the
    // library read past the input.
    if ((isNullCode(code) || direction == Direction::decrypting) && inLen % rsaBlockSize != 0) {
        ZLOG_ERROR << "Can only en/decrypt buffers of size n*" << rsaBlockSize
                   << " bytes, this is " << inLen;
        return false;
    }
    // The plaintext length is known only after decrypting, so decryptBlocks checks the output size
    // block by block.
    if (direction == Direction::decrypting)
        return true;
    size_t required = requiredLength(code, inLen);
    if (required == 0) {
        ZLOG_ERROR << "Algorithm not supported: " << code;
        return false;
    }
    // Only a lower bound: 117 bytes with PKCS#1 need 256. encryptChunks later insists on the exact
    // length.
    if (outLen < required) {
        ZLOG_ERROR << "Resultbuffer too small: " << outLen << ", required: " << required;
        return false;
    }
    return true;
}

// Signs with the local private key and returns the bytes written, or -1. 116 input bytes give 128
// output bytes, which the peer turns back with decryptWithRemotePublicKey.
int32_t CryptoContext::encryptWithPrivateKey(code_t code, const uint8_t* in, size_t inLen,
                                             uint8_t* out, size_t outLen)
{
    if (!localCertificate_) {
        ZLOG_ERROR << "No local certificate";
        return -1;
    }
    if (!verifyParams(code, Direction::encrypting, in, inLen, out, outLen))
        return -1;
    if (code != SIGN_W_PRIVATE_PKCS1) {
        ZLOG_ERROR << "code must be SIGN_W_PRIVATE_PKCS1, it is: " << code;
        return -1;
    }
    EVP_PKEY* key = blockPrivateKey(*localCertificate_);
    if (!key)
        return -1;
    return encryptChunks("encryptWithPrivateKey", pkcs1ChunkSize, in, inLen, out, outLen,
                         [key](const uint8_t* chunk, size_t length, uint8_t* block) {
                             return ossl::rsaPrivateEncrypt(key, chunk, length, block);
                         });
}

// Encrypts for the holder of the remote certificate, who reads it with decryptWithPrivateKey and
// the same code. There is no fallback to the unconfirmed certificate.
int32_t CryptoContext::encryptWithPublicKey(code_t code, const uint8_t* in, size_t inLen,
                                            uint8_t* out, size_t outLen)
{
    if (!remoteCertificate_ || remoteCertificate_->isEmpty()) {
        ZLOG_ERROR << "No remote certificate";
        return -1;
    }
    if (!verifyParams(code, Direction::encrypting, in, inLen, out, outLen))
        return -1;
    if (!isPublicEncryptionCode(code)) {
        ZLOG_ERROR << "code must be CRYPT_W_PUBLIC_PKCS1 or CRYPT_W_PUBLIC_OAEP, it is: " << code;
        return -1;
    }
    RsaKeyPtr key = blockPublicKey(*remoteCertificate_);
    if (!key)
        return -1;
    ossl::RsaPadding padding = publicPadding(code);
    // Must follow the padding, because OAEP takes more of each block; a 116-byte chunk would not
    // fit.
    size_t chunkSize = padding == ossl::RsaPadding::oaep ? oaepChunkSize : pkcs1ChunkSize;
    // The lambda gets the plain pointer while key keeps the reference, so key must live until
    // encryptChunks returns.
    EVP_PKEY* rawKey = key.get();
    return encryptChunks("encryptWithPublicKey", chunkSize, in, inLen, out, outLen,
                         [rawKey, padding](const uint8_t* chunk, size_t length, uint8_t* block) {
                             return ossl::rsaPublicEncrypt(rawKey, padding, chunk, length, block);
                         });
}

int32_t CryptoContext::decryptWithRemotePublicKey(code_t code, const uint8_t* in, size_t inLen,
                                                  uint8_t* out, size_t outLen)
{
    // A confirmed remote certificate takes precedence. The unconfirmed one serves only while no
    // remote certificate is set, so a signature can be checked before that.
    const std::shared_ptr<Certificate>& certificate =
        remoteCertificate_ ? remoteCertificate_ : unconfirmedCertificate_;
    if (!certificate) {
        ZLOG_ERROR << "No remote certificate";
        return -1;
    }
    if (!verifyParams(code, Direction::decrypting, in, inLen, out, outLen))
        return -1;
    if (code != SIGN_W_PRIVATE_PKCS1) {
        ZLOG_ERROR << "code must be SIGN_W_PRIVATE_PKCS1, it is: " << code;
        return -1;
    }
    if (certificate->isEmpty()) {
        ZLOG_ERROR << "Remote certificate not set";
        return -1;
    }
    RsaKeyPtr key = blockPublicKey(*certificate);
    if (!key)
        return -1;
    EVP_PKEY* rawKey = key.get();
    return decryptBlocks("decryptWithRemotePublicKey", in, inLen, out, outLen,
                         [rawKey](const uint8_t* block, size_t length, uint8_t* plain) {
                             return ossl::rsaPublicDecrypt(rawKey, block, length, plain);
                         });
}

// Opens what a peer encrypted with our public key. The code selects the padding and must be the
// one used for encryption. The output buffer needs room for the plaintext only, not for whole
// blocks.
int32_t CryptoContext::decryptWithPrivateKey(code_t code, const uint8_t* in, size_t inLen,
                                             uint8_t* out, size_t outLen)
{
    if (!localCertificate_) {
        ZLOG_ERROR << "No local certificate";
        return -1;
    }
    if (!verifyParams(code, Direction::decrypting, in, inLen, out, outLen))
        return -1;
    if (!isPublicEncryptionCode(code)) {
        ZLOG_ERROR << "code must be CRYPT_W_PUBLIC_PKCS1 or CRYPT_W_PUBLIC_OAEP, it is: " << code;
        return 0;
    }
    EVP_PKEY* key = blockPrivateKey(*localCertificate_);
    if (!key)
        return -1;
    ossl::RsaPadding padding = publicPadding(code);
    return decryptBlocks("decryptWithPrivateKey", in, inLen, out, outLen,
                         [key, padding](const uint8_t* block, size_t length, uint8_t* plain) {
                             return ossl::rsaPrivateDecrypt(key, padding, block, length, plain);
                         });
}

// Replaces the installed cipher before looking at the result, so after a failure the previous keys
// are gone too. The initiator flag goes to the cipher along with the key material; the two ends
// are expected to pass opposite values.
bool CryptoContext::installAes(bool initiator, gsl::span<const uint8_t> keyMaterial)
{
    sharedKeyCrypto_ = SharedKeyCryptoAES::create(keyMaterial, initiator);
    if (!sharedKeyCrypto_) {
        ZLOG_ERROR << "Can't initialise AES128_CBC_HMAC_SHA256 crypto scheme";
        return false;
    }
    return true;
}

bool CryptoContext::initSharedKey(bool initiator)
{
    initiator_ = initiator;
    // Null data needs no keys, so there is nothing to install.
    if (dataCode_ == CRYPT_W_NULL_DATA)
        return true;
    // Takes the key material from secretKey_, which must have been filled before this call.
    if (dataCode_ == CRYPT_W_AES_CBC_HMAC_SHA256)
        return installAes(initiator, secretKey_.keyMaterial());
    return false;
}

// Installs ready key material. The data code changes to AES before the keys are tried, so after a
// failure the context is in AES mode without a cipher, and the shared key calls fail instead of
// going on in the old mode.
bool CryptoContext::initUzarvoSharedKey(bool initiator, gsl::span<const uint8_t> keyMaterial)
{
    dataCode_ = CRYPT_W_AES_CBC_HMAC_SHA256;
    return installAes(initiator, keyMaterial);
}

// Derives the keys in two steps: prf turns both inputs into a key K, then prfplus stretches K,
// with the first input again, to the length the cipher needs. Both ends must pass the same bytes
// in the same order to reach the same keys.
bool CryptoContext::initUzarvoSharedKey(bool initiator, gsl::span<const uint8_t> first,
                                        gsl::span<const uint8_t> second)
{
    Prf prf(Prf::HMAC_SHA256);
    std::vector<uint8_t> key = prf.prf(first, second);
    // Without K there is no key material: never key the data phase with a
    // derivation that failed.
    std::vector<uint8_t> keyMaterial;
    if (!key.empty())
        keyMaterial = prf.prfplus(key, first, SharedKeyCryptoAES::keyMaterialSize);
    // K and the key material are wiped as soon as they have been used, whether or not the
    // installation succeeded.
    OPENSSL_cleanse(key.data(), key.size());
    bool keyed = initUzarvoSharedKey(initiator, gsl::span<const uint8_t>(keyMaterial));
    OPENSSL_cleanse(keyMaterial.data(), keyMaterial.size());
    return keyed;
}

// Feeds the id as the first input and the 16-byte key as the second. The span covers the
// characters of the id without a closing NUL and copies nothing, so id must stay alive during the
// call.
bool CryptoContext::initUzarvoSharedKey(bool initiator, const std::string& id,
                                        const std::array<uint8_t, 16>& key)
{
    gsl::span<const uint8_t> first(reinterpret_cast<const uint8_t*>(id.data()), id.size());
    return initUzarvoSharedKey(initiator, first, gsl::span<const uint8_t>(key));
}

// Joins the nonces into the first input and the randoms into the second, the initiator's part
// before the responder's in both. The order does not depend on which end is running; if each end
// put its own part first, the derived keys would differ.
bool CryptoContext::initUzarvoSharedKey(bool initiator, const SharedKeyHandshake& handshake)
{
    std::vector<uint8_t> nonces(handshake.initiatorNonce_.begin(), handshake.initiatorNonce_.end());
    nonces.insert(nonces.end(), handshake.responderNonce_.begin(), handshake.responderNonce_.end());
    std::vector<uint8_t> randoms(handshake.initiatorRandom_.begin(),
                                 handshake.initiatorRandom_.end());
    randoms.insert(randoms.end(), handshake.responderRandom_.begin(),
                   handshake.responderRandom_.end());
    return initUzarvoSharedKey(initiator, gsl::span<const uint8_t>(nonces),
                               gsl::span<const uint8_t>(randoms));
}

// Lends the installed cipher, or null when the code is not AES or no key has been installed. The
// code passed in decides, not dataCode_. The context keeps ownership.
SharedKeyCrypto* CryptoContext::sharedKeySealer(code_t code) const
{
    if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
        ZLOG_ERROR << "Algorithm not implemented: " << code;
        return nullptr;
    }
    return sharedKeyCrypto_.get();
}

// Applies the same rules as sharedKeySealer and first dumps the still encrypted packet to the
// user4 log.
SharedKeyCrypto* CryptoContext::sharedKeyOpener(code_t code, const uint8_t* data, size_t length) const
{
    ZLOG_AT(LogMask::user4) << "decrypting packet with a shared key packet:\n" << BufPH(data, length, 0);
    if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
        ZLOG_ERROR << "code: " << code << " not supported";
        return nullptr;
    }
    return sharedKeyCrypto_.get();
}

// Returns a new buffer, or an empty pointer when there is no cipher; the overload with a capacity
// writes into the caller's memory and reports this as -1.
CryptoContext::BytesPtr CryptoContext::encryptWithSharedKey(code_t code, const uint8_t* data, size_t length)
{
    SharedKeyCrypto* sealer = sharedKeySealer(code);
    return sealer ? sealer->encrypt(data, length) : BytesPtr();
}

CryptoContext::BytesPtr CryptoContext::decryptWithSharedKey(code_t code, const uint8_t* data, size_t length)
{
    SharedKeyCrypto* opener = sharedKeyOpener(code, data, length);
    return opener ? opener->decrypt(data, length) : BytesPtr();
}

int32_t CryptoContext::encryptWithSharedKey(code_t code, const uint8_t* data, size_t length, uint8_t* out,
                                            size_t capacity)
{
    SharedKeyCrypto* sealer = sharedKeySealer(code);
    return sealer ? sealer->encryptInto(data, length, out, capacity) : -1;
}

int32_t CryptoContext::decryptWithSharedKey(code_t code, const uint8_t* data, size_t length, uint8_t* out,
                                            size_t capacity)
{
    SharedKeyCrypto* opener = sharedKeyOpener(code, data, length);
    return opener ? opener->decryptInto(data, length, out, capacity) : -1;
}

// Fills in the tag at the end of the packet and returns its size, or -1. length covers the whole
// packet with the room for the tag, not just the payload.
int CryptoContext::insertSharedIntegrity(code_t code, uint8_t* packet, size_t length)
{
    if (code == CRYPT_W_NULL_DATA) {
        if (length < nullDataTagSize)
            return -1;
        // Sums all but the last two bytes and stores the result there, high byte first: the packet
        // 01 02 03 plus two tag bytes ends in 00 06, and a sum of 0x1234 is stored as 12 34.
        uint16_t sum = byteSum(packet, length - nullDataTagSize);
        packet[length - 2] = static_cast<uint8_t>(sum >> 8);
        packet[length - 1] = static_cast<uint8_t>(sum);
        return static_cast<int>(nullDataTagSize);
    }
    if (code == CRYPT_W_AES_CBC_HMAC_SHA256 && sharedKeyCrypto_ &&
        sharedKeyCrypto_->insertSharedIntegrity(packet, length))
        return static_cast<int>(sharedKeyCrypto_->integritySize());
    return -1;
}

// The counterpart of insertSharedIntegrity: recomputes the tag over the same range and compares,
// leaving the packet unchanged. Returns the tag size so that the caller can cut it off, or -1 on a
// mismatch, a packet that is too short or a missing cipher.
int CryptoContext::verifySharedIntegrity(code_t code, const uint8_t* packet, size_t length)
{
    if (code == CRYPT_W_NULL_DATA) {
        if (length < nullDataTagSize)
            return -1;
        uint16_t sum = byteSum(packet, length - nullDataTagSize);
        // Puts the two tag bytes together in the order in which they were stored.
        uint16_t tag = static_cast<uint16_t>(packet[length - 2] << 8 | packet[length - 1]);
        return tag == sum ? static_cast<int>(nullDataTagSize) : -1;
    }
    if (code == CRYPT_W_AES_CBC_HMAC_SHA256 && sharedKeyCrypto_ &&
        sharedKeyCrypto_->verifySharedIntegrity(packet, length))
        return static_cast<int>(sharedKeyCrypto_->integritySize());
    return -1;
}

// Uses one certificate as both local and remote side of a temporary context, so its private and
// public key must undo each other, first for signing and then for encryption. It fails for a null
// certificate, a missing private key or a key that isn't RSA-1024.
bool CryptoContext::verifyCertificate(const std::shared_ptr<Certificate>& certificate)
{
    boost::shared_ptr<CryptoContext> context = create();
    context->localCertificate_ = certificate;
    context->remoteCertificate_ = certificate;
    return roundTripsTestBlock(*context, SIGN_W_PRIVATE_PKCS1, &CryptoContext::encryptWithPrivateKey,
                               &CryptoContext::decryptWithRemotePublicKey) &&
           roundTripsTestBlock(*context, CRYPT_W_PUBLIC_PKCS1, &CryptoContext::encryptWithPublicKey,
                               &CryptoContext::decryptWithPrivateKey);
}

// Checks from the outside in, so that the log names the first thing missing: certificate, private
// key, match of the two, then the remote certificate if asked for. It looks at no trust chain.
bool CryptoContext::verify(bool remoteRequired) const
{
    if (!localCertificate_ || localCertificate_->isEmpty()) {
        ZLOG_WARN << "No local certificate set";
        return false;
    }
    if (!localCertificate_->getPrivateKey()) {
        ZLOG_WARN << "No private key set";
        return false;
    }
    if (!localCertificate_->verifyKey()) {
        ZLOG_WARN << "Publickey and privatekey does not match";
        return false;
    }
    if (remoteRequired && (!remoteCertificate_ || remoteCertificate_->isEmpty())) {
        ZLOG_WARN << "No remote certificate set";
        return false;
    }
    return true;
}

// Asks for no more than verify does; there is no server-specific property in the certificate
// check.
bool CryptoContext::isServer(bool remoteRequired) const
{
    if (verify(remoteRequired))
        return true;
    ZLOG_WARN << "ServerPeerContext verification failed on current context";
    return false;
}

bool CryptoContext::isClient(bool remoteRequired) const
{
    // Has to come first: it makes sure that localCertificate_ is set before it is dereferenced
    // below.
    if (!verify(remoteRequired)) {
        ZLOG_WARN << "ClientPeerContext verification failed on current context";
        return false;
    }
    if (!localCertificate_->isClient()) {
        ZLOG_ERROR << "Not a Client certificate";
        return false;
    }
    return true;
}

namespace {

// Prints the user id and marks a private key by its presence only; no key data reaches the stream.
// A null or empty certificate prints as "none".
void printCertificate(std::ostream& os, const char* label,
                      const std::shared_ptr<Certificate>& certificate)
{
    os << "  Certificate " << label << ": ";
    if (!certificate || certificate->isEmpty()) {
        os << "none\n";
        return;
    }
    os << certificate->getUserId();
    if (certificate->getPrivateKey())
        os << " + key";
    if (certificate->isClient())
        os << " + client";
    os << "\n";
}

} // namespace

// Prints the handshake codes by name and then the three certificates. The labels are padded to one
// width so that the lines align.
std::ostream& operator<<(std::ostream& os, const CryptoContext& context)
{
    os << "  signSPAttach  : " << CryptoContext::codeName(context.signSPAttach_) << "\n"
       << "  signSPConnect : " << CryptoContext::codeName(context.signSPConnect_) << "\n"
       << "  cryptSPConnect: " << CryptoContext::codeName(context.cryptSPConnect_) << "\n";
    printCertificate(os, "Local      ", context.localCertificate_);
    printCertificate(os, "Remote     ", context.remoteCertificate_);
    printCertificate(os, "Unconfirmed", context.unconfirmedCertificate_);
    return os;
}

} // namespace zarvo
