// What a TCP client feels through tunnels on one machine, side by side in
// one run: this client's tunnels, kcptun and kernel TCP, each a path given
// as NAME=PORT of its local end on 127.0.0.1, with the algorithms that
// protect its data and the path of like crypto it is compared with.
// scripts/bench.sh --peers starts the peers, a load service behind all of
// them, and this program.
//
//   tunnel_peers_bench --serve
//       the load service on an ephemeral port of 127.0.0.1; prints
//       "serving PORT" once it listens and runs until it is killed.
//       A connection whose first byte is 'b' carries an 8-byte big-endian
//       count and that many bytes, answered by one byte once all arrived;
//       one whose first byte is 'e' is echoed whole, that byte included.
//   tunnel_peers_bench --path NAME=PORT [--crypto TEXT] [--like NAME]
//                      [--path ...] [--bulk-mib N]
//                      [--short-connections N] [benchmark flags]
//       --crypto and --like belong to the path given before them: the
//       algorithms the table names for it, and the path its ratios take
//       as their baseline.
//       BM_PeerBulk/NAME: N MiB (256) of bytes that do not compress sent
//         through the path, from the connect until the service has them all;
//       BM_PeerShortConnections/NAME: N (1,000) connections one after
//         another, each connecting, echoing 100 bytes and closing.
//       Then a table of the medians, with each path's ratio to its like
//       path (throughput, and time of the short connections) and to the one
//       named direct.
// Targets of this client's tunnels: bulk at least 1.0x the like kcptun; the
// short connections of the encrypted one at most 0.8x its like's time.
#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;
typedef std::chrono::steady_clock PeerClock;

const uint8_t bulkMode = 'b';
const uint8_t echoMode = 'e';
const uint8_t bulkReceived = 'k';
const size_t bulkCountBytes = 8;
const size_t shortExchangeBytes = 100;
// The service's and the sender's unit of one read or write.
const size_t peerChunk = 1u << 20;
const char* const directPath = "direct";

struct PeerPath
{
    std::string name;
    uint16_t port = 0;
    // What protects its data, as the table names it.
    std::string algorithms;
    // The path of like crypto that its ratios compare with; empty for none.
    std::string like;
};

struct PeerSettings
{
    std::vector<PeerPath> paths;
    size_t bulkMiB = 256;
    int shortConnections = 1000;
};

// Seconds of each repetition, by benchmark and path.
std::map<std::string, std::map<std::string, std::vector<double>>> peerSeconds;

double secondsSince(PeerClock::time_point start)
{
    return std::chrono::duration<double>(PeerClock::now() - start).count();
}

tcp::endpoint loopbackPort(uint16_t port)
{
    return tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// ---- the load service

void serveBulk(tcp::socket& socket)
{
    uint8_t countBytes[bulkCountBytes];
    boost::system::error_code error;
    if (boost::asio::read(socket, boost::asio::buffer(countBytes), error) != sizeof countBytes)
        return;
    uint64_t left = 0;
    for (uint8_t byte : countBytes)
        left = left << 8 | byte;
    std::vector<uint8_t> buffer(peerChunk);
    while (left > 0 && !error)
        left -= socket.read_some(boost::asio::buffer(buffer.data(), std::min<uint64_t>(left, buffer.size())), error);
    if (!error)
        boost::asio::write(socket, boost::asio::buffer(&bulkReceived, 1), error);
    // Until the client has its answer and closes.
    while (!error)
        socket.read_some(boost::asio::buffer(buffer), error);
}

void serveEcho(tcp::socket& socket)
{
    std::vector<uint8_t> buffer(peerChunk);
    buffer[0] = echoMode;
    size_t pending = 1;
    boost::system::error_code error;
    while (!error) {
        boost::asio::write(socket, boost::asio::buffer(buffer.data(), pending), error);
        if (!error)
            pending = socket.read_some(boost::asio::buffer(buffer), error);
    }
}

void serveConnection(tcp::socket socket)
{
    socket.set_option(tcp::no_delay(true));
    uint8_t mode = 0;
    boost::system::error_code error;
    if (boost::asio::read(socket, boost::asio::buffer(&mode, 1), error) != 1)
        return;
    if (mode == bulkMode)
        serveBulk(socket);
    else if (mode == echoMode)
        serveEcho(socket);
}

[[noreturn]] void serve()
{
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, loopbackPort(0));
    std::cout << "serving " << acceptor.local_endpoint().port() << std::endl;
    for (;;) {
        boost::system::error_code error;
        tcp::socket socket(io);
        acceptor.accept(socket, error);
        if (!error)
            std::thread(serveConnection, std::move(socket)).detach();
    }
}

// ---- the clients

// Bytes that no compression of a tunnel shrinks.
const std::vector<uint8_t>& incompressibleChunk()
{
    static const std::vector<uint8_t> chunk = [] {
        std::vector<uint8_t> bytes(peerChunk);
        std::mt19937 random(38);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random());
        return bytes;
    }();
    return chunk;
}

// False when the path failed before the service confirmed every byte.
bool sendBulk(uint16_t port, uint64_t bytes)
{
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(loopbackPort(port), error);
    uint8_t head[1 + bulkCountBytes] = {bulkMode};
    for (size_t k = 0; k < bulkCountBytes; ++k)
        head[1 + k] = static_cast<uint8_t>(bytes >> (8 * (bulkCountBytes - 1 - k)));
    if (!error)
        boost::asio::write(socket, boost::asio::buffer(head), error);
    const std::vector<uint8_t>& chunk = incompressibleChunk();
    for (uint64_t left = bytes; left > 0 && !error;)
        left -= boost::asio::write(socket, boost::asio::buffer(chunk.data(), std::min<uint64_t>(left, chunk.size())),
                                   error);
    uint8_t answer = 0;
    if (!error)
        boost::asio::read(socket, boost::asio::buffer(&answer, 1), error);
    return !error && answer == bulkReceived;
}

bool echoShort(uint16_t port)
{
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(loopbackPort(port), error);
    std::vector<uint8_t> out(shortExchangeBytes, 0x5a);
    out[0] = echoMode;
    std::vector<uint8_t> in(out.size());
    if (!error)
        boost::asio::write(socket, boost::asio::buffer(out), error);
    if (!error)
        boost::asio::read(socket, boost::asio::buffer(in), error);
    return !error && in == out;
}

// One benchmark of a path: work once per repetition, timed, its seconds
// kept under key for the table; a false from work skips it with failure.
void registerTimed(const std::string& key, const std::string& path, const char* failure,
                   const std::function<bool()>& work, uint64_t bytes)
{
    const std::string name = std::string(key == "bulk" ? "BM_PeerBulk/" : "BM_PeerShortConnections/") + path;
    benchmark::RegisterBenchmark(name.c_str(), [key, path, failure, work, bytes](benchmark::State& state) {
        for (auto _ : state) {
            const auto start = PeerClock::now();
            if (!work()) {
                state.SkipWithError(failure);
                return;
            }
            const double seconds = secondsSince(start);
            state.SetIterationTime(seconds);
            peerSeconds[key][path].push_back(seconds);
        }
        if (bytes > 0)
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void registerPath(const std::string& name, uint16_t port, const PeerSettings& settings)
{
    const uint64_t bulkBytes = static_cast<uint64_t>(settings.bulkMiB) << 20;
    registerTimed("bulk", name, "the bytes did not all arrive", [port, bulkBytes] { return sendBulk(port, bulkBytes); },
                  bulkBytes);
    const int connections = settings.shortConnections;
    registerTimed("short", name, "a short connection failed",
                  [port, connections] {
                      for (int k = 0; k < connections; ++k)
                          if (!echoShort(port))
                              return false;
                      return true;
                  },
                  0);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string ratioText(double value, double baseline)
{
    if (value <= 0 || baseline <= 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", value / baseline);
    return text;
}

void printTable(const PeerSettings& settings)
{
    std::map<std::string, double> mibPerSecond;
    std::map<std::string, double> shortSeconds;
    for (const PeerPath& path : settings.paths) {
        const double bulk = median(peerSeconds["bulk"][path.name]);
        mibPerSecond[path.name] = bulk > 0 ? static_cast<double>(settings.bulkMiB) / bulk : 0;
        shortSeconds[path.name] = median(peerSeconds["short"][path.name]);
    }
    std::printf("\nMedians of %zu MiB in one connection, and of %d short connections one after another:\n",
                settings.bulkMiB, settings.shortConnections);
    std::printf("%-16s %-30s %-12s %10s %7s %8s %13s %7s %8s\n", "path", "algorithms", "like", "bulk MiB/s",
                "x like", "x direct", "short conns s", "x like", "x direct");
    for (const PeerPath& path : settings.paths) {
        const std::string& name = path.name;
        std::printf("%-16s %-30s %-12s %10.1f %7s %8s %13.3f %7s %8s\n", name.c_str(), path.algorithms.c_str(),
                    path.like.empty() ? "-" : path.like.c_str(), mibPerSecond[name],
                    ratioText(mibPerSecond[name], mibPerSecond[path.like]).c_str(),
                    ratioText(mibPerSecond[name], mibPerSecond[directPath]).c_str(), shortSeconds[name],
                    ratioText(shortSeconds[name], shortSeconds[path.like]).c_str(),
                    ratioText(shortSeconds[name], shortSeconds[directPath]).c_str());
    }
}

// Every path that is some path's like was given.
bool likesAreGiven(const PeerSettings& settings)
{
    for (const PeerPath& path : settings.paths) {
        const bool given = path.like.empty() || std::any_of(settings.paths.begin(), settings.paths.end(),
                                                            [&](const PeerPath& other) { return other.name == path.like; });
        if (!given) {
            std::cerr << "tunnel_peers_bench: --like " << path.like << " of " << path.name << " names no path\n";
            return false;
        }
    }
    return true;
}

// Takes this program's own flags; false, with a line on standard error, on a bad one.
bool parseSettings(int argc, char** argv, PeerSettings& settings, bool& serving)
{
    for (int k = 1; k < argc; ++k) {
        const std::string flag = argv[k];
        const char* value = k + 1 < argc ? argv[k + 1] : nullptr;
        if (flag == "--serve") {
            serving = true;
            continue;
        }
        if (value == nullptr) {
            std::cerr << "tunnel_peers_bench: " << flag << " needs a value or is unknown\n";
            return false;
        }
        ++k;
        if ((flag == "--crypto" || flag == "--like") && settings.paths.empty()) {
            std::cerr << "tunnel_peers_bench: " << flag << " belongs to a --path before it\n";
            return false;
        }
        if (flag == "--path") {
            const std::string path = value;
            const size_t equals = path.find('=');
            const long port = equals == std::string::npos ? 0 : std::strtol(path.c_str() + equals + 1, nullptr, 10);
            if (equals == 0 || port <= 0 || port > 65535) {
                std::cerr << "tunnel_peers_bench: --path takes NAME=PORT, not " << path << "\n";
                return false;
            }
            settings.paths.push_back({path.substr(0, equals), static_cast<uint16_t>(port), "", ""});
        } else if (flag == "--crypto") {
            settings.paths.back().algorithms = value;
        } else if (flag == "--like") {
            settings.paths.back().like = value;
        } else if (flag == "--bulk-mib") {
            settings.bulkMiB = static_cast<size_t>(std::max(1L, std::strtol(value, nullptr, 10)));
        } else if (flag == "--short-connections") {
            settings.shortConnections = static_cast<int>(std::max(1L, std::strtol(value, nullptr, 10)));
        } else {
            std::cerr << "tunnel_peers_bench: unknown flag " << flag << "\n";
            return false;
        }
    }
    return likesAreGiven(settings);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    PeerSettings settings;
    bool serving = false;
    if (!parseSettings(argc, argv, settings, serving))
        return 2;
    if (serving)
        serve();
    if (settings.paths.empty()) {
        std::cerr << "tunnel_peers_bench: give --serve, or one --path NAME=PORT or more\n";
        return 2;
    }
    for (const PeerPath& path : settings.paths)
        registerPath(path.name, path.port, settings);
    benchmark::RunSpecifiedBenchmarks();
    printTable(settings);
    benchmark::Shutdown();
    return 0;
}
