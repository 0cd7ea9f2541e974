#include "app/quennic/quennic_main.h"

#include "app/client/api/zarvo_client_api.h"
#include "app/quennic/device_modes.h"
#include "app/quennic/diagnostic_modes.h"
#include "app/quennic/object_tracker_sa.h"
#include "app/quennic/query_modes.h"
#include "app/quennic/quennic_output.h"
#include "app/quennic/signal_watcher.h"
#include "app/quennic/tunnel_stress.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/version.h"
#include "base/zarvothreadcache.h"
#include "util/object_tracker.h"

#include <boost/make_shared.hpp>
#include <boost/program_options.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

ZARVO_LOG_MODULE(DEFAULT);

namespace po = boost::program_options;

namespace zarvo {
namespace quennic {

namespace {

const char* const usageLine = "Usage: quennic_app [options]";
const char* const defaultRangeBase = ".range.zarvo.invalid/status.json";
// shutdown-stress waits this long before it shuts down unless sleep is typed.
constexpr int defaultShutdownDelayMs = 250;

void callbackLogger(const char* line, size_t length)
{
    const int width = static_cast<int>(length);
    std::printf("callback-log: %*.*s\n", width, width, line);
}

struct MainThreadRegistration
{
    MainThreadRegistration() { ZarvoThreadCache_RegisterMainThread("QuennicMAIN"); }
    ~MainThreadRegistration() { ZarvoThreadCache_UnregisterMainThread(); }
};

std::string stringOf(const po::variables_map& vm, const char* name)
{
    return vm.count(name) ? vm[name].as<std::string>() : std::string();
}

std::vector<std::string> listOf(const po::variables_map& vm, const char* name)
{
    return vm.count(name) ? vm[name].as<std::vector<std::string>>() : std::vector<std::string>();
}

int intOf(const po::variables_map& vm, const char* name)
{
    return vm.count(name) ? vm[name].as<int>() : 0;
}

QueryRun queryRunOf(const po::variables_map& vm, std::vector<std::string> queries, bool quiet)
{
    return QueryRun{stringOf(vm, "email"), stringOf(vm, "password"), std::move(queries),
                    vm["times"].as<int>(),  vm["sleep"].as<int>(),   quiet};
}

// The query modes 14 to 17 (and 18 to 21 over a range): the first variant
// whose option is given runs.
bool runQueryVariant(const po::variables_map& vm, const QueryRun& run, bool nologin, bool parallel,
                     bool waitForEver)
{
    if (vm.count("separate-sessions"))
        return testQueryMultiSessionPreCreate(run);
    if (vm.count("new-session-per-thread"))
        return testQueryMultiSession(run);
    if (vm.count("multi-query"))
        return testMultiQuery(run, nologin, intOf(vm, "multi-query"), waitForEver);
    return testQuery(run, nologin, parallel, waitForEver, stringOf(vm, "rpc-interface"));
}

// Modes 1 to 24 in their order; false also when none matched.
bool runMode(const po::variables_map& vm, const po::options_description& options)
{
    const bool quiet = vm.count("quiet");
    const bool nologin = vm.count("nologin");
    const bool parallel = vm.count("parallel-queries");
    const bool waitForEver = vm.count("wait-for-ever");
    const bool query = vm.count("query");
    const std::vector<std::string> queries = listOf(vm, "query");
    const DeviceRun device{stringOf(vm, "email"), stringOf(vm, "password"), query ? queries.front() : "",
                           waitForEver};

    if (vm.count("stun"))
    {
        stunAnalysis(vm["times"].as<int>(), vm["sleep"].as<int>());
        hardExit(0);
    }
    if (vm.count("dns-resolve"))
        resolveDns(stringOf(vm, "dns-resolve"));
    if (vm.count("show-fingerprint"))
        showFingerprint(stringOf(vm, "show-fingerprint"));
    if (vm.count("prefixes"))
        return listPrefixes();
    if (vm.count("certificates"))
        return listCertificates();
    if (vm.count("create-self-signed-certificate"))
    {
        if (!vm.count("email") || !vm.count("password"))
        {
            std::cout << "missing email or password" << std::endl;
            return false;
        }
        return createSelfSignedProfile(stringOf(vm, "email"), stringOf(vm, "password"));
    }
    if (vm.count("devices"))
        return listDevices();
    if (vm.count("reset"))
        return resetPassword(stringOf(vm, "email"));
    if (vm.count("tunnel") && query && vm.count("tunnel-stress"))
        stressTunnels(device.deviceHost, listOf(vm, "tunnel").front(), stringOf(vm, "tunnel-stress"));
    if (vm.count("tunnel") && query)
        return tunnelMode(device, listOf(vm, "tunnel"), stringOf(vm, "basestation-auth-json"));
    if (vm.count("acq-path") && query)
        dataAcquisition(device.email, device.password, queries, stringOf(vm, "acq-path"), intOf(vm, "acq-period"));
    if (vm.count("stream") && query)
        return streamMode(device);
    if (vm.count("echotest") && query)
        return echoMode(device, intOf(vm, "echotest"), vm["echocommand"].as<bool>());
    if (query)
        return runQueryVariant(vm, queryRunOf(vm, queries, quiet), nologin, parallel, waitForEver);
    if (vm.count("rangetest"))
    {
        const auto range = generateQueries(intOf(vm, "range-start"), intOf(vm, "range-end"),
                                           stringOf(vm, "range-base"));
        return runQueryVariant(vm, queryRunOf(vm, range, quiet), nologin, parallel, waitForEver);
    }
    if (vm.count("install-static-resources"))
        return installStaticResources(stringOf(vm, "install-static-resources"));
    if (vm.count("http"))
    {
        const int status = executeHttpGet(stringOf(vm, "http"), false);
        return status >= 200 && status <= 299;
    }
    std::cerr << usageLine << "\n" << options;
    return false;
}

bool parseCommandLine(int argc, char** argv, const po::options_description& options, po::variables_map& vm)
{
    try
    {
        po::store(po::command_line_parser(argc, argv).options(options).positional({}).run(), vm);
        po::notify(vm);
        return true;
    }
    catch (const std::exception&)
    {
        std::cerr << "quennic_app " << std::endl;
        std::cerr << "Illegal options!\n" << usageLine << "\n" << options;
        return false;
    }
}

// The modes that run before the library is started; they end the process
// or return its exit code.
std::optional<int> runEarlyModes(const po::variables_map& vm)
{
    if (vm.count("tunnels-count") && vm.count("tunnels-target-port") && vm.count("tunnels-host-base") &&
        vm.count("tunnels-port-base"))
        startTunnels(stringOf(vm, "tunnels-host-base"), vm["tunnels-port-base"].as<uint16_t>(),
                     vm["tunnels-target-port"].as<uint16_t>(), vm["tunnels-count"].as<uint64_t>());
    if (vm.count("init-stress"))
        return initStress();
    if (vm.count("shutdown-stress"))
        shutdownStress(vm["sleep"].defaulted() ? defaultShutdownDelayMs : vm["sleep"].as<int>());
    if (vm.count("version"))
    {
        std::cout << "quennic_app " << Version() << std::endl;
        return 1;
    }
    return std::nullopt;
}

[[noreturn]] void waitForEver()
{
    std::cout << "Waiting forever..." << std::endl;
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

po::options_description buildOptions()
{
    const unsigned lineLength = po::options_description::m_default_line_length;
    po::options_description general("quennic_app options", lineLength, lineLength / 2);
    general.add_options()
        ("password,A", po::value<std::string>(), "the password for the certificate")
        ("help,h", "show help message")
        ("email,e", po::value<std::string>(), "the email address for the certificate")
        ("query,q", po::value<std::vector<std::string>>(), "query to issue, multiple are allowed")
        ("multi-query,m", po::value<int>(), "send each query m times simultaneously")
        ("times,t", po::value<int>()->default_value(1), "times to refetch the content")
        ("sleep,S", po::value<int>()->default_value(0), "time to sleep between refetch (in ms)")
        ("homedir,H", po::value<std::string>(), "the homedir to use default is .")
        ("stream,s", "open stream to the device (from query)")
        ("quiet,Q", "limited output")
        ("separate-sessions,u", "each query in own thread - create session before each thread")
        ("new-session-per-thread,U", "each query in own thread - create session in each thread")
        ("parallel-queries,p", "query in parallel threads")
        ("rangetest,r", "range test using range-* arguments")
        ("range-base", po::value<std::string>()->default_value(defaultRangeBase), "range base name (without number)")
        ("range-start", po::value<int>(), "number of first device in range")
        ("range-end", po::value<int>(), "number of last device in range")
        ("callback-log", "use the example callback-logger")
        ("echotest", po::value<int>(), "size in bytes to test on echo")
        ("acq-path", po::value<std::string>(), "periodically invoke path on hosts specified with -q")
        ("acq-period", po::value<int>()->default_value(10), "period for data acqusition (seconds)")
        ("echocommand", po::value<bool>()->default_value(false), "use an echo command")
        ("web-service-port,W", po::value<std::string>(), "port for internal web service (0 means disable web service)")
        ("rpc-interface", po::value<std::string>(),
         "invoke using rpc mechanism instead of htmldd and use specified uzarvo_queries.xml file")
        ("dns-hints", po::value<std::string>(),
         "comma separated list of names to resolve to speed up later dns lookups")
        ("dns-resolve", po::value<std::string>(), "Host name to resolve")
        ("init-stress", "")
        ("shutdown-stress", "")
        ("tunnel-stress", po::value<std::string>(), "{tunnel|session|client|timing}")
        ("prefixes", "list protocol prefixes")
        ("certificates", "list client certificates")
        ("show-fingerprint", po::value<std::string>(), "show fingerprint for certificate")
        ("stun", "perform stun analysis and exit")
        ("create-self-signed-certificate", "Create a self signed certificate with the given name")
        ("devices", "list local discoverable devices")
        ("nologin", "do not login as default.")
        ("reset", "reset account password")
        ("wait-for-ever,w", "wait for ever, never shutdown")
        ("install-static-resources", po::value<std::string>(), "install static resources")
        ("basestation-auth-json", po::value<std::string>(),
         "basestation authentication key value pairs encoded in json string")
        ("http", po::value<std::string>(), "http url to retrieve")
        ("nice_exit,x", "exit nicely (closing down zarvo properly)")
        ("version", "print version info (and exit)");
    po::options_description tunnels("Tunnel options", lineLength, lineLength / 2);
    tunnels.add_options()
        ("tunnel", po::value<std::vector<std::string>>(),
         "tunnel string in the form localport:remoteHost:remotePort[:remoteZarvoHost]")
        ("tunnels-host-base", po::value<std::string>(), "0.[devices.zarvo.invalid]")
        ("tunnels-port-base", po::value<uint16_t>(), "local proxy port number base")
        ("tunnels-target-port", po::value<uint16_t>(), "reverse proxy target port number")
        ("tunnels-count", po::value<uint64_t>(), "number of tunnels to create using host and local port number base");
    po::options_description all;
    all.add(general).add(tunnels);
    return all;
}

int runQuennic(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the mask.
    SignalWatcher::blockSignals();
    MainThreadRegistration mainThread;
    SignalWatcher::start();
    unsetenv("LANG");
    setenv("LC_ALL", "C", 1);

    const po::options_description options = buildOptions();
    po::variables_map vm;
    if (!parseCommandLine(argc, argv, options, vm))
        return 1;
    if (vm.count("help"))
    {
        std::cout << usageLine << "\n" << options << std::endl;
        return 1;
    }
    ObjectTrackerSingleton::instance() = boost::make_shared<ObjectTrackerSA>();
    if (std::optional<int> code = runEarlyModes(vm))
        return *code;

    const bool waitForEverGiven = vm.count("wait-for-ever");
    if (vm.count("nice_exit"))
        SignalWatcher::setNiceExit(true);
    const std::string webServicePort = stringOf(vm, "web-service-port");
    if (!webServicePort.empty())
        zarvoSetOption("clientWebServicePort", webServicePort.c_str());
    const std::string homedir = stringOf(vm, "homedir");
    const zarvo_status status = zarvoStartup(homedir.c_str());
    if (status != ZARVO_OK)
    {
        std::cerr << "zarvoStartUp(" << homedir << ") failed: " << status << " (" << zarvoStatusStr(status) << ")"
                  << std::endl;
        return 1;
    }
    if (vm.count("callback-log"))
        zarvoRegisterLogCallback(callbackLogger);
    if (vm.count("dns-hints"))
        zarvoSetOption("dnsHints", stringOf(vm, "dns-hints").c_str());

    const bool succeeded = runMode(vm, options);
    if (waitForEverGiven)
        waitForEver();
    return zarvoShutdown() == ZARVO_OK && succeeded ? 0 : 1;
}

} // namespace quennic
} // namespace zarvo
