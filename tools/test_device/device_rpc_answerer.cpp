#include "test_device/device_rpc_answerer.h"

#include "app/client/impl/uzarvo/format_json.h"
#include "app/client/impl/uzarvo/query_instance.h"
#include "util/buffer.h"

#include <chrono>

namespace zarvo_test {

namespace {

// Room for the largest frame a packet framing delivers.
constexpr size_t maxFrame = 65536;
// How long one wait for a request lasts, so that the stop is seen soon.
constexpr int pollMs = 50;

zarvo::QueryModelPtr queryWithId(const zarvo::RpcInterface& queries, uint32_t id)
{
    for (const auto& entry : queries)
        if (entry.second->id_ == id)
            return entry.second;
    return nullptr;
}

} // namespace

DeviceRpcAnswerer::DeviceRpcAnswerer(const std::string& interfaceXml, const std::string& fixtureJson,
                                     CurrentFraming framing)
    : framing_(std::move(framing))
{
    int event = 0;
    interface_ = zarvo::QueryModelFactory(nullptr, interfaceXml).findAll(event);
    std::string error;
    if (!zarvo::JsonHelper::parse(fixtureJson, values_, error))
        values_ = Json::Value();
    thread_ = std::thread([this] { run(); });
}

DeviceRpcAnswerer::~DeviceRpcAnswerer()
{
    stop_ = true;
    thread_.join();
}

std::optional<std::vector<uint8_t>> DeviceRpcAnswerer::answer(const std::vector<uint8_t>& request) const
{
    zarvo::IBuffer in(request);
    uint32_t id = 0;
    if (!ok() || !in.read(id))
        return std::nullopt;
    const zarvo::QueryModelPtr query = queryWithId(*interface_, id);
    if (!query || !values_.isMember(query->name_))
        return std::nullopt;
    zarvo::IBuffer whole(request);
    zarvo::RequestInstance decoded(query->request_.get());
    if (!decoded.decode(&whole))
        return std::nullopt;
    zarvo::ResponseInstance response(query->response_.get());
    int event = 0;
    std::string error;
    zarvo::OBufferOwner out(maxFrame);
    if (!response.parse(values_[query->name_], event, error) || !response.encode(&out, event, error))
        return std::nullopt;
    return out.toVector();
}

void DeviceRpcAnswerer::run()
{
    while (!stop_) {
        const boost::shared_ptr<zarvo::Framing> framing = framing_();
        if (!framing || framing->isClosed()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
            continue;
        }
        serveOne(*framing);
    }
}

void DeviceRpcAnswerer::serveOne(zarvo::Framing& framing)
{
    std::vector<uint8_t> frame(maxFrame);
    zarvo::IBuffer in(frame.data(), frame.size());
    uint16_t tag = 0;
    uint16_t seq = 0;
    if (framing.recv(in, tag, pollMs, &seq) != zarvo::Framing::OK || tag != zarvo::Framing::TAG_USER_DATA)
        return;
    frame.resize(in.used());
    const std::optional<std::vector<uint8_t>> reply = answer(frame);
    if (!reply)
        return;
    zarvo::OBufferOwner out(reply->size());
    out.write(*reply);
    // Counted before the answer leaves: a client holding it must find it counted.
    ++answered_;
    uint16_t sent = 0;
    if (framing.sendWithSeq(out, tag, &seq, 0, sent) != zarvo::Framing::OK)
        --answered_;
}

} // namespace zarvo_test
