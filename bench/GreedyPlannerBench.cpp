// Planning a feature-length film with the greedy planner.
//
// Target: 432,000 frames (2 hours at 60 fps) with 10 % removed (43,200 cut
// points) in under 1 s on one core, with memory linear in the frame count.
// The literal scan (every placed cut point examined for every frame) is timed
// on smaller sizes: it grows with frames x cut points.
//
//   build-<you>/bench/greedy_planner_bench --benchmark_filter=Indexed
//   build-<you>/bench/greedy_planner_bench --benchmark_filter=Literal

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "toolkit/ActionData.h"
#include "FilmCurve.h"
#include "planning/CutOptimizerGreedy.h"

// Heap accounting for the memory figure: bytes live now and the peak since the last reset.
namespace {
std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};

void Count(std::int64_t bytes) {
    const std::int64_t now = gLive.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    Count(static_cast<std::int64_t>(malloc_usable_size(p)));
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    Count(-static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace Snugfit;

using bench_support::FilmCurve;

Vesk::InterfaceRef<IActionData> FilmStore(std::size_t frames) {
    Vesk::InterfaceRef<IActionData> a = CreateActionData(0);
    for (float x : FilmCurve(frames, 2026)) a->AppendAction(x);
    return a;
}

void RunPlan(benchmark::State& state, CutFrameSearch search) {
    const std::size_t frames = static_cast<std::size_t>(state.range(0));
    const std::int64_t delta = -static_cast<std::int64_t>(frames / 10);
    const Vesk::InterfaceRef<IActionData> store = FilmStore(frames);
    Vesk::InterfaceRef<ICutOptimizer> planner = CreateCutOptimizerGreedy();
    Vesk::InterfaceRef<CutOptimizerGreedy> greedy = planner.QueryId<CutOptimizerGreedy>(CutOptimizerGreedy::kClassID);
    CutPointList cuts;
    Vesk::Result result = 0;
    std::int64_t peakExtra = 0;
    for (auto _ : state) {
        cuts = CutPointList();
        const std::int64_t before = gLive.load();
        gPeak.store(before);
        result = greedy->Plan(store, quorl::kFrameRate_60, delta, &cuts, search);
        peakExtra = std::max(peakExtra, gPeak.load() - before);
        benchmark::DoNotOptimize(cuts.data());
    }
    if (result != 0 || cuts.size() != static_cast<std::size_t>(-delta)) state.SkipWithError("the plan did not place every frame");
    state.counters["cuts"] = static_cast<double>(cuts.size());
    // Working memory of one plan beyond the input store (the output list included).
    state.counters["peak_MB"] = static_cast<double>(peakExtra) / 1e6;
    state.counters["bytes_per_frame"] = static_cast<double>(peakExtra) / static_cast<double>(frames);
}

void BM_GreedyIndexed(benchmark::State& state) { RunPlan(state, CutFrameSearch::kIndexed); }
void BM_GreedyLiteral(benchmark::State& state) { RunPlan(state, CutFrameSearch::kLiteral); }

BENCHMARK(BM_GreedyIndexed)->Arg(108000)->Arg(216000)->Arg(432000)->Arg(864000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreedyLiteral)->Arg(27000)->Arg(54000)->Arg(108000)->Arg(432000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
