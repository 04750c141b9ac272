// The module as the host sees it: loaded from its shared library, through its
// three entries only.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "../TestSupport.h"
#include "SnugfitProcessor.h"
#include "Vesk/TestRegistry.h"
#include "api/ISnugfitStages.h"
#include "api/ISnugfitTuning.h"
#include "fit/ModuleLoader.h"
#include "tessel/DebugDatabase.h"
#include "toolkit/ActionData.h"
#include "toolkit/TuningTable.h"

namespace {

// Checks the built module from outside and the processor from inside. One test lists the exported
// symbols, the next three load the library with ModuleLoader and go through its entries, and the
// last calls the factory directly to look at the concrete class. The registry and the debug
// database are shared state, so the tests that use them clear them before adding their own
// content.
TEST(ModuleExports, DynamicSymbolTableHoldsOnlyTheThreeEntries) {
    // Defined (not undefined) dynamic symbols of the module, excluding the
    // version-script node that the linker always adds.
    auto r = testing_support::RunCommand("nm -D --defined-only " + testing_support::Quote(SNUGFIT_MODULE_PATH));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::set<std::string> names;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string addr, kind, name;
        fields >> addr >> kind >> name;
        // A line with fewer than three fields leaves the name empty and is skipped; kind A, an
        // absolute symbol, is how the version node appears.
        if (!name.empty() && kind != "A") names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"CreateSnugfit", "Initialize", "Terminate"})) << r.output;
}

TEST(ModuleEntry, InitializeRegistersTheSuiteOnceAndItPasses) {
    app::ModuleLoader module(SNUGFIT_MODULE_PATH);
    // Must come before Initialize, so that the single name found afterwards can only come from the
    // two calls below.
    Vesk::TestRegistry::ClearForTesting();
    module.Initialize();
    module.Initialize();
    auto names = Vesk::TestRegistry::GetRegisteredNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], u"Snugfit.CutPointsTimeTransform");
    auto reports = Vesk::TestRegistry::RunAll();
    std::vector<std::string> cases;
    for (const auto& r : reports) {
        EXPECT_TRUE(r.passed) << r.name << ": " << r.message;
        cases.push_back(r.name);
    }
    // Compared as a vector, so the order in which the cases ran is checked as well as their names.
    EXPECT_EQ(cases, (std::vector<std::string>{"NoCutPoints", "SingleCutPoint", "MultipleCutAndBlendPoints", "SingleDuplicatePoint",
                                               "MultipleDuplicateAndBlendPoints"}));
    module.Terminate();
}

TEST(ModuleEntry, CreateSnugfitHandsOutTheOnlyReference) {
    app::ModuleLoader module(SNUGFIT_MODULE_PATH);
    auto processor = module.CreateSnugfit();
    ASSERT_TRUE(processor);
    auto weakBase = processor.Query<Vesk::IWeakReferenceCapable>();
    ASSERT_TRUE(weakBase);
    // The weak-reference interface sits at another address within the same object, so callers may
    // compare identity only after querying for the root interface, as done below.
    EXPECT_NE(static_cast<void*>(weakBase.get()), static_cast<void*>(processor.get()));
    EXPECT_EQ(weakBase.Query<Snugfit::ISnugfit>().get(), processor.get());
    EXPECT_EQ(static_cast<void*>(weakBase.Query<Vesk::VeskUnknown>().get()), static_cast<void*>(processor.get()));
    Vesk::BrokerHandle handle = weakBase->GetReferenceBroker();
    // This reference is strong too and has to go before the count is read, or it would be counted
    // along with the processor's. The handle keeps only the broker alive, not the object.
    weakBase.Reset();
    // Ours is the only strong reference.
    EXPECT_EQ(handle.GetBroker()->count.load(), 1);
    processor.Reset();
    EXPECT_EQ(handle.GetBroker()->object.load(), nullptr);  // destroyed at once; the broker outlives it
    EXPECT_EQ(handle.HandleCount(), 1u);
}

// The loaded module's stages plan with the tuning handed to them, whatever
// the database says; a planner made without one reads the database.
TEST(ModuleEntry, TheStagesTakeTheirTuningTyped) {
    app::ModuleLoader module(SNUGFIT_MODULE_PATH);
    auto processor = module.CreateSnugfit();
    auto stages = processor.Query<Snugfit::ISnugfitStages>();
    ASSERT_TRUE(stages);
    ASSERT_TRUE(processor.Query<Snugfit::ISnugfitTuning>());
    auto& db = tessel::debug::DebugDatabase::Instance();
    db.Clear();
    // The database says 2 and the typed tuning below says 3, so the transition length of the
    // planned edits shows which source was used.
    db.SetEntry(Snugfit::TuningKeyOf(&Snugfit::Tuning::numTransitionFrames).name, "2");
    // Calm frames: every edit is blended, with the tuned transition.
    auto actions = Snugfit::CreateActionData(0);
    // The first frame has no known action; the others cycle through 5 to 11.
    for (int f = 0; f < 200; ++f) actions->AppendAction(f == 0 ? Snugfit::kUnknownAction : 5.0f + static_cast<float>(f % 7));
    const quorl::FrameRate rate = quorl::kTicksPerSecond / 25;
    // Returns the distinct transition lengths in frames. A set with one element proves that all
    // edits share that length, since a hard cut without a transition would add a 0. The check
    // inside is EXPECT because ASSERT cannot be used in a function that returns a value.
    const auto blends = [&](const Vesk::InterfaceRef<Snugfit::ICutOptimizer>& planner) {
        Snugfit::CutPointList cuts;
        EXPECT_EQ(planner->Optimize(actions, rate, -4, &cuts), Vesk::kResultSuccess);
        std::set<std::int64_t> lengths;
        for (const auto& c : cuts) lengths.insert(c.transitionDuration.GetTicks() / rate);
        return lengths;
    };
    Snugfit::Tuning tuning;
    tuning.numTransitionFrames = 3;
    for (auto choice : {Snugfit::PlannerChoice::kGreedy, Snugfit::PlannerChoice::kEnergy}) {
        EXPECT_EQ(blends(stages->CreatePlanner(choice, tuning)), (std::set<std::int64_t>{3}));
        // Reading the tuning from the database first and handing it over gives the database's 2,
        // so the stages add no preference of their own.
        EXPECT_EQ(blends(stages->CreatePlanner(choice, Snugfit::ReadTuning())), (std::set<std::int64_t>{2}));
    }
    EXPECT_EQ(blends(Snugfit::CreateCutOptimizerGreedy()), (std::set<std::int64_t>{2}));
    // Keeps the entry from reaching later tests in the same process.
    db.Clear();
}

TEST(SnugfitProcessor, AnswersItsIdsInOrderAndNothingElse) {
    auto p = Snugfit::SnugfitFactory::CreateSnugfit();
    void* out = nullptr;
    ASSERT_EQ(p->QueryInterfaceUncounted(Snugfit::SnugfitProcessor::kClassID, &out), Vesk::kResultSuccess);
    EXPECT_EQ(out, static_cast<void*>(p.get()));
    ASSERT_EQ(p->QueryInterfaceUncounted(Vesk::kIID_VeskUnknown, &out), Vesk::kResultSuccess);
    EXPECT_EQ(out, static_cast<void*>(p.get()));
    // A non-null start value shows that the refused query itself writes null.
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(p->QueryInterface(Brio::ITimeTransform::kIID, &out), Vesk::kResultNoInterface);
    EXPECT_EQ(out, nullptr);
    // Neither the uncounted queries nor the refused counted one may leave a reference behind, so
    // the count is still the one held by p.
    EXPECT_EQ(static_cast<Snugfit::SnugfitProcessor*>(p.get())->RefCountForTesting(), 1);
}

}  // namespace
