// Carries out one device request for the device controller: finds the
// device's driver, enforces its session-key requirement, finds the query the
// URL names and has it run on the device. Lives on the controller's stack.
#pragma once

#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/uzarvo/query_instance.h"
#include "framework/callback_receiver.h"

#include <functional>
#include <memory>
#include <string>

class DataChunk;

namespace zarvo {

class MagicContext;
class SessionInterface;
class UZarvoConnectionManagerInterface;

class DeviceRequestTask : public CallbackReceiver
{
public:
    // Sends one query to the device and decodes its answer: null on failure,
    // with code and text set.
    typedef std::function<QueryInstancePtr(const std::shared_ptr<SessionInterface>& session,
                                           const QueryModelPtr& model, const std::string& url, int& code,
                                           std::string& text)>
        QueryRunner;
    // The process's way to the device, an RPC over the session's device
    // connection unless replaced; without one every request that reaches the
    // device fails with 2000025.
    static void setQueryRunner(QueryRunner runner);

    DeviceRequestTask(const std::string& url, const MagicParameters::SimpleParameters& parameters,
                      MagicContext* context);
    ~DeviceRequestTask() override;
    DeviceRequestTask(const DeviceRequestTask&) = delete;
    DeviceRequestTask& operator=(const DeviceRequestTask&) = delete;

    void callback(int progress, int event, const ErrorInfo& info) override;
    // True when the device answered; else eventCode and errorText say why.
    virtual bool run();
    virtual bool cleanup();

    // Records a device answer of the wrong size as 2000036, with the received
    // count as text, and logs the bytes the buffer holds.
    void handleUnexpectedResponse(size_t received, size_t expected, const DataChunk& buffer);
    // The session's device-connection cache; null without a session.
    std::shared_ptr<UZarvoConnectionManagerInterface> connectionManager();

    const QueryInstancePtr& queryInstance() const { return queryInstance_; }
    int eventCode() const { return eventCode_; }
    const std::string& errorText() const { return errorText_; }

private:
    static QueryRunner queryRunner();

    std::string url_;
    MagicParameters::SimpleParameters parameters_;
    QueryInstancePtr queryInstance_;
    std::shared_ptr<SessionInterface> session_;
    MagicContext* context_;
    int eventCode_;
    std::string errorText_;
};

} // namespace zarvo
