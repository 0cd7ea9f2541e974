/*
 * Runs Chromium as a child process and turns the JSON messages on a shared socket pair into
 * blocking calls. start() has to succeed first, because it obtains the page session that call()
 * puts on page commands. While call() waits for its answer it parks the events it reads in
 * pendingEvents_, and awaitPage() takes those before it reads the socket, so a page that reports
 * early is not missed. No thread reads in the background: messages are taken in only while a
 * command or a page load is being waited for.
 */
#include "support/headless_browser.h"

#include "support/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

extern char** environ;

namespace zarvo_test {

namespace {

using Clock = std::chrono::steady_clock;

// A cold start of the browser under a loaded 2-core machine takes a few
// seconds; a page of the web UI waits at most for one LAN discovery.
constexpr auto commandLimit = std::chrono::seconds(30);
constexpr auto loadLimit = std::chrono::seconds(30);
// The descriptors on which --remote-debugging-pipe talks: the browser
// reads commands on the first and writes answers and events on the second.
constexpr int browserReads = 3;
constexpr int browserWrites = 4;
// Above the standard descriptors and the protocol's two.
constexpr int firstFreeDescriptor = 10;
constexpr size_t readChunk = 64 * 1024;

// Malformed text gives null, the value readMessage() also returns for a timeout or a closed
// socket, so its callers give up in the same way.
Json::Value parseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        return Json::nullValue;
    return value;
}

// Without indentation the text is a single line. Control characters inside strings are escaped, so
// the NUL that send() appends is the only one in a message.
std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// In the forked child of a threaded program: async-signal-safe calls only.
// Its own session, so that killing the group ends the browser's helper
// processes too; killed with the test program. The protocol's socket is
// both of the browser's protocol descriptors.
[[noreturn]] void runBrowser(char* const* args, char* const* environment, int protocol, const char* logPath,
                             pid_t parent)
{
    // The parent may have died before prctl took effect, and then no signal would ever come; the
    // changed parent id reveals that case.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    // A freshly forked child leads no process group, so this succeeds and makes its process id the
    // group id that stop() signals as -pid_.
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    // Append mode lets both output streams share the file without overwriting each other, and a
    // later start adds to what output() returns.
    const int log = open(logPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || log < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0 ||
        dup2(log, STDERR_FILENO) < 0 || dup2(protocol, browserReads) < 0 || dup2(protocol, browserWrites) < 0)
        _exit(127);
    // Closes whatever else the test program had open, along with the originals of the copies just
    // made, so that the browser can't keep the test's sockets or files alive.
    close_range(browserWrites + 1, ~0U, 0);
    // Returns only on failure. The exit then closes the child's end of the socket, which start()
    // notices at its first command.
    execve(args[0], args, environment);
    _exit(127);
}

// Never negative, since poll() would take that as waiting without a limit. At 0 it still picks up
// data that has already arrived.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

// pid_ and the socket are overwritten here, so a running browser has to be stopped first. A
// failure after the fork leaves both in place for stop() or the destructor to clean up, and the
// log readable through output().
std::string HeadlessBrowser::start(uint16_t proxyPort)
{
    // Checked ahead of the fork because a failed execve in the child would show only as a closed
    // socket, without the reason.
    if (access(program, X_OK) != 0)
        return std::string(program) +
               " is missing: bash scripts/install-deps.sh --with-tests installs chromium-headless-shell";
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return std::string("no socket pair for the protocol: ") + std::strerror(errno);
    // Far from the descriptors that the child's dup2 calls overwrite.
    const int ours = fcntl(ends[0], F_DUPFD_CLOEXEC, firstFreeDescriptor);
    // If the child's end were already 4, dup2 onto 4 would do nothing and leave close-on-exec set,
    // and the browser would start without its output descriptor. From 10 upwards the numbers can't
    // coincide.
    const int theirs = fcntl(ends[1], F_DUPFD_CLOEXEC, firstFreeDescriptor);
    close(ends[0]);
    close(ends[1]);
    if (ours < 0 || theirs < 0)
        return "no descriptors for the protocol";

    // All strings and pointer arrays are built before the fork, as the child may not allocate. The
    // URL stays the last argument: later options are inserted just before it.
    std::vector<std::string> argv = {program,
                                     "--remote-debugging-pipe",
                                     "--no-sandbox",
                                     "--user-data-dir=" + home_.file("profile"),
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-dev-shm-usage",
                                     "--proxy-server=127.0.0.1:" + std::to_string(proxyPort),
                                     "about:blank"};
    // Loopback, too, goes through the proxy: nothing else answers.
    std::string bypassed = "<-loopback>";
    std::string mapped;
    std::string pins;
    for (const DirectHost& direct : directHosts_) {
        bypassed += ";" + direct.host;
        mapped += (mapped.empty() ? "MAP " : ",MAP ") + direct.host + " 127.0.0.1:" + std::to_string(direct.port);
        pins += (pins.empty() ? "" : ",") + direct.keyPin;
    }
    argv.insert(argv.end() - 1, "--proxy-bypass-list=" + bypassed);
    if (!directHosts_.empty()) {
        argv.insert(argv.end() - 1, "--host-resolver-rules=" + mapped);
        argv.insert(argv.end() - 1, "--ignore-certificate-errors-spki-list=" + pins);
    }
    // The inherited HOME is left out so that the name doesn't occur twice. The comparison includes
    // the equals sign, so a variable such as HOMEPAGE is kept.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "HOME=", 5) != 0)
            environment.emplace_back(*variable);
    environment.push_back("HOME=" + home_.path());
    // These pointers refer into argv and environment, so neither vector may change between here
    // and the fork.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> variables;
    for (const std::string& variable : environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);
    const std::string logPath = home_.file("browser.log");

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0)
        runBrowser(args.data(), variables.data(), theirs, logPath.c_str(), parent);
    // With the parent's copy gone, the browser's exit shows as end of file on our socket instead
    // of a wait for the full limit.
    close(theirs);
    // Set before the fork result is checked, so that stop() closes the socket even when there is
    // no child.
    toBrowser_ = ours;
    fromBrowser_ = ours;
    if (pid_ < 0)
        return std::string("fork failed: ") + std::strerror(errno);

    // One browser context per browser: no cookie or cache of an earlier
    // scenario's browser can be in it.
    const Json::Value context = call("Target.createBrowserContext", Json::objectValue, false);
    if (context.isMember("error"))
        return "no browser context: " + compact(context) + "\n" + output();
    Json::Value target;
    target["url"] = "about:blank";
    target["browserContextId"] = context["browserContextId"];
    const Json::Value created = call("Target.createTarget", target, false);
    if (created.isMember("error"))
        return "no page: " + compact(created);
    Json::Value attach;
    attach["targetId"] = created["targetId"];
    // Flattened, the page's messages travel on the same socket as the browser's own, told apart by
    // their sessionId.
    attach["flatten"] = true;
    const Json::Value attached = call("Target.attachToTarget", attach, false);
    if (attached.isMember("error"))
        return "can't attach to the page: " + compact(attached);
    // Has to be set before the commands below, which go to the page by default and carry this id.
    pageSession_ = attached["sessionId"].asString();
    Json::Value lifecycle;
    lifecycle["enabled"] = true;
    // The browser reports page, script and log events only for domains that are enabled;
    // noteError() and awaitPage() depend on them.
    for (const char* method : {"Page.enable", "Runtime.enable", "Log.enable"}) {
        const Json::Value enabled = call(method);
        if (enabled.isMember("error"))
            return std::string(method) + " failed: " + compact(enabled);
    }
    const Json::Value lifecycleEnabled = call("Page.setLifecycleEventsEnabled", lifecycle);
    if (lifecycleEnabled.isMember("error"))
        return "no lifecycle events: " + compact(lifecycleEnabled);
    return "";
}

void HeadlessBrowser::reachDirectly(const std::string& host, uint16_t port, const std::string& keyPin)
{
    directHosts_.push_back({host, port, keyPin});
}

void HeadlessBrowser::stop()
{
    // Makes repeated calls harmless, and keeps kill() from being given 1, the init process, when
    // pid_ is still -1.
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Both members hold the same descriptor, so it is closed once.
    if (toBrowser_ >= 0)
        close(toBrowser_);
    toBrowser_ = fromBrowser_ = -1;
}

std::string HeadlessBrowser::output() const
{
    return zarvo::readFile(home_.file("browser.log"));
}

HeadlessBrowser::PageLoad HeadlessBrowser::load(const std::string& url, const std::string& landsOn)
{
    // What an earlier page still reported is that page's.
    pendingEvents_.clear();
    Json::Value navigate;
    navigate["url"] = url;
    const Json::Value navigation = call("Page.navigate", navigate);
    // A navigation can fail inside a successful answer, for instance on a refused connection;
    // errorText then holds the reason.
    if (navigation.isMember("error") || !navigation["errorText"].asString().empty()) {
        PageLoad result;
        result.failure = "the navigation failed: " + compact(navigation);
        return result;
    }
    // The loader id names the new document, so a late idle event of the previous one doesn't end
    // the wait.
    return awaitPage(navigation["frameId"].asString(), navigation["loaderId"].asString(),
                     landsOn.empty() ? url : landsOn);
}

HeadlessBrowser::PageLoad HeadlessBrowser::submit(const std::string& script, const std::string& landsOn)
{
    pendingEvents_.clear();
    // Lifecycle events come from every frame; with this id awaitPage() can ignore those of
    // embedded ones.
    const std::string mainFrame = call("Page.getFrameTree")["frameTree"]["frame"]["id"].asString();
    Json::Value params;
    params["expression"] = script;
    const Json::Value evaluated = call("Runtime.evaluate", params);
    if (evaluated.isMember("error") || evaluated.isMember("exceptionDetails")) {
        PageLoad result;
        result.failure = "the script failed: " + compact(evaluated);
        return result;
    }
    // The empty loader matches no document until an init event names the next one, so the page
    // being left can't pass for the result.
    return awaitPage(mainFrame, "", landsOn);
}

// One deadline covers the whole chain of documents, and errors of each page on the way are
// collected. If A refreshes to B and B is the destination, the idle event of A only records its
// URL; the init event of B then switches loader, and B's idle event ends the wait. The destination
// is compared as a prefix, so "/a" at the end also accepts "/ab".
HeadlessBrowser::PageLoad HeadlessBrowser::awaitPage(const std::string& mainFrame, std::string loader,
                                                     const std::string& destination)
{
    PageLoad result;
    const auto deadline = Clock::now() + loadLimit;
    while (true) {
        const Json::Value message = nextMessage(deadline);
        if (message.isNull()) {
            result.failure = "no idle page at " + destination + " within the limit; last at " + result.finalUrl;
            return result;
        }
        noteError(message, result.errors);
        if (message["method"].asString() != "Page.lifecycleEvent")
            continue;
        const Json::Value& event = message["params"];
        if (event["frameId"].asString() != mainFrame)
            continue;
        // A refresh starts another document in the same frame.
        if (event["name"].asString() == "init")
            loader = event["loaderId"].asString();
        if (event["name"].asString() != "networkIdle" || event["loaderId"].asString() != loader)
            continue;
        // This runs a command in the middle of the wait; events read meanwhile are queued and
        // handled by the next rounds of the loop.
        result.finalUrl = evaluate("location.href").asString();
        if (destination == anywhere || result.finalUrl.compare(0, destination.size(), destination) == 0)
            return result;
    }
}

Json::Value HeadlessBrowser::evaluate(const std::string& expression)
{
    Json::Value params;
    params["expression"] = expression;
    // Asks for the value itself as JSON instead of a handle to an object in the page. An
    // expression that yields undefined has no value and so gives null.
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    const Json::Value evaluated = call("Runtime.evaluate", params);
    if (evaluated.isMember("error") || evaluated.isMember("exceptionDetails"))
        return Json::nullValue;
    return evaluated["result"]["value"];
}

bool HeadlessBrowser::addBinding(const std::string& name)
{
    Json::Value params;
    params["name"] = name;
    return !call("Runtime.addBinding", params).isMember("error");
}

// Kept wherever the message is read: a page load drops the events of the
// page before it, but not what a binding was given.
void HeadlessBrowser::noteBindingCall(const Json::Value& message)
{
    if (message["method"].asString() != "Runtime.bindingCalled" || message["sessionId"].asString() != pageSession_)
        return;
    bindingCalls_.emplace_back(message["params"]["name"].asString(), message["params"]["payload"].asString());
}

Json::Value HeadlessBrowser::call(const std::string& method, const Json::Value& params, bool toPage)
{
    Json::Value message;
    const int id = nextId_++;
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    if (toPage)
        message["sessionId"] = pageSession_;
    Json::Value failure;
    if (!send(message)) {
        failure["error"] = "the browser's protocol socket is closed";
        return failure;
    }
    const auto deadline = Clock::now() + commandLimit;
    while (true) {
        Json::Value received = readMessage(deadline);
        if (received.isNull()) {
            failure["error"] = "no answer to " + method + " within the limit";
            return failure;
        }
        // A protocol error is returned as the whole message, so callers find "error" at the same
        // place as in the failures made here.
        if (received.isMember("id") && received["id"].asInt() == id)
            return received.isMember("error") ? received : received["result"];
        // An answer to an earlier command that timed out has an id but no method and is dropped:
        // waiting for 8, a late answer to 7 is skipped.
        if (received.isMember("method"))
            pendingEvents_.push_back(std::move(received));
    }
}

bool HeadlessBrowser::send(const Json::Value& message)
{
    const std::string bytes = compact(message) + '\0';
    size_t sent = 0;
    // The socket may take only part of a long message, so the rest is sent in further rounds.
    // MSG_NOSIGNAL makes a dead browser an error return instead of a signal that ends the test
    // program.
    while (toBrowser_ >= 0 && sent < bytes.size()) {
        const ssize_t written = ::send(toBrowser_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        sent += static_cast<size_t>(written);
    }
    return sent == bytes.size();
}

Json::Value HeadlessBrowser::nextMessage(Clock::time_point deadline)
{
    if (pendingEvents_.empty())
        return readMessage(deadline);
    Json::Value event = std::move(pendingEvents_.front());
    pendingEvents_.pop_front();
    return event;
}

Json::Value HeadlessBrowser::readMessage(Clock::time_point deadline)
{
    while (fromBrowser_ >= 0) {
        // The buffer is searched before polling because one read can bring several messages. After
        // "{a}", NUL, "{b}", NUL, "{c", two calls return without touching the socket and the third
        // reads on for the rest of c.
        const size_t end = received_.find('\0');
        if (end != std::string::npos) {
            const std::string text = received_.substr(0, end);
            received_.erase(0, end + 1);
            Json::Value message = parseJson(text);
            noteBindingCall(message);
            return message;
        }
        pollfd readable{fromBrowser_, POLLIN, 0};
        const int ready = poll(&readable, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return Json::nullValue;
        char chunk[readChunk];
        const ssize_t count = read(fromBrowser_, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero means that the browser closed its end, typically by exiting; waiting longer would
        // bring nothing.
        if (count <= 0)
            return Json::nullValue;
        received_.append(chunk, static_cast<size_t>(count));
    }
    return Json::nullValue;
}

// Script errors, console errors and error-level log entries of the page,
// failed sub-resource loads among them, one line each.
void HeadlessBrowser::noteError(const Json::Value& event, std::vector<std::string>& errors) const
{
    // Events of the browser itself carry no sessionId, so they don't count as errors of the page.
    if (event["sessionId"].asString() != pageSession_)
        return;
    const std::string method = event["method"].asString();
    const Json::Value& params = event["params"];
    if (method == "Runtime.exceptionThrown") {
        const Json::Value& details = params["exceptionDetails"];
        errors.push_back("exception: " + details["text"].asString() + " " +
                         details["exception"]["description"].asString() + " at " + details["url"].asString() +
                         ":" + std::to_string(details["lineNumber"].asInt()));
        return;
    }
    if (method == "Runtime.consoleAPICalled" &&
        (params["type"].asString() == "error" || params["type"].asString() == "assert")) {
        // The arguments may be of any type, so they are written as JSON, which also keeps the
        // entry on one line.
        errors.push_back("console." + params["type"].asString() + ": " + compact(params["args"]));
        return;
    }
    if (method == "Log.entryAdded" && params["entry"]["level"].asString() == "error")
        errors.push_back("log (" + params["entry"]["source"].asString() + "): " + params["entry"]["text"].asString() +
                         " " + params["entry"]["url"].asString());
}

} // namespace zarvo_test
