// A scripted C API for the command-line client's tests: the real public
// header, statuses and data from a script, and a record of the calls.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {
namespace test {

class StubZarvoApi
{
public:
    static StubZarvoApi& instance();

    // Forgets the script and the record.
    void reset();

    // The next calls of the function answer these statuses in turn; then 0.
    void scriptStatus(const std::string& function, std::vector<zarvo_status> statuses);
    // zarvoFetchUrl and zarvoRpcInvoke answer this result for the URL.
    void scriptResult(const std::string& url, const std::string& bytes);
    // zarvoStreamRead answers these reads in turn; then 0 bytes.
    void scriptReads(std::vector<std::string> reads);
    // zarvoTunnelInfo's state answers, in turn, for every tunnel; the last repeats.
    void scriptTunnelStates(std::vector<int> states);
    // Every call of the function waits this long before it answers.
    void scriptDelay(const std::string& function, int milliseconds);
    void scriptFingerprint(const std::vector<uint8_t>& bytes);

    std::vector<std::string> calls();
    // The calls whose name is the function's, with their arguments.
    std::vector<std::string> callsOf(const std::string& function);
    size_t bytesWritten();

    // Used by the stub functions.
    zarvo_status call(const std::string& function, const std::string& arguments = "");
    bool result(const std::string& url, std::string& bytes);
    bool nextRead(std::string& bytes);
    int nextTunnelState();
    void addWritten(size_t count);
    std::vector<uint8_t> fingerprint();

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, std::deque<zarvo_status>> statuses_;
    std::map<std::string, std::string> results_;
    std::deque<std::string> reads_;
    std::deque<int> tunnelStates_;
    std::vector<uint8_t> fingerprint_;
    std::map<std::string, int> delays_;
    size_t written_ = 0;
};

} // namespace test
} // namespace zarvo
