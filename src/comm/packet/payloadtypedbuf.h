// Payloads of one body shape, a data-type byte followed by bytes: a
// certificate (CERT), the device and client ids (SP_ID, CP_ID), a device
// description (DESCR) and a truncated public-key fingerprint (FINGERPRINT).
#pragma once

#include "comm/packet/payload.h"

#include <array>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace zarvo {

class Certificate;

class PayloadTypedBuf : public Payload
{
public:
    bool encode(OBuffer& out) const override;
    std::ostream& print(std::ostream& os) const override = 0;

    uint8_t dataType() const { return dataType_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

protected:
    PayloadTypedBuf(type_t type, uint8_t flags, uint8_t dataType, const uint8_t* bytes, size_t n);
    PayloadTypedBuf(type_t type, uint8_t flags, uint8_t dataType, const std::string& text);
    template <class Iterator>
    PayloadTypedBuf(type_t type, uint8_t flags, uint8_t dataType, Iterator first, Iterator last)
        : Payload(type, flags, headLength + 1 + static_cast<size_t>(std::distance(first, last)),
                  ENCODABLE),
          dataType_(dataType), bytes_(first, last)
    {
    }
    // A body without the data type fails without a log line.
    explicit PayloadTypedBuf(const IBuffer& body);

    // The print shared by the kinds.
    std::ostream& print(std::ostream& os, const std::string& name,
                        const std::string& dataTypeName) const;

    uint8_t dataType_ = 0;
    std::vector<uint8_t> bytes_;
};

class PayloadCert : public PayloadTypedBuf
{
public:
    // The certificate must be present and hold its DER bytes.
    explicit PayloadCert(const std::shared_ptr<Certificate>& certificate);
    explicit PayloadCert(const IBuffer& body) : PayloadTypedBuf(body) {}

    // A new certificate from the bytes on every call; empty when there are
    // no bytes or they hold no certificate.
    std::shared_ptr<Certificate> getCert() const override;
    std::ostream& print(std::ostream& os) const override;

private:
    std::shared_ptr<Certificate> certificate_;
};

class PayloadSPId : public PayloadTypedBuf
{
public:
    enum type_t : uint8_t { MAIL = 1, URL = 2 };

    PayloadSPId(type_t idType, const std::string& id);
    explicit PayloadSPId(const IBuffer& body) : PayloadTypedBuf(body) {}

    bool getSPId(int& type, std::string& id) const override;
    std::ostream& print(std::ostream& os) const override;
};

class PayloadCPId : public PayloadTypedBuf
{
public:
    enum type_t : uint8_t { MAIL = 1, URL = 2 };

    PayloadCPId(type_t idType, const std::string& id);
    explicit PayloadCPId(const IBuffer& body) : PayloadTypedBuf(body) {}

    bool getCPId(int& type, std::string& id) const override;
    std::ostream& print(std::ostream& os) const override;
};

class PayloadDescr : public PayloadTypedBuf
{
public:
    enum : uint8_t { VERSION_TEXT = 1, URL = 2 };

    PayloadDescr(uint8_t descriptionType, const std::string& text);
    explicit PayloadDescr(const IBuffer& body) : PayloadTypedBuf(body) {}

    bool getDescr(uint8_t& type, std::vector<uint8_t>& bytes) const override;
    std::ostream& print(std::ostream& os) const override;
};

class PayloadFingerprint : public PayloadTypedBuf
{
public:
    enum : uint8_t { TRUNCATED_SHA256 = 1 };

    // Carries the first half of the SHA-256 value.
    explicit PayloadFingerprint(const std::array<uint8_t, 32>& sha256);
    explicit PayloadFingerprint(const IBuffer& body) : PayloadTypedBuf(body) {}

    std::ostream& print(std::ostream& os) const override;
};

} // namespace zarvo
