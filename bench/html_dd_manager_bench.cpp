// A cache hit of the HTML device-driver manager, paid on every device
// request: a host extraction and two file-system status calls under the
// cache lock. The baseline in the same run is a map lookup and two stat
// calls under one mutex; compare the ratio, not the times.
#include "app/client/impl/uzarvo/html_dd_manager.h"
#include "base/configuration.h"
#include "base/environment.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

namespace fs = boost::filesystem;

const std::string kDevice = "zarvo://127.0.0.1/speed.json";

struct Setup
{
    Setup()
    {
        std::string pattern = (fs::temp_directory_path() / "zarvo-bench-htmldd-XXXXXX").string();
        if (!::mkdtemp(&pattern[0]))
            std::abort();
        dir = pattern;
        std::ofstream(dir + "/" + zarvo::Configuration::defaultConfigFileName()) << "logSetting=*.error\n";
        zarvo::Configuration::instance->readConfigFile(dir, true, zarvo::Configuration::defaultConfigFileName());
        zarvo::Environment::accessInstance()->setZarvoUserDataDir(dir);
        bundle = dir + "/html_dd/127.0.0.1";
        fs::create_directories(bundle + "/zarvo");
        std::ofstream(bundle + "/zarvo/uzarvo_queries.xml")
            << "<uzarvo_queries><query name='speed.json' id='2'><request></request><response format='json'>"
               "<parameter name='speed' type='uint32'/></response></query></uzarvo_queries>";
    }
    ~Setup() { fs::remove_all(dir); }

    std::string dir;
    std::string bundle;
};

Setup& setup()
{
    static Setup instance;
    return instance;
}

std::unique_ptr<zarvo::HtmlDDManager> makeManager(const std::string& mode)
{
    setup();
    zarvo::Configuration::instance->updateItem(1, "deviceDriverInstallation=" + mode);
    return std::unique_ptr<zarvo::HtmlDDManager>(new zarvo::HtmlDDManager("HtmlDDManager-bench", nullptr));
}

void cacheHits(benchmark::State& state, zarvo::HtmlDDManager& manager)
{
    int code = 0;
    std::string text;
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.getHtmlDeviceDriver(kDevice, code, text));
}

// Made once, by whichever thread comes first; "never" runs no refresher, so
// the hit itself is measured.
zarvo::HtmlDDManager& neverManager()
{
    static const std::unique_ptr<zarvo::HtmlDDManager> manager = makeManager("never");
    return *manager;
}

void BM_DriverCacheHit(benchmark::State& state) { cacheHits(state, neverManager()); }
BENCHMARK(BM_DriverCacheHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_DriverCacheHitBaseline(benchmark::State& state)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<int>> cache = {{"127.0.0.1", std::make_shared<int>(1)}};
    const std::string zarvoDir = setup().bundle + "/zarvo";
    const std::string model = zarvoDir + "/uzarvo_queries.xml";
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        struct stat status;
        benchmark::DoNotOptimize(cache.find("127.0.0.1"));
        benchmark::DoNotOptimize(::stat(zarvoDir.c_str(), &status));
        benchmark::DoNotOptimize(::stat(model.c_str(), &status));
    }
}
BENCHMARK(BM_DriverCacheHitBaseline)->Threads(1)->Threads(8)->UseRealTime();

// With the refresher on, every hit queues the driver for a background check;
// the counter shows how far the queue runs ahead of the refresher.
void BM_DriverCacheHitAutomatic(benchmark::State& state)
{
    std::unique_ptr<zarvo::HtmlDDManager> manager = makeManager("automatic");
    cacheHits(state, *manager);
    state.counters["queue_length_at_end"] = static_cast<double>(manager->refresherQueueLength());
}
BENCHMARK(BM_DriverCacheHitAutomatic)->Iterations(200000);

} // namespace

BENCHMARK_MAIN();
