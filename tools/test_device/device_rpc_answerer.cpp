/*
 * Turns encoded requests into encoded replies built from fixture values. serve starts one thread
 * per framing, which repeats serveOne until the framing closes or the destructor sets stop_;
 * answer makes the reply bytes for one request. The interface and the fixture are set in the
 * constructor and then just read, so the serving threads use them without a lock. mutex_ guards
 * the thread list, whose ended threads are joined at the next serve or in the destructor.
 */
#include "test_device/device_rpc_answerer.h"

#include "app/client/impl/uzarvo/format_json.h"
#include "app/client/impl/uzarvo/query_instance.h"
#include "util/buffer.h"

#include <exception>
#include <iostream>

namespace zarvo_test {

namespace {

// Room for the largest frame a packet framing delivers.
constexpr size_t maxFrame = 65536;
// How long one wait for a request lasts, so that a stop is seen soon.
constexpr int pollMs = 50;

zarvo::QueryModelPtr queryWithId(const zarvo::RpcInterface& queries, uint32_t id)
{
    for (const auto& entry : queries)
        if (entry.second->id_ == id)
            return entry.second;
    return nullptr;
}

} // namespace

DeviceRpcAnswerer::DeviceRpcAnswerer(const std::string& interfaceXml, const std::string& fixtureJson)
{
    // The event code is dropped: ok() judges the interface by the pointer alone.
    int event = 0;
    interface_ = zarvo::QueryModelFactory(nullptr, interfaceXml).findAll(event);
    std::string error;
    // A default Json::Value is null, not an object, so ok() is false whatever the failed parse
    // left behind.
    if (!zarvo::JsonHelper::parse(fixtureJson, values_, error))
        values_ = Json::Value();
}

DeviceRpcAnswerer::~DeviceRpcAnswerer()
{
    // Set before the joins, or they would wait for the framings to close. The serving threads
    // never take mutex_, so joining them under it cannot deadlock.
    stop_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (Server& server : servers_)
        server.thread.join();
}

bool DeviceRpcAnswerer::serve(const boost::shared_ptr<zarvo::Framing>& framing)
{
    std::lock_guard<std::mutex> lock(mutex_);
    joinEnded();
    // The thread holds its own reference, so the flag stays valid when servers_ moves its entries.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The entry first: once the thread runs, nothing may fail before it is kept.
    servers_.push_back({std::thread(), ended});
    try {
        servers_.back().thread = std::thread([this, framing, ended] {
            serveUntilClosed(*framing);
            *ended = true;
        });
    } catch (const std::exception& error) {
        // An entry without a thread must not stay, because the destructor's join would throw on
        // it.
        servers_.pop_back();
        std::cerr << "test_device: no thread to answer the queries of a new session: " << error.what() << std::endl;
        return false;
    }
    return true;
}

void DeviceRpcAnswerer::joinEnded()
{
    for (auto server = servers_.begin(); server != servers_.end();) {
        if (!*server->ended) {
            ++server;
            continue;
        }
        server->thread.join();
        server = servers_.erase(server);
    }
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
    // Reading the id moved the first buffer on, while decode needs the request from its first
    // byte.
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

void DeviceRpcAnswerer::serveUntilClosed(zarvo::Framing& framing)
{
    while (!stop_ && serveOne(framing)) {
    }
}

bool DeviceRpcAnswerer::serveOne(zarvo::Framing& framing)
{
    std::vector<uint8_t> frame(maxFrame);
    zarvo::IBuffer in(frame.data(), frame.size());
    uint16_t tag = 0;
    uint16_t seq = 0;
    const zarvo::Framing::result_t received = framing.recv(in, tag, pollMs, &seq);
    // A time-out or a packet under another tag also returns true, so the loop goes on; a closed
    // framing ends it.
    if (received != zarvo::Framing::OK || tag != zarvo::Framing::TAG_USER_DATA)
        return received != zarvo::Framing::CLOSED;
    frame.resize(in.used());
    const std::optional<std::vector<uint8_t>> reply = answer(frame);
    if (!reply)
        return true;
    zarvo::OBufferOwner out(reply->size());
    out.write(*reply);
    // Counted before the answer leaves: a client holding it must find it counted.
    ++answered_;
    uint16_t sent = 0;
    if (framing.sendWithSeq(out, tag, &seq, 0, sent) != zarvo::Framing::OK)
        --answered_;
    return true;
}

} // namespace zarvo_test
