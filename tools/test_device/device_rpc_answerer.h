// The device's side of RPC for the end-to-end scenarios: reads the requests
// that arrive as user data on the current device framing, decodes each with
// the device-side decoder of the query the id names, and answers under the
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
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarvo_test {

class DeviceRpcAnswerer
{
public:
    // Gives the framing of the device's current data phase, empty when none.
    typedef std::function<boost::shared_ptr<zarvo::Framing>()> CurrentFraming;

    // False from ok() when the interface or the fixture does not parse.
    DeviceRpcAnswerer(const std::string& interfaceXml, const std::string& fixtureJson, CurrentFraming framing);
    ~DeviceRpcAnswerer();
    DeviceRpcAnswerer(const DeviceRpcAnswerer&) = delete;
    DeviceRpcAnswerer& operator=(const DeviceRpcAnswerer&) = delete;

    bool ok() const { return interface_ && values_.isObject(); }
    // The fixture's values of one query.
    const Json::Value& values(const std::string& query) const { return values_[query]; }
    int answered() const { return answered_; }

    // The encoded answer to one request; empty when there is none to give.
    std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t>& request) const;

private:
    void run();
    void serveOne(zarvo::Framing& framing);

    zarvo::RpcInterfacePtr interface_;
    Json::Value values_;
    CurrentFraming framing_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

} // namespace zarvo_test
