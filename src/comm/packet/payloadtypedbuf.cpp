/*
 * Implements the shared type-byte-plus-data body once in PayloadTypedBuf and adds thin kinds on
 * top. Sending constructors pass their data through the base, which copies it and derives the
 * length; decoding constructors hand over the whole body. The kinds differ in payload type, flags,
 * the names they print and the form in which their getters return the bytes.
 */
#include "comm/packet/payloadtypedbuf.h"

#include "crypto/certificate.h"
#include "crypto/shared_key_crypto_aes.h"

#include <algorithm>
#include <iomanip>
#include <tuple>

namespace zarvo {

namespace {

// Prints dump at most this many bytes.
const size_t printedBytes = 32;

// Serves both SP_ID and CP_ID, although the cases come from PayloadSPId. That works because both
// enums give MAIL 1 and URL 2, so they must change together.
const char* idTypeName(uint8_t type)
{
    switch (type) {
    case PayloadSPId::MAIL: return "MAIL";
    case PayloadSPId::URL: return "URL";
    default: return "Unknown";
    }
}

std::string asString(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// A null pointer makes the range empty whatever n says, so null with n 5 gives a payload of
// headLength + 1.
PayloadTypedBuf::PayloadTypedBuf(type_t type, uint8_t flags, uint8_t dataType,
                                 const uint8_t* bytes, size_t n)
    : PayloadTypedBuf(type, flags, dataType, bytes, bytes + (bytes ? n : 0))
{
}

PayloadTypedBuf::PayloadTypedBuf(type_t type, uint8_t flags, uint8_t dataType,
                                 const std::string& text)
    : PayloadTypedBuf(type, flags, dataType, text.begin(), text.end())
{
}

PayloadTypedBuf::PayloadTypedBuf(const IBuffer& body)
{
    if (!body.read(dataType_))
        return;
    // The data has no length of its own: it is whatever remains of the body. A body of only the
    // type byte therefore decodes with empty data.
    body.read(bytes_, body.free());
    state_ = DECODED;
}

bool PayloadTypedBuf::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (encodeHeader(out) && out.write(dataType_) && out.write(bytes_))
        return true;
    return rollBack(out, start);
}

std::ostream& PayloadTypedBuf::print(std::ostream& os, const std::string& name,
                                     const std::string& dataTypeName) const
{
    printHeader(os, name);
    os << "Data Type    : " << dataTypeName << " (" << unsigned(dataType_) << ")\n";
    os << "Data (len=" << std::setw(3) << bytes_.size();
    // For 40 bytes the line reads "len= 40, 32 bytes printed"; up to 32 bytes the note is absent
    // and the dump is complete.
    if (bytes_.size() > printedBytes)
        os << ", " << printedBytes << " bytes printed";
    os << ");\n";
    return os << BufPH(bytes_.data(), std::min(bytes_.size(), printedBytes), 0);
}

// The pointer is dereferenced while the base is being built, so a null certificate cannot be
// caught in the constructor body.
PayloadCert::PayloadCert(const std::shared_ptr<Certificate>& certificate)
    : PayloadTypedBuf(CERT, 0, static_cast<uint8_t>(certificate->getType()),
                      certificate->getDER().begin(), certificate->getDER().end()),
      certificate_(certificate)
{
}

std::shared_ptr<Certificate> PayloadCert::getCert() const
{
    if (bytes_.empty())
        return {};
    // Parses bytes_ on the sending side too, so the result is not the object given to the
    // constructor. The type byte tells createFromDER which kind to build.
    return Certificate::createFromDER(bytes_.data(), bytes_.size(), dataType_);
}

std::ostream& PayloadCert::print(std::ostream& os) const
{
    return PayloadTypedBuf::print(os, "CERT",
                                  dataType_ == Certificate::CERT_X509 ? "X509" : "Unknown");
}

PayloadSPId::PayloadSPId(type_t idType, const std::string& id)
    : PayloadTypedBuf(SP_ID, 0, idType, id)
{
}

bool PayloadSPId::getSPId(int& type, std::string& id) const
{
    type = dataType_;
    id = asString(bytes_);
    // Returns true whatever the state or content, so a caller must check the state to tell an
    // empty id from a failed decode.
    return true;
}

std::ostream& PayloadSPId::print(std::ostream& os) const
{
    return PayloadTypedBuf::print(os, "SP_ID", idTypeName(dataType_));
}

PayloadCPId::PayloadCPId(type_t idType, const std::string& id)
    : PayloadTypedBuf(CP_ID, 0, idType, id)
{
}

bool PayloadCPId::getCPId(int& type, std::string& id) const
{
    type = dataType_;
    id = asString(bytes_);
    return true;
}

std::ostream& PayloadCPId::print(std::ostream& os) const
{
    return PayloadTypedBuf::print(os, "CP_ID", idTypeName(dataType_));
}

PayloadDescr::PayloadDescr(uint8_t descriptionType, const std::string& text)
    : PayloadTypedBuf(DESCR, optionalFlag, descriptionType, text)
{
}

bool PayloadDescr::getDescr(uint8_t& type, std::vector<uint8_t>& bytes) const
{
    type = dataType_;
    bytes = bytes_;
    return true;
}

std::ostream& PayloadDescr::print(std::ostream& os) const
{
    const char* name = dataType_ == VERSION_TEXT ? "VERSION" : dataType_ == URL ? "URL" : "Unknown";
    return PayloadTypedBuf::print(os, "DESCR", name);
}

// The temporary array from truncate lives until the base constructor has finished, and by then its
// bytes are copied into bytes_. The size comes from the array type, so it follows a change of
// truncate.
PayloadFingerprint::PayloadFingerprint(const std::array<uint8_t, 32>& sha256)
    : PayloadTypedBuf(FINGERPRINT, 0, TRUNCATED_SHA256, Sha256::truncate(sha256).data(),
                      std::tuple_size<decltype(Sha256::truncate(sha256))>::value)
{
}

std::ostream& PayloadFingerprint::print(std::ostream& os) const
{
    return PayloadTypedBuf::print(os, "FINGERPRINT",
                                  dataType_ == TRUNCATED_SHA256 ? "Truncated SHA256" : "Unknown");
}

} // namespace zarvo
