// test_device: the LAN test device as a program of its own, for the demo and
// for trying the client by hand. On 127.0.0.1 it answers discovery, plain and
// pre-shared-key connects, echoes each stream, or forwards it to a TCP port
// of its loopback when it opens with a tunnel command, answers RPC queries
// from a fixture of device values and has its driver bundle served. It
// prints one line once it is ready and runs until SIGINT or SIGTERM.
#include "support/bundle_server.h"
#include "support/sockets_test_config.h"
#include "stop_signals.h"
#include "support/zip_builder.h"
#include "test_device/test_device.h"

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

// The name the client's driver rules expect for a device's RPC interface.
const char* const interfaceFileName = "uzarvo_queries.xml";
// The driver bundle keeps the driver's files in this folder.
const char* const driverFolder = "zarvo/";
// The bundle's address that the device announces, which connects under the
// pre-shared key carry over, and the address a client asks the device's host
// for when its connect carried none.
const char* const bundlePath = "/driver.zip";
const char* const defaultBundlePath = "/html_dd";

// The command line once checked: ports in range and both keep-alive times above 0. An empty
// driverDirectory or valuesFile means there is none to use. The zero keep-alive times are
// placeholders, which parseSettings replaces with 500 and 3000 ms when the options are absent.
struct Settings
{
    std::string deviceId;
    uint16_t discoveryPort = 0;
    std::array<uint8_t, 16> key = zarvo_test::LanTestDevice::testKey();
    std::string driverDirectory;
    uint16_t driverPort = 0;
    std::string valuesFile;
    int keepAliveIntervalMs = 0;
    int keepAliveTimeOutMs = 0;
};

// Nothing comes back when the file cannot be opened; an empty file gives an empty string. Binary
// mode keeps the bytes unchanged, which the zip members need.
std::optional<std::string> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 32 hexadecimal digits.
std::optional<std::array<uint8_t, 16>> parseKey(const std::string& text)
{
    std::array<uint8_t, 16> key{};
    // Checked before converting, because std::stoul would accept a pair such as +1 and throw on
    // one such as zz.
    if (text.size() != 2 * key.size() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    // Byte i comes from digits 2i and 2i+1: in a text that begins 0aff, i = 1 takes ff and gives
    // 255.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return key;
}

// Fails with a line on standard error; the settings otherwise.
std::optional<Settings> parseSettings(int argc, char** argv)
{
    po::options_description options("test_device options");
    options.add_options()
        ("help,h", "show this help")
        ("device-id", po::value<std::string>()->default_value("lan-device"), "the id it announces")
        ("discovery-port", po::value<int>()->default_value(0),
         "the UDP port it answers discovery on (the client's uDevicePort); 0 lets the system choose")
        ("psk", po::value<std::string>(), "the pre-shared key of its LAN connects, 32 hex digits (default: the test key)")
        ("driver", po::value<std::string>(),
         "a directory of driver files, served as its driver bundle; its uzarvo_queries.xml is the RPC interface")
        ("driver-port", po::value<int>()->default_value(0),
         "the TCP port its driver bundle is served on; 0 lets the system choose")
        ("values", po::value<std::string>(), "the device values that RPC queries answer with, as JSON by query name")
        ("keep-alive-interval", po::value<int>()->default_value(500), "keep-alive interval of a data phase (ms)")
        ("keep-alive-timeout", po::value<int>()->default_value(3000),
         "a data phase that hears nothing for this long ends (ms)");
    po::variables_map values;
    // An unknown option, or text where a number belongs, throws here. The message and the option
    // list go to standard error, and main then returns 2.
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const std::exception& error) {
        std::cerr << "test_device: " << error.what() << "\n" << options;
        return std::nullopt;
    }
    // Exits at once, since returning nothing would make main report failure with 2.
    if (values.count("help")) {
        std::cout << options;
        std::exit(0);
    }
    Settings settings;
    settings.deviceId = values["device-id"].as<std::string>();
    // Ports are read as int so that a value out of range reaches the check below; cast straight to
    // uint16_t, 70000 would quietly become 4464.
    const int port = values["discovery-port"].as<int>();
    const int driverPort = values["driver-port"].as<int>();
    settings.keepAliveIntervalMs = values["keep-alive-interval"].as<int>();
    settings.keepAliveTimeOutMs = values["keep-alive-timeout"].as<int>();
    if (port < 0 || port > 65535 || driverPort < 0 || driverPort > 65535 || settings.keepAliveIntervalMs <= 0 || settings.keepAliveTimeOutMs <= 0) {
        std::cerr << "test_device: the port must lie in 0-65535 and the keep-alive times above 0\n";
        return std::nullopt;
    }
    settings.discoveryPort = uint16_t(port);
    settings.driverPort = uint16_t(driverPort);
    // This option, like driver and values, has no default, so count is 0 when it is absent and the
    // setting keeps its initial value, here the test key.
    if (values.count("psk")) {
        const std::optional<std::array<uint8_t, 16>> key = parseKey(values["psk"].as<std::string>());
        if (!key) {
            std::cerr << "test_device: --psk takes 32 hexadecimal digits\n";
            return std::nullopt;
        }
        settings.key = *key;
    }
    if (values.count("driver"))
        settings.driverDirectory = values["driver"].as<std::string>();
    if (values.count("values"))
        settings.valuesFile = values["values"].as<std::string>();
    // The fixture is keyed by query name, and the queries are defined by a file in the driver
    // directory.
    if (!settings.valuesFile.empty() && settings.driverDirectory.empty()) {
        std::cerr << "test_device: --values needs --driver, whose " << interfaceFileName << " names the queries\n";
        return std::nullopt;
    }
    return settings;
}

// The driver directory's files, in the bundle's driver folder.
std::optional<std::vector<zarvo_test::ZipMember>> driverMembers(const std::string& directory)
{
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    std::vector<zarvo_test::ZipMember> members;
    // Opening and advancing report through error instead of throwing. The first failure ends the
    // loop, and the check after it rejects the partial list.
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
        // Subdirectories are skipped, not descended into. status follows symbolic links, so a link
        // to a regular file is bundled under the link's name.
        if (!fs::is_regular_file(entry->status()))
            continue;
        const std::optional<std::string> content = readWholeFile(entry->path().string());
        if (!content)
            return std::nullopt;
        members.push_back({driverFolder + entry->path().filename().string(), *content});
    }
    // An empty directory counts as a failure too: there would be no driver to serve.
    if (error || members.empty())
        return std::nullopt;
    // Directory order is unspecified; sorting gives the same member order on each run.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return members;
}

// Zips the driver and has lighttpd serve it; the bundle's URL, or a line
// on standard error and nothing.
std::optional<std::string> serveDriver(zarvo_test::BundleServer& server, const std::string& directory,
                                       uint16_t port, const std::string& scratch)
{
    const std::optional<std::vector<zarvo_test::ZipMember>> members = driverMembers(directory);
    const std::string zip = scratch + "/driver.zip";
    if (!members || !zarvo_test::writeZip(zip, *members)) {
        std::cerr << "test_device: cannot bundle the driver files of " << directory << "\n";
        return std::nullopt;
    }
    // The zip is written first, so a driver that cannot be bundled is reported without starting
    // the server.
    if (!server.start(port)) {
        std::cerr << "test_device: lighttpd, which serves the driver bundle, is not installed or did not start\n";
        return std::nullopt;
    }
    server.serveFile(bundlePath, zip, std::time(nullptr));
    server.serveFile(defaultBundlePath, zip, std::time(nullptr));
    // Asked for after the start, because with port 0 the system has chosen the port only by then.
    return server.url(bundlePath);
}

} // namespace

// Returns 0 after a stop signal, 1 when the driver bundle or the RPC data cannot be set up, and 2
// when the command line is refused.
int main(int argc, char** argv)
{
    const std::optional<Settings> settings = parseSettings(argc, argv);
    if (!settings)
        return 2;
    // Must come before the device, whose RPC threads inherit the mask. A stop signal taken by a
    // thread without it would end the process by default action, with no destructor run.
    const sigset_t stopSignals = zarvo_tools::blockStopSignals();

    // One key=value line per setting, with the defaults microKeepAliveInterval=500 and
    // microKeepAliveTimeOut=3000. It is read before the device exists, so it is in place before
    // the first data phase creates a framing.
    std::ostringstream configuration;
    configuration << "microKeepAliveInterval=" << settings->keepAliveIntervalMs
                  << "\nmicroKeepAliveTimeOut=" << settings->keepAliveTimeOutMs << "\n";
    zarvo_test::readTestConfiguration(configuration.str());

    // Locals are destroyed in reverse order: the device, then the bundle server, then scratch.
    // Keep scratch declared first, so that it outlives the server given a zip under its path.
    const zarvo::ConfigurationTestDir scratch;
    zarvo_test::BundleServer bundleServer;
    std::string interfaceXml;
    std::string valuesJson;
    std::string bundleUrl;
    if (!settings->driverDirectory.empty()) {
        const std::optional<std::string> url = serveDriver(bundleServer, settings->driverDirectory, settings->driverPort, scratch.path());
        if (!url)
            return 1;
        bundleUrl = *url;
        // A file that cannot be opened becomes empty text instead of an error here; the text
        // matters to answerRpc alone, which is called just when there is a values file.
        interfaceXml = readWholeFile(settings->driverDirectory + "/" + interfaceFileName).value_or("");
    }
    if (!settings->valuesFile.empty())
        valuesJson = readWholeFile(settings->valuesFile).value_or("");

    zarvo_test::TestDevice device(settings->deviceId, zarvo::StreamService::echoingOrTunnelling(),
                                  settings->discoveryPort, settings->key);
    if (!bundleUrl.empty()) {
        // announce adds this entry to the two exchanges the device already offers, so announcing
        // the URL does not take them away.
        zarvo::MicroInfo announced;
        announced[zarvo::MicroInfo::microURL] = bundleUrl;
        device.announce(announced);
    }
    // The device keeps the answerer and serves later data phases with it. ok() does not tell which
    // of the two texts failed, so the message names both files.
    if (!settings->valuesFile.empty() && !device.answerRpc(interfaceXml, valuesJson).ok()) {
        std::cerr << "test_device: " << settings->driverDirectory << "/" << interfaceFileName << " or "
                  << settings->valuesFile << " does not parse\n";
        return 1;
    }
    // The ports come from the device, not the settings, where 0 stands for a port the system
    // chose. std::endl flushes, so a program reading this through a pipe sees the line at once.
    std::cout << "test_device: " << settings->deviceId << " answers discovery on 127.0.0.1:"
              << device.discoveryPort() << ", connects on 127.0.0.1:"
              << device.lan().endpoint(zarvo_test::LanTestDevice::devicePort).port()
              << (bundleUrl.empty() ? "" : ", driver bundle at " + bundleUrl) << std::endl;
    // The main thread sleeps here while other threads serve; returning afterwards runs the
    // destructors, which join the RPC threads.
    const int signal = zarvo_tools::waitForStopSignal(stopSignals);
    std::cout << "test_device: stopped by signal " << signal << std::endl;
    return 0;
}
