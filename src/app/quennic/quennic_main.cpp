/*
 * Turns the command line into one run of the client. runCommandLine sets up signals, parses and
 * checks the options, and lets the early modes run, which start the library themselves or do not
 * need it; then it checks the data directory, starts the library and hands over to runMode. That
 * picks the first entry of the mode table whose options are given and runs it. Option names are
 * plain strings shared by buildOptions, the table and the accessors, so they must agree in
 * spelling and value type. The exit code is 0 only when the mode and the shutdown both succeed,
 * apart from modes that end earlier.
 */
#include "app/quennic/quennic_main.h"

#include "app/client/api/zarvo_client_api.h"
#include "app/quennic/device_modes.h"
#include "app/quennic/diagnostic_modes.h"
#include "app/quennic/query_modes.h"
#include "app/quennic/quennic_output.h"
#include "app/quennic/setup_checks.h"
#include "app/quennic/signal_watcher.h"
#include "app/quennic/tunnel_stress.h"
#include "app/quennic/tunnel_string.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/version.h"
#include "base/zarvothreadcache.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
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
constexpr long long maxPort = 65535;
// Set in the environment, the run ends once its arguments are accepted, with
// exit code 0 when the library would start, before it starts: the run script
// asks so before it installs anything.
const char* const checkArgumentsOnlyVariable = "QUENNIC_APP_CHECK_ARGUMENTS_ONLY";

void callbackLogger(const char* line, size_t length)
{
    // The line comes with a length and is not assumed to end in a zero: the precision stops printf
    // after that many bytes. Width and precision taken from arguments must be int, hence the cast.
    const int width = static_cast<int>(length);
    std::printf("callback-log: %*.*s\n", width, width, line);
    // Lines come from the log thread at any time, also while the client only
    // waits: into a pipe or a file they would otherwise sit in the buffer.
    std::fflush(stdout);
}

// Ties the registration to a scope, so that every return from runCommandLine undoes it.
struct MainThreadRegistration
{
    MainThreadRegistration() { ZarvoThreadCache_RegisterMainThread("QuennicMAIN"); }
    ~MainThreadRegistration() { ZarvoThreadCache_UnregisterMainThread(); }
};

// An option that was not given reads as an empty string, so callers cannot tell it from one given
// empty. The option must be declared as a string, as the conversion throws on another type.
std::string stringOf(const po::variables_map& vm, const char* name)
{
    return vm.count(name) ? vm[name].as<std::string>() : std::string();
}

std::vector<std::string> listOf(const po::variables_map& vm, const char* name)
{
    return vm.count(name) ? vm[name].as<std::vector<std::string>>() : std::vector<std::string>();
}

// A missing option reads as 0; where that matters, callers test the count first.
int intOf(const po::variables_map& vm, const char* name)
{
    return vm.count(name) ? vm[name].as<int>() : 0;
}

QueryRun queryRunOf(const po::variables_map& vm, std::vector<std::string> queries, bool quiet)
{
    // times and sleep are read without a test because buildOptions gives them defaults. The values
    // follow the order of QueryRun's fields.
    return QueryRun{stringOf(vm, "email"), stringOf(vm, "password"), std::move(queries),
                    vm["times"].as<int>(),  vm["sleep"].as<int>(),   quiet};
}

// The query modes 14 to 17 (and 18 to 21 over a range): the first variant
// whose option is given runs.
bool runQueryVariant(const po::variables_map& vm, const QueryRun& run, bool nologin, bool parallel,
                     bool waitForEver)
{
    // The two variants with separate sessions take nothing but the run itself, so nologin,
    // parallel and waitForEver have no effect on them. The RPC interface reaches only the plain
    // variant at the end.
    if (vm.count("separate-sessions"))
        return testQueryMultiSessionPreCreate(run);
    if (vm.count("new-session-per-thread"))
        return testQueryMultiSession(run);
    if (vm.count("multi-query"))
        return testMultiQuery(run, nologin, intOf(vm, "multi-query"), waitForEver);
    return testQuery(run, nologin, parallel, waitForEver, stringOf(vm, "rpc-interface"));
}

// A mode of the table of modes: it is chosen when all its options are given
// (and -q when it needs a device host); the first chosen one runs. A failed
// run names the deployment keys still at their placeholder among `keys`.
struct Mode
{
    // Names as declared in buildOptions. A misspelt one would count as not given, and its mode
    // could never be chosen.
    std::vector<const char*> options;
    bool needsQuery;
    // Returns whether the mode succeeded; some entries end the process instead of returning.
    std::function<bool()> run;
    std::vector<DeploymentKey> keys;
};

const std::vector<DeploymentKey> deviceKeys{DeploymentKey::controller, DeploymentKey::stunServer};

// The order of the entries is their priority, as runMode takes the first that matches. The lambdas
// hold vm by reference, so the table must not outlive it; the locals of this function are captured
// by value because they are gone once it returns.
std::vector<Mode> modeTable(const po::variables_map& vm)
{
    const bool quiet = vm.count("quiet");
    const bool nologin = vm.count("nologin");
    const bool parallel = vm.count("parallel-queries");
    const bool waitForEver = vm.count("wait-for-ever");
    const std::vector<std::string> queries = listOf(vm, "query");
    // Without a query the device host is empty. The modes that use it are marked as needing a
    // query, so they do not run in that case.
    const DeviceRun device{stringOf(vm, "email"), stringOf(vm, "password"), queries.empty() ? "" : queries.front(),
                           waitForEver};
    return {
        {{"stun"}, false, [&vm]() -> bool {
             const bool reached = stunAnalysis(vm["times"].as<int>(), vm["sleep"].as<int>());
             // Reported here and not by runMode, because hardExit ends the process and the result
             // never gets back there.
             if (!reached)
                 reportPlaceholders({DeploymentKey::stunServer});
             // The lambda returns nothing, so its bool return type has to be spelled out; it would
             // otherwise be deduced as void, which does not fit the table's function type.
             hardExit(0);
         }, {}},
        {{"dns-resolve"}, false, [&vm]() -> bool { resolveDns(stringOf(vm, "dns-resolve")); }, {}},
        {{"show-fingerprint"}, false, [&vm]() -> bool { showFingerprint(stringOf(vm, "show-fingerprint")); }, {}},
        {{"prefixes"}, false, listPrefixes, {}},
        {{"certificates"}, false, listCertificates, {}},
        {{"create-self-signed-certificate"}, false, [&vm] {
             // Both options are tested for being given, not for being filled, so an explicitly
             // empty password passes.
             if (!vm.count("email") || !vm.count("password"))
             {
                 std::cout << "missing email or password" << std::endl;
                 return false;
             }
             return createSelfSignedProfile(stringOf(vm, "email"), stringOf(vm, "password"));
         }, {}},
        {{"devices"}, false, listDevices, {}},
        {{"reset"}, false, [&vm] { return resetPassword(stringOf(vm, "email")); }, {DeploymentKey::portal}},
        {{"tunnel", "tunnel-stress"}, true, [&vm, device]() -> bool {
             // This entry must stay before the plain tunnel mode, which matches the same command
             // line as well. Only the first tunnel string is used; there is one, since the mode
             // requires the option.
             stressTunnels(device.deviceHost, listOf(vm, "tunnel").front(), stringOf(vm, "tunnel-stress"));
         }, {}},
        {{"tunnel"}, true, [&vm, device] {
             return tunnelMode(device, listOf(vm, "tunnel"), stringOf(vm, "basestation-auth-json"));
         }, {}},
        {{"acq-path"}, true, [&vm, device, queries]() -> bool {
             dataAcquisition(device.email, device.password, queries, stringOf(vm, "acq-path"),
                             intOf(vm, "acq-period"));
         }, {}},
        {{"stream"}, true, [device] { return streamMode(device); }, deviceKeys},
        {{"echotest"}, true, [&vm, device] {
             return echoMode(device, intOf(vm, "echotest"), vm["echocommand"].as<bool>());
         }, deviceKeys},
        {{"query"}, false, [&vm, queries, quiet, nologin, parallel, waitForEver] {
             return runQueryVariant(vm, queryRunOf(vm, queries, quiet), nologin, parallel, waitForEver);
         }, deviceKeys},
        {{"rangetest"}, false, [&vm, quiet, nologin, parallel, waitForEver] {
             // A range-start or range-end that was not given counts as 0. The generated names then
             // run through the same variants as typed queries.
             const auto range = generateQueries(intOf(vm, "range-start"), intOf(vm, "range-end"),
                                                stringOf(vm, "range-base"));
             return runQueryVariant(vm, queryRunOf(vm, range, quiet), nologin, parallel, waitForEver);
         }, deviceKeys},
        {{"install-static-resources"}, false,
         [&vm] { return installStaticResources(stringOf(vm, "install-static-resources")); }, {}},
        {{"http"}, false, [&vm] { return httpMode(stringOf(vm, "http")); }, {}},
    };
}

bool allGiven(const po::variables_map& vm, const Mode& mode)
{
    return std::all_of(mode.options.begin(), mode.options.end(), [&vm](const char* name) { return vm.count(name); });
}

bool chosen(const po::variables_map& vm, const Mode& mode)
{
    return allGiven(vm, mode) && (!mode.needsQuery || vm.count("query"));
}

std::string optionNames(const Mode& mode)
{
    // Gives "--tunnel --tunnel-stress" for a mode with these two options.
    std::string names;
    for (const char* name : mode.options)
        names += (names.empty() ? "--" : " --") + std::string(name);
    return names;
}

// Whether a mode reads the option: its own, or the device host (-q) that a
// device mode needs.
bool reads(const Mode& mode, const std::string& name)
{
    return (mode.needsQuery && name == "query") ||
           std::find(mode.options.begin(), mode.options.end(), name) != mode.options.end();
}

// A mode that reads every option of another covers that one too
// (--tunnel --tunnel-stress is not also --tunnel, --echotest -q HOST is not
// also a query of HOST).
bool covers(const Mode& running, const Mode& other)
{
    return std::all_of(other.options.begin(), other.options.end(),
                       [&running](const char* name) { return reads(running, name); });
}

// One line per mode option that cannot run: it lacks its device host, or an
// earlier mode of the table runs in its place.
void reportModesNotRun(const po::variables_map& vm, const std::vector<Mode>& modes, const Mode* running)
{
    for (const Mode& mode : modes)
    {
        // Passes over modes the user did not ask for, the one that runs, and those whose options
        // the running mode reads anyway.
        if (!allGiven(vm, mode) || &mode == running || (running && covers(*running, mode)))
            continue;
        // All options of the mode are given at this point, so if it is not chosen, only -q is
        // missing. If it is chosen, the search in runMode found a mode as well, so running is not
        // null in the other branch. With --stream --http URL and no -q, the HTTP mode runs and
        // --stream is told to add a host; with --stun -q HOST, --query is reported as ignored.
        if (!chosen(vm, mode))
            std::cerr << "quennic_app: " << optionNames(mode) << " needs the device host: add -q HOST" << std::endl;
        else
            std::cerr << "quennic_app: " << optionNames(mode) << " is ignored: " << optionNames(*running)
                      << " runs (one mode per run)" << std::endl;
    }
}

// Modes 1 to 24 in their order; false also when none matched.
bool runMode(const po::variables_map& vm, const po::options_description& options)
{
    const std::vector<Mode> modes = modeTable(vm);
    const auto running = std::find_if(modes.begin(), modes.end(), [&vm](const Mode& mode) { return chosen(vm, mode); });
    // Comes before the run because several modes end the process and would leave the ignored
    // options unmentioned. The pointer refers into modes, and the comparison by address relies on
    // that.
    reportModesNotRun(vm, modes, running == modes.end() ? nullptr : &*running);
    if (running == modes.end())
    {
        std::cerr << usageLine << "\n" << options;
        return false;
    }
    const bool succeeded = running->run();
    // Prints something useful only for modes that list keys; the others pass an empty list.
    if (!succeeded)
        reportPlaceholders(running->keys);
    return succeeded;
}

bool parseCommandLine(int argc, char** argv, const po::options_description& options, po::variables_map& vm)
{
    try
    {
        // The empty positional list makes a stray word an error; without it such a word would be
        // dropped silently.
        po::store(po::command_line_parser(argc, argv).options(options).positional({}).run(), vm);
        // store only fills the map; notify completes it and can throw too, so both are inside the
        // try block.
        po::notify(vm);
        return true;
    }
    catch (const std::exception& error)
    {
        std::cerr << "quennic_app " << std::endl;
        std::cerr << "Illegal options!\n" << usageLine << "\n" << options;
        // The usage never names the option; the parser's reason does.
        std::cerr << "quennic_app: " << error.what() << std::endl;
        return false;
    }
}

// Returns the message for a bad port, or nothing when the option is missing or fine. It serves
// options declared as int and as string alike; offMeaning is used only when 0 is allowed, to say
// what 0 does.
std::optional<std::string> portProblem(const po::variables_map& vm, const char* name, bool zeroMeansOff,
                                       const char* offMeaning = "")
{
    if (!vm.count(name))
        return std::nullopt;
    const auto& value = vm[name].value();
    std::string text;
    // Stays at -1 for text that is not a number, which the range test below then refuses.
    long long port = -1;
    // The pointer form of any_cast gives null for another type instead of throwing, which is how
    // the two kinds of option are told apart.
    if (const auto* number = boost::any_cast<int>(&value))
    {
        port = *number;
        text = std::to_string(*number);
    }
    else
    {
        // An empty one leaves the library's setting alone.
        text = boost::any_cast<std::string>(value);
        if (text.empty())
            return std::nullopt;
        // At most five digits, so the conversion cannot overflow. "80a" and "000080" keep the -1
        // and are refused; "99999" is converted and then fails the upper limit.
        if (text.size() <= 5 && std::all_of(text.begin(), text.end(), ::isdigit))
            port = std::stoll(text);
    }
    const long long lowest = zeroMeansOff ? 0 : 1;
    if (port >= lowest && port <= maxPort)
        return std::nullopt;
    // For --web-service-port 70000 this reads "must be a port 1-65535, or 0 for no web service,
    // not 70000".
    return "quennic_app: --" + std::string(name) + " must be a port 1-65535" +
           (zeroMeansOff ? std::string(", or 0 ") + offMeaning : std::string()) + ", not " + text;
}

// A tunnel's local port beyond a port number; 0 lets the system choose one.
// A string that does not parse is the tunnel mode's to report.
std::optional<std::string> tunnelPortProblem(const po::variables_map& vm)
{
    for (const std::string& text : listOf(vm, "tunnel"))
    {
        int localPort = 0;
        int remotePort = 0;
        std::string remoteHost;
        std::string deviceHost;
        if (parseTunnelString(text, localPort, remoteHost, remotePort, deviceHost) &&
            (localPort < 0 || localPort > maxPort))
            return "quennic_app: --tunnel " + text + ": the local port must be 0-65535 (0: any free port), not " +
                   std::to_string(localPort);
    }
    return std::nullopt;
}

// The numbers outside the values the options have a meaning for; they are
// refused before anything runs. `sleep` <= 0 means no pause, `times` 0 no
// pass, both kept.
std::optional<std::string> optionValueProblem(const po::variables_map& vm)
{
    // No test for presence is needed, as the option has a default.
    if (vm["times"].as<int>() < 0)
        return "quennic_app: --times must be 0 or more (0: no pass), not " + std::to_string(vm["times"].as<int>());
    if (vm.count("tunnels-count") && vm["tunnels-count"].as<long long>() < 0)
        return "quennic_app: --tunnels-count must be 0 or more, not " +
               std::to_string(vm["tunnels-count"].as<long long>());
    if (vm.count("echotest") && vm["echotest"].as<int>() < 1)
        return "quennic_app: --echotest must be 1 or more (bytes), not " + std::to_string(vm["echotest"].as<int>());
    // The checks run in this order, and only the first problem is reported.
    for (auto problem : {portProblem(vm, "web-service-port", true, "for no web service"),
                         portProblem(vm, "tunnels-port-base", false), portProblem(vm, "tunnels-target-port", false),
                         tunnelPortProblem(vm)})
        if (problem)
            return problem;
    return std::nullopt;
}

// The modes that run before the library is started; they end the process
// or return its exit code.
int refuse(const std::string& problem)
{
    std::cerr << problem << std::endl;
    return 1;
}

// An empty result means that none of these modes was asked for and the normal run goes on.
std::optional<int> runEarlyModes(const po::variables_map& vm)
{
    // All four options are needed; with fewer of them no early mode starts and the run continues
    // to the mode table.
    const bool massTunnels = vm.count("tunnels-count") && vm.count("tunnels-target-port") &&
                             vm.count("tunnels-host-base") && vm.count("tunnels-port-base");
    // These start the library on the default data directory, whatever --homedir says.
    if (massTunnels || vm.count("init-stress") || vm.count("shutdown-stress"))
        if (std::optional<std::string> problem = dataDirectoryProblem(""))
            return refuse(*problem);
    // optionValueProblem has already refused a negative count, so the cast to unsigned does not
    // wrap.
    if (massTunnels)
        startTunnels(stringOf(vm, "tunnels-host-base"), vm["tunnels-port-base"].as<int>(),
                     vm["tunnels-target-port"].as<int>(), static_cast<uint64_t>(vm["tunnels-count"].as<long long>()));
    if (vm.count("init-stress"))
        return initStress();
    // defaulted() tells a missing option from a typed one: --sleep 0 shuts down without a delay,
    // while leaving it out waits 250 ms.
    if (vm.count("shutdown-stress"))
        shutdownStress(vm["sleep"].defaulted() ? defaultShutdownDelayMs : vm["sleep"].as<int>());
    if (vm.count("version"))
    {
        std::cout << "quennic_app " << Version() << std::endl;
        return 1;
    }
    return std::nullopt;
}

// Does not return, so neither the shutdown nor the exit code of the mode is reached after it.
[[noreturn]] void waitForEver()
{
    std::cout << "Waiting forever..." << std::endl;
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

// The single place where options are declared. The other functions read them by name with a fixed
// type, and a type changed here alone makes those reads throw at run time.
po::options_description buildOptions()
{
    // The second length is the least room kept for the descriptions; half the line lets long
    // option names have the other half.
    const unsigned lineLength = po::options_description::m_default_line_length;
    po::options_description general("quennic_app options", lineLength, lineLength / 2);
    // The letter after a comma is the short form. An option with a default counts as given in
    // every run, so one that selects a mode must not have a default: its mode would then always
    // match.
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
    // A group of its own, so the help text shows it under a separate heading; both groups are
    // joined below for parsing.
    po::options_description tunnels("Tunnel options", lineLength, lineLength / 2);
    tunnels.add_options()
        ("tunnel", po::value<std::vector<std::string>>(),
         "tunnel string in the form localport:remoteHost:remotePort[:remoteZarvoHost]")
        ("tunnels-host-base", po::value<std::string>(), "0.[devices.zarvo.invalid]")
        // Read as signed numbers, so that a negative one is refused rather than wrapped.
        ("tunnels-port-base", po::value<int>(), "local proxy port number base")
        ("tunnels-target-port", po::value<int>(), "reverse proxy target port number")
        ("tunnels-count", po::value<long long>(), "number of tunnels to create using host and local port number base");
    po::options_description all;
    all.add(general).add(tunnels);
    return all;
}

namespace {

int runCommandLine(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the mask.
    SignalWatcher::blockSignals();
    // Lives until this function returns, so the registration covers the library's start and
    // shutdown.
    MainThreadRegistration mainThread;
    SignalWatcher::start();
    // LC_ALL overrides the other locale variables, so code that takes its locale from the
    // environment from here on gets the C locale.
    unsetenv("LANG");
    setenv("LC_ALL", "C", 1);

    const po::options_description options = buildOptions();
    po::variables_map vm;
    if (!parseCommandLine(argc, argv, options, vm))
        return 1;
    // Answered before the values are checked, so the help still appears beside an option with a
    // bad value. Like --version, it ends with code 1.
    if (vm.count("help"))
    {
        std::cout << usageLine << "\n" << options << std::endl;
        return 1;
    }
    // Runs before the check-only exit, so a script that asks for the check also learns about bad
    // values.
    if (std::optional<std::string> problem = optionValueProblem(vm))
        return refuse(*problem);
    // --version gives 1, the same code it gives in a normal run, where it also ends before the
    // library starts.
    if (std::getenv(checkArgumentsOnlyVariable))
        return vm.count("version") ? 1 : 0;
    if (std::optional<int> code = runEarlyModes(vm))
        return *code;

    const bool waitForEverGiven = vm.count("wait-for-ever");
    // Has to be set before the mode runs, since stunAnalysis asks for it at its end.
    if (vm.count("nice_exit"))
        SignalWatcher::setNiceExit(true);
    const std::string webServicePort = stringOf(vm, "web-service-port");
    // Only an empty value is skipped; "0" is passed on, and that is the one that disables the web
    // service.
    if (!webServicePort.empty())
        zarvoSetOption("clientWebServicePort", webServicePort.c_str());
    // Empty when not given; the directory check and the startup both receive the same value.
    const std::string homedir = stringOf(vm, "homedir");
    if (std::optional<std::string> problem = dataDirectoryProblem(homedir))
        return refuse(*problem);
    const zarvo_status status = zarvoStartup(homedir.c_str());
    if (status != ZARVO_OK)
    {
        std::cerr << "zarvoStartUp(" << homedir << ") failed: " << status << " (" << zarvoStatusStr(status) << ")"
                  << std::endl;
        return 1;
    }
    reportConfigurationFile();
    // Registered after the startup, so lines logged while the library starts do not reach the
    // callback.
    if (vm.count("callback-log"))
        zarvoRegisterLogCallback(callbackLogger);
    if (vm.count("dns-hints"))
        zarvoSetOption("dnsHints", stringOf(vm, "dns-hints").c_str());

    const bool succeeded = runMode(vm, options);
    // Applies after a failed mode too: the process then stays up instead of returning an error
    // code.
    if (waitForEverGiven)
        waitForEver();
    // The shutdown is the left operand, so it takes place even when the mode failed. Both must
    // succeed for 0.
    return zarvoShutdown() == ZARVO_OK && succeeded ? 0 : 1;
}

} // namespace

int runQuennic(int argc, char** argv)
{
    // Before the library opens any file.
    holdClosedOutputDescriptors();
    // The argument is evaluated first, so the run and its cleanup are over before the output is
    // flushed and the final exit code settled.
    return exitCodeAfterFlushingOutput(runCommandLine(argc, argv));
}

} // namespace quennic
} // namespace zarvo
