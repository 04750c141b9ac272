// Planning a feature-length film with the energy planner.
//
// Target: 432,000 frames (2 hours at 60 fps) with 10 % removed or repeated
// (43,200 cut points) in under 1 s on one core. The counters give the lambda
// search's outcome: the gap to the lower bound (0 when provably optimal), the
// spacing used, and the plan's cost per edit.
//
//   build/bench/energy_planner_bench --benchmark_filter=432000

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "toolkit/ActionData.h"
#include "planning/CutOptimizerEnergyMinimization.h"
#include "FilmCurve.h"

namespace {

using namespace Snugfit;

// The benchmarks' film-like curve (FilmCurve.h), and every 1500 to 4000
// frames one to three frames without a measure.
std::vector<float> FilmCurveWithGaps(std::size_t frames, unsigned seed) {
    std::vector<float> v = bench_support::FilmCurve(frames, seed);
    std::mt19937 rng(seed + 1);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    v[0] = kUnknownAction;
    for (std::size_t f = 1500 + static_cast<std::size_t>(unit(rng) * 2500.0f); f + 3 < frames;
         f += 1500 + static_cast<std::size_t>(unit(rng) * 2500.0f)) {
        const std::size_t run = 1 + static_cast<std::size_t>(unit(rng) * 3.0f);
        for (std::size_t i = 0; i < run; ++i) v[f + i] = kUnknownAction;
    }
    return v;
}

void BM_EnergyPlan(benchmark::State& state) {
    const std::size_t frames = static_cast<std::size_t>(state.range(0));
    const std::int64_t delta = (state.range(1) != 0 ? 1 : -1) * static_cast<std::int64_t>(frames / 10);
    Vesk::InterfaceRef<IActionData> store = CreateActionData(0);
    for (float x : FilmCurveWithGaps(frames, 2026)) store->AppendAction(x);
    Vesk::InterfaceRef<ICutOptimizer> planner = CreateCutOptimizerEnergyMinimization();
    Vesk::InterfaceRef<CutOptimizerEnergyMinimization> energy =
        planner.QueryId<CutOptimizerEnergyMinimization>(CutOptimizerEnergyMinimization::kClassID);
    CutPointList cuts;
    Vesk::Result result = 0;
    for (auto _ : state) {
        cuts = CutPointList();
        result = planner->Optimize(store, quorl::kFrameRate_60, delta, &cuts);
        benchmark::DoNotOptimize(cuts.data());
    }
    const std::size_t wanted = static_cast<std::size_t>(delta < 0 ? -delta : delta);
    if (result != 0 || cuts.size() != wanted) state.SkipWithError("the plan did not place every frame");
    state.counters["cuts"] = static_cast<double>(cuts.size());
    state.counters["spacing"] = static_cast<double>(energy->LastSpacing());
    state.counters["gap"] = energy->LastOptimalityGap();
    state.counters["cost_per_edit"] = energy->LastCost() / static_cast<double>(cuts.size());
}

// Second argument: 0 removes, 1 repeats.
BENCHMARK(BM_EnergyPlan)->Args({108000, 0})->Args({432000, 0})->Args({432000, 1})->Args({864000, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
