// Headless Chromium driven through its DevTools protocol over a pipe
// (--remote-debugging-pipe: the browser reads NUL-ended JSON messages on its
// descriptor 3 and writes its own on descriptor 4). It runs as a child of
// the test in the test's network namespace, with a profile and HOME of its
// own, every request through one HTTP proxy (loopback included), and is
// stopped with its whole process group.
#pragma once

#include "support/configuration_test_dir.h"

#include <json/json.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace zarvo_test {

class HeadlessBrowser
{
public:
    // Debian's /usr/bin/chromium-headless-shell is a shell script that runs
    // this program as its child: a kill by the script's pid would leave the
    // browser.
    static constexpr const char* program = "/usr/lib/chromium/chromium-headless-shell";

    // What one page load showed: whether it ended, where, and every script
    // error, console error and error-level log entry of the page and its
    // sub-resources, one line each.
    struct PageLoad
    {
        std::string failure; // empty when the page loaded and went idle
        std::string finalUrl;
        std::vector<std::string> errors;
    };

    HeadlessBrowser() = default;
    ~HeadlessBrowser() { stop(); }
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Starts the browser with every request through 127.0.0.1:proxyPort and
    // opens one page in a browser context of its own. Empty on success,
    // else why not.
    std::string start(uint16_t proxyPort);
    // From the next start on, the browser reaches `host` not through the
    // proxy but at 127.0.0.1:port, whose HTTPS server it trusts by the pin
    // of its key (see TestCertificateAuthority::serverKeyPin) whatever its
    // certificate names.
    void reachDirectly(const std::string& host, uint16_t port, const std::string& keyPin);
    // Kills the process group and reaps the browser.
    void stop();

    // A page load that may end anywhere.
    static constexpr const char* anywhere = "*";

    // Loads url and waits until the page whose location starts with
    // `landsOn` (url itself when empty, any page for `anywhere`; a refresh
    // may lead elsewhere) has had no network activity for half a second.
    PageLoad load(const std::string& url, const std::string& landsOn = "");
    // Runs `script` in the page, which sends a form (or otherwise leaves
    // the page), and waits for the page that starts with `landsOn` as
    // load() does.
    PageLoad submit(const std::string& script, const std::string& landsOn);
    // The value of a script expression in the page; null on failure.
    Json::Value evaluate(const std::string& expression);
    // A function `name(text)` on the global object of every page loaded
    // from now on, whatever its origin; what it is called with is kept in
    // order for calls() (the protocol delivers it, so no page can forge or
    // hide a call, and a call survives the page's navigation).
    bool addBinding(const std::string& name);
    // Every (name, text) given to a binding so far.
    std::vector<std::pair<std::string, std::string>> bindingCalls() const { return bindingCalls_; }
    // The browser's own output, for failure messages.
    std::string output() const;

private:
    using Clock = std::chrono::steady_clock;

    // The result of a command, or an object with "error" (also when no
    // answer came in time).
    Json::Value call(const std::string& method, const Json::Value& params = Json::objectValue,
                     bool toPage = true);
    bool send(const Json::Value& message);
    // The next message, events queued by call() first; null at the deadline.
    Json::Value nextMessage(Clock::time_point deadline);
    Json::Value readMessage(Clock::time_point deadline);
    // Waits for the idle page at destination in the main frame, from the
    // document of `loader` on (empty: the next one).
    PageLoad awaitPage(const std::string& mainFrame, std::string loader, const std::string& destination);
    void noteError(const Json::Value& event, std::vector<std::string>& errors) const;
    void noteBindingCall(const Json::Value& message);

    zarvo::ConfigurationTestDir home_;
    struct DirectHost
    {
        std::string host;
        uint16_t port;
        std::string keyPin;
    };
    std::vector<DirectHost> directHosts_;
    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 1;
    std::string received_;
    std::deque<Json::Value> pendingEvents_;
    std::string pageSession_;
    std::vector<std::pair<std::string, std::string>> bindingCalls_;
};

} // namespace zarvo_test
