// One RPC response of about 1,250 bytes (50 uint32 values and a list of 350
// (uint8, int16) groups): decoding it and rendering it as JSON, against a
// hand-written decoder and a hand-built JSON value of the same layout.
#include "app/client/impl/uzarvo/query_instance.h"
#include "util/buffer.h"

#include <benchmark/benchmark.h>

#include <endian.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compares the library's model-driven RPC decoding and JSON output with code written for one fixed
// layout. responseModel() describes that layout in XML, responseBytes() produces matching bytes,
// and handDecode() reads them without a model; the three must change together. The decode
// benchmarks start from bytes on each pass, while the JSON benchmarks decode once before the loop
// and time only the rendering.
constexpr int scalarCount = 50;
constexpr int groupCount = 350;

zarvo::QueryModelPtr responseModel()
{
    std::string xml = "<uzarvo_queries><query name='q' id='1'><request/><response format='json'>";
    for (int i = 0; i < scalarCount; ++i)
        xml += "<parameter name='u" + std::to_string(i) + "' type='uint32'/>";
    xml += "<list name='l'><parameter name='a' type='uint8'/><parameter name='b' type='int16'/>"
           "</list></response></query></uzarvo_queries>";
    int event = 0;
    return zarvo::QueryModelFactory(nullptr, xml).findAll(event)->at("q");
}

// Big-endian, 50 * 4 + 2 + 350 * 3 = 1,252 bytes. Scalar i is 0x00010200 + i, so the last is
// 66,097; the count 350 is sent as 0x01, 0x5E.
std::vector<uint8_t> responseBytes()
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < scalarCount; ++i)
        bytes.insert(bytes.end(), {0, 1, 2, static_cast<uint8_t>(i)});
    bytes.insert(bytes.end(), {groupCount >> 8, groupCount & 0xff});
    // Only the low byte of i is kept: group 300 gives a = 44 and b = 0xFF2C, which is -212. Each b
    // is negative, so sign extension is exercised.
    for (int i = 0; i < groupCount; ++i)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(i), 0xFF, static_cast<uint8_t>(i)});
    return bytes;
}

// The baseline's one object per value and per group.
struct Value
{
    // Wide enough for a full uint32 and for a negative int16.
    int64_t number;
};
struct Group
{
    std::shared_ptr<Value> a;
    std::shared_ptr<Value> b;
};
struct HandDecoded
{
    std::vector<std::shared_ptr<Value>> scalars;
    std::vector<std::shared_ptr<Group>> groups;
};

// Checks the bytes left before each read and returns false when they run out, with the values read
// so far still in out. Bytes after the last group are ignored. A full response makes 50 + 350 * 3
// = 1,100 shared objects.
bool handDecode(const uint8_t* p, size_t size, HandDecoded& out)
{
    const uint8_t* end = p + size;
    for (int i = 0; i < scalarCount; ++i) {
        if (end - p < 4)
            return false;
        uint32_t value;
        // memcpy because p need not be aligned: after the 2-byte count, groups are 3 bytes apart.
        std::memcpy(&value, p, 4);
        p += 4;
        out.scalars.push_back(std::make_shared<Value>(Value{be32toh(value)}));
    }
    if (end - p < 2)
        return false;
    uint16_t count;
    std::memcpy(&count, p, 2);
    p += 2;
    count = be16toh(count);
    for (int i = 0; i < count; ++i) {
        if (end - p < 3)
            return false;
        uint16_t b;
        std::memcpy(&b, p + 1, 2);
        auto group = std::make_shared<Group>();
        group->a = std::make_shared<Value>(Value{p[0]});
        // The cast to int16_t must come before the widening to int64_t, or 0xFF2C would become
        // 65,324 instead of -212.
        group->b = std::make_shared<Value>(Value{static_cast<int16_t>(be16toh(b))});
        out.groups.push_back(group);
        p += 3;
    }
    return true;
}

void BM_RpcDecode(benchmark::State& state)
{
    const zarvo::QueryModelPtr model = responseModel();
    std::vector<uint8_t> bytes = responseBytes();
    for (auto _ : state) {
        // Together with ClobberMemory, makes the compiler assume the bytes may have changed, so it
        // cannot reuse an earlier pass's result.
        benchmark::DoNotOptimize(bytes.data());
        // The instance and the reader are made anew on each pass, so decoding starts at the first
        // byte with no earlier values; their construction is part of the measured time.
        zarvo::QueryInstance instance(model);
        zarvo::IBuffer in(bytes);
        benchmark::DoNotOptimize(instance.response().decode(&in));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RpcDecode);

void BM_RpcDecodeBaseline(benchmark::State& state)
{
    std::vector<uint8_t> bytes = responseBytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        HandDecoded decoded;
        benchmark::DoNotOptimize(handDecode(bytes.data(), bytes.size(), decoded));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RpcDecodeBaseline);

void BM_RpcToJson(benchmark::State& state)
{
    zarvo::QueryInstance instance(responseModel());
    std::vector<uint8_t> bytes = responseBytes();
    zarvo::IBuffer in(bytes);
    instance.response().decode(&in);
    for (auto _ : state)
        benchmark::DoNotOptimize(instance.toJSON());
}
BENCHMARK(BM_RpcToJson);

void BM_RpcToJsonBaseline(benchmark::State& state)
{
    HandDecoded decoded;
    std::vector<uint8_t> bytes = responseBytes();
    // Fills all 50 scalars, which the loop below indexes without a check.
    handDecode(bytes.data(), bytes.size(), decoded);
    for (auto _ : state) {
        Json::Value response(Json::objectValue);
        for (int i = 0; i < scalarCount; ++i)
            response["u" + std::to_string(i)] = static_cast<Json::UInt>(decoded.scalars[i]->number);
        Json::Value list(Json::arrayValue);
        for (const auto& group : decoded.groups) {
            Json::Value object(Json::objectValue);
            object["a"] = static_cast<Json::Int>(group->a->number);
            object["b"] = static_cast<Json::Int>(group->b->number);
            list.append(object);
        }
        response["l"] = list;
        Json::Value result(Json::objectValue);
        // Empty because the model's request has no parameters.
        result["request"] = Json::Value(Json::objectValue);
        result["response"] = response;
        std::ostringstream os;
        os << result;
        benchmark::DoNotOptimize(os.str());
    }
}
BENCHMARK(BM_RpcToJsonBaseline);

} // namespace

BENCHMARK_MAIN();
