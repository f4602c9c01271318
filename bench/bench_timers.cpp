// What the fleet's timers cost on libuv: UvEventLoop's own heap behind one
// libuv timer, against a libuv timer per timer (libuv keeps those in a heap
// of its own). Re-arming is what a fleet does most: every record, every
// connect step re-arms a timer.
#include "loop/uv/UvEventLoop.h"

#include <benchmark/benchmark.h>
#include <uv.h>

#include <memory>
#include <vector>

namespace {

constexpr int kTimers = 20000;

void HeapTimersRearm(benchmark::State& state)
{
    pump::loop::UvEventLoop loop;
    std::vector<std::unique_ptr<pump::loop::EventLoop::Timer>> timers;
    for (int i = 0; i < kTimers; ++i)
        timers.push_back(loop.createTimer([] {}));
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTimers; ++i)
            timers[i]->start(std::chrono::milliseconds(1000 + (i * 7919 + round) % 60000));
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
    for (auto& t : timers)
        t->stop();
}
BENCHMARK(HeapTimersRearm)->Unit(benchmark::kMillisecond);

void LibuvTimersRearm(benchmark::State& state)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<uv_timer_t> timers(kTimers);
    for (auto& t : timers)
        uv_timer_init(&loop, &t);
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTimers; ++i)
            uv_timer_start(
                &timers[i], [](uv_timer_t*) {}, 1000 + (i * 7919 + round) % 60000, 0);
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
    for (auto& t : timers)
        uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    state.counters["uv_timer_t bytes"] = double(sizeof(uv_timer_t));
}
BENCHMARK(LibuvTimersRearm)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
