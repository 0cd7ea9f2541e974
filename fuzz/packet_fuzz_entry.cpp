/*
 * Turns arbitrary bytes into one full pass through the packet code: parse, integrity check,
 * payload decoding, validity and printing. The first input also sets up configuration and logging
 * for the process, which later inputs share. The context is requested anew for each input, always
 * for the receiving side.
 */
#include "packet_fuzz_entry.h"

#include "base/configuration.h"
#include "base/log.h"
#include "base/logoutput.h"
#include "comm/packet/packet.h"

#include <boost/filesystem.hpp>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zarvo_fuzz {

namespace {

// Takes the decoders' lines off the log queue: until an output is activated
// the queue keeps them, run after run.
class DiscardingOutput : public zarvo::LogOutput
{
public:
    DiscardingOutput() : LogOutput("discard") {}
    void print(zarvo::LogMask::log_t, const boost::posix_time::ptime&, const std::string&,
               const std::string&) override
    {
    }
};

void prepareProcess()
{
    std::string pattern =
        (boost::filesystem::temp_directory_path() / "zarvo-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on the pattern holds the real directory
    // name.
    if (::mkdtemp(&pattern[0])) {
        const std::string name = zarvo::Configuration::defaultConfigFileName();
        // The temporary stream creates an empty file and closes it at the end of the statement,
        // before the file is read.
        std::ofstream(pattern + "/" + name);
        zarvo::Configuration::instance->readConfigFile(pattern, true, name);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(pattern, ignored);
    }
    zarvo::Log::enableEnum(zarvo::Log::PROTOCOL, zarvo::LogMask::verb2, __FILE__, __LINE__);
    zarvo::LogHandle::install(new DiscardingOutput(), true, __FILE__, __LINE__);
}

} // namespace

void prepareProcessOnce()
{
    // A function-local static is initialised once, even with several threads calling.
    static const bool prepared = (prepareProcess(), true);
    (void)prepared;
}

boost::shared_ptr<zarvo::CryptoContext> makeContext(ContextKind kind, bool initiator)
{
    switch (kind) {
    case ContextKind::nullCode:
        return zarvo::CryptoContext::createNullCrypto();
    case ContextKind::aes: {
        std::array<uint8_t, 16> key;
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<uint8_t>(0x30 + i);
        auto context = zarvo::CryptoContext::create();
        context->initUzarvoSharedKey(initiator, "device.example.invalid", key);
        return context;
    }
    case ContextKind::none:
        break;
    }
    // For kind none this is a null pointer, which decodePacket passes on.
    return {};
}

bool decodePacket(const uint8_t* data, size_t size, ContextKind kind)
{
    prepareProcessOnce();
    zarvo::Packet packet(gsl::span<const uint8_t>(data, size), zarvo::Endpoint());
    const auto context = makeContext(kind, false);
    packet.verifySharedIntegrity(context);
    packet.readPayloads(context);
    const bool valid = packet.isValid();
    std::ostringstream os;
    // The text is discarded; printing is done to run the print code on the decoded payloads.
    packet.print(os);
    return valid;
}

} // namespace zarvo_fuzz
