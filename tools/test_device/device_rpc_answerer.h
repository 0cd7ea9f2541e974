// The device's side of RPC for the end-to-end scenarios: reads the requests
// that arrive as user data on the framing of each data phase it serves, each
// on a thread of its own until that framing closes, decodes each with the
// device-side decoder of the query the id names, and answers under the
// request's tag and sequence number with the device-side encoding of that
// query's values from a fixture ({"query name": {response values}}).
// Requests for unknown queries get no answer.
#pragma once

#include "app/client/impl/uzarvo/query_model.h"
#include "comm/framing/framing.h"

#include <boost/shared_ptr.hpp>
#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarvo_test {

class DeviceRpcAnswerer
{
public:
    // False from ok() when the interface or the fixture does not parse.
    DeviceRpcAnswerer(const std::string& interfaceXml, const std::string& fixtureJson);
    // Waits for the threads that still serve a framing.
    ~DeviceRpcAnswerer();
    DeviceRpcAnswerer(const DeviceRpcAnswerer&) = delete;
    DeviceRpcAnswerer& operator=(const DeviceRpcAnswerer&) = delete;

    bool ok() const { return interface_ && values_.isObject(); }
    // The fixture's values of one query.
    const Json::Value& values(const std::string& query) const { return values_[query]; }
    int answered() const { return answered_; }

    // Answers the requests on this framing until it closes; false, with a
    // line on standard error, when no thread could start to serve it.
    bool serve(const boost::shared_ptr<zarvo::Framing>& framing);
    // The encoded answer to one request; empty when there is none to give.
    std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t>& request) const;

private:
    struct Server
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    void serveUntilClosed(zarvo::Framing& framing);
    // Answers the next request, if one comes soon; false once the framing closed.
    bool serveOne(zarvo::Framing& framing);
    // Joins the threads whose framing closed; with mutex_ held.
    void joinEnded();

    zarvo::RpcInterfacePtr interface_;
    Json::Value values_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::mutex mutex_;
    std::vector<Server> servers_;
};

} // namespace zarvo_test
