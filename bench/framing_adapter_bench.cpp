// The framing connection adapter's send and receive of one 1,200-byte frame,
// over a framing that hands each sent frame to its own receive queue, against
// a baseline in the same run that makes the same calls on that framing directly.
//   BM_FramingAdapterSendRecv vs BM_LoopbackFramingSendRecv (target: at most 1.2x)
#include "app/common/connection/framing_connection_adapter.h"
#include "comm/framing/framing.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <memory>
#include <vector>

using namespace zarvo;

namespace {

const size_t frameSize = 1200;

// Every sent frame comes back on the framing's own receive queue.
class LoopbackFraming : public Framing
{
public:
    LoopbackFraming() : Framing("Bench", "loopback", true) {}

    connect_t framingType() override { return UDP_P2P; }
    bool isTagSupported() override { return true; }
    int framingState() override { return 0; }
    result_t framingClose() override { return CLOSED; }
    result_t send(const OBuffer& data, uint16_t tag, bool, PayloadVector&) override
    {
        frame_.data.assign(data.start(), data.start() + data.used());
        frame_.tag = tag;
        rcvdQueue()->push(frame_);
        return OK;
    }

private:
    FramingBuffer frame_;
};

std::vector<char> frameBytes()
{
    std::vector<char> data(frameSize);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    return data;
}

void BM_FramingAdapterSendRecv(benchmark::State& state)
{
    const auto framing = boost::make_shared<LoopbackFraming>();
    FramingConnectionAdapter adapter(framing, true);
    const std::vector<char> data = frameBytes();
    std::vector<char> in(frameSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(adapter.send(data.data(), static_cast<int>(data.size()), nullptr));
        unsigned long received = 0;
        benchmark::DoNotOptimize(adapter.receive(in.data(), in.size(), received, nullptr, nullptr));
        benchmark::DoNotOptimize(in[frameSize - 1]);
    }
}
BENCHMARK(BM_FramingAdapterSendRecv);

void BM_LoopbackFramingSendRecv(benchmark::State& state)
{
    const boost::shared_ptr<Framing> framing = boost::make_shared<LoopbackFraming>();
    const std::vector<char> data = frameBytes();
    std::vector<char> in(frameSize);
    for (auto _ : state) {
        OBuffer out(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        out.iSkip(out.size());
        benchmark::DoNotOptimize(framing->send(out, 0, false, std::shared_ptr<Payload>()));
        IBuffer window(reinterpret_cast<const uint8_t*>(in.data()), in.size());
        uint16_t tag = 0;
        benchmark::DoNotOptimize(framing->recv(window, tag, 0));
        benchmark::DoNotOptimize(in[frameSize - 1]);
    }
}
BENCHMARK(BM_LoopbackFramingSendRecv);

} // namespace

BENCHMARK_MAIN();
