#include "app/quennic/quennic_output.h"

#include "app/client/api/zarvo_client_api.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

namespace zarvo {
namespace quennic {

namespace {
std::mutex stdoutMutex_;
}

void syncLog(const std::string& text, bool quiet)
{
    if (quiet)
        return;
    std::lock_guard<std::mutex> lock(stdoutMutex_);
    std::cout << text << std::endl;
}

void hardExit(int code)
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
}

void die(const std::string& message)
{
    std::cerr << message << std::endl;
    hardExit(1);
}

const char* const noMoreThreadsMessage =
    "quennic_app: could not start a thread; the system allows this process no more threads";

std::thread startThreadOrDie(std::function<void()> body, const char* message)
{
    try
    {
        return std::thread(std::move(body));
    }
    catch (const std::exception&)
    {
        die(message);
    }
}

void reportStatus(const std::string& call, int status)
{
    std::cerr << call << " failed: " << status << " (" << zarvoStatusStr(static_cast<zarvo_status>(status)) << ")"
              << std::endl;
}

void sleepMs(long long milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

long long steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace quennic
} // namespace zarvo
