// The module as the host sees it: loaded from its shared library, through its
// three entries only.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "../TestSupport.h"
#include "SnugfitProcessor.h"
#include "Vesk/TestRegistry.h"
#include "fit/ModuleLoader.h"

namespace {

// Checks the module's exported symbols, then the identity and reference rules of the object it
// creates. The symbol test reads nm's output, the next two each load the module through their own
// loader, and the last calls the factory directly. The test registry is static state, so the
// registration test empties it before initializing. Reference counts are compared exactly, so
// extra references must be dropped before a count is read.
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
        // An nm line reads as address, kind and name; kind A (absolute) is how the version-script
        // node shows up. A line with fewer fields leaves name empty and is skipped.
        if (!name.empty() && kind != "A") names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"CreateSnugfit", "Initialize", "Terminate"})) << r.output;
}

TEST(ModuleEntry, InitializeRegistersTheSuiteOnceAndItPasses) {
    app::ModuleLoader module(SNUGFIT_MODULE_PATH);
    Vesk::TestRegistry::ClearForTesting();
    module.Initialize();
    // The repeated call must add nothing: a second registration would make the size below 2.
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
    // The two interfaces sit at different addresses in one object, so getting back to the main one
    // takes a query, not a pointer cast.
    EXPECT_NE(static_cast<void*>(weakBase.get()), static_cast<void*>(processor.get()));
    EXPECT_EQ(weakBase.Query<Snugfit::ISnugfit>().get(), processor.get());
    EXPECT_EQ(static_cast<void*>(weakBase.Query<Vesk::VeskUnknown>().get()), static_cast<void*>(processor.get()));
    Vesk::BrokerHandle handle = weakBase->GetReferenceBroker();
    // This reference counts as strong too; kept, it would make the count 2.
    weakBase.Reset();
    // Ours is the only strong reference.
    EXPECT_EQ(handle.GetBroker()->count.load(), 1);
    processor.Reset();
    EXPECT_EQ(handle.GetBroker()->object.load(), nullptr);  // destroyed at once; the broker outlives it
    EXPECT_EQ(handle.HandleCount(), 1u);
}

TEST(SnugfitProcessor, AnswersItsIdsInOrderAndNothingElse) {
    auto p = Snugfit::SnugfitFactory::CreateSnugfit();
    void* out = nullptr;
    ASSERT_EQ(p->QueryInterfaceUncounted(Snugfit::SnugfitProcessor::kClassID, &out), Vesk::kResultSuccess);
    EXPECT_EQ(out, static_cast<void*>(p.get()));
    ASSERT_EQ(p->QueryInterfaceUncounted(Vesk::kIID_VeskUnknown, &out), Vesk::kResultSuccess);
    EXPECT_EQ(out, static_cast<void*>(p.get()));
    // A non-null start value shows that the failed query itself writes null.
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(p->QueryInterface(Brio::ITimeTransform::kIID, &out), Vesk::kResultNoInterface);
    EXPECT_EQ(out, nullptr);
    // Still 1: neither the uncounted queries nor the failed counted one added a reference.
    EXPECT_EQ(static_cast<Snugfit::SnugfitProcessor*>(p.get())->RefCountForTesting(), 1);
}

}  // namespace
