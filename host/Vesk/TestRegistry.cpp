/*
 * Collects named suite factories in a process-wide list and runs them in registration order.
 * RunAll builds each suite afresh, runs its tests one by one and turns each outcome into a report,
 * which it both stores and passes to the callback. One mutex guards the list, but is not held
 * while tests run.
 */
#include "Vesk/TestRegistry.h"

#include <mutex>
#include <utility>

#include "tessel/Strings.h"

namespace Vesk {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<std::u16string, TestSuiteFactory>> suites;
};

Registry& TheRegistry() {
    static Registry r;
    return r;
}

}  // namespace

void TestRegistry::RegisterTest(const std::u16string& name, TestSuiteFactory factory) {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    // A name registered twice is kept twice, and both suites run.
    r.suites.emplace_back(name, factory);
}

std::vector<std::u16string> TestRegistry::GetRegisteredNames() {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    std::vector<std::u16string> names;
    for (const auto& s : r.suites) names.push_back(s.first);
    return names;
}

std::vector<TestCaseReport> TestRegistry::RunAll(const std::function<void(const TestCaseReport&)>& onCase) {
    // Works on a copy, so tests and callbacks may use the registry without deadlock; suites
    // registered meanwhile wait for the next run.
    std::vector<std::pair<std::u16string, TestSuiteFactory>> suites;
    {
        auto& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        suites = r.suites;
    }
    std::vector<TestCaseReport> reports;
    for (const auto& [name, factory] : suites) {
        std::unique_ptr<TestSuite> suite = factory ? factory() : nullptr;
        if (!suite) {
            // A missing suite counts as one failed case, so it shows up in the results instead of
            // vanishing.
            TestCaseReport rep{MakeStdString(name), "(suite factory)", false, "the factory made no suite"};
            reports.push_back(rep);
            if (onCase) onCase(rep);
            continue;
        }
        for (const auto& test : suite->GetTests()) {
            // Starts as passed; only an exception leaving Run turns it into a failure, and the
            // remaining tests still run.
            TestCaseReport rep{MakeStdString(suite->GetName()), MakeStdString(test->GetName()), true, {}};
            try {
                test->Run();
            } catch (const std::exception& e) {
                rep.passed = false;
                rep.message = e.what();
            } catch (...) {
                rep.passed = false;
                rep.message = "unknown exception";
            }
            reports.push_back(rep);
            if (onCase) onCase(rep);
        }
    }
    return reports;
}

void TestRegistry::ClearForTesting() {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.suites.clear();
}

}  // namespace Vesk
