#pragma once
// The host's registry of self-check suites. A module registers suite factories
// (usually from its Initialize); the host runs every registered suite and
// reports each case.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Vesk/Exception.h"

namespace Vesk {

class TestCaseBase {
public:
    explicit TestCaseBase(std::u16string name) : name_(std::move(name)) {}
    virtual ~TestCaseBase() = default;
    const std::u16string& GetName() const { return name_; }
    // Throws (TestFailure or any exception) when the case fails.
    virtual void Run() = 0;

private:
    std::u16string name_;
};

// A case that runs one member function of a fresh Fixture.
template <class Fixture>
class TestCase : public TestCaseBase {
public:
    using Method = void (Fixture::*)();
    TestCase(std::u16string name, Method method) : TestCaseBase(std::move(name)), method_(method) {}
    void Run() override {
        Fixture f;
        (f.*method_)();
    }

private:
    Method method_;
};

class TestSuite {
public:
    explicit TestSuite(std::u16string name) : name_(std::move(name)) {}
    void AddTest(std::unique_ptr<TestCaseBase> test) { tests_.push_back(std::move(test)); }
    const std::u16string& GetName() const { return name_; }
    const std::vector<std::unique_ptr<TestCaseBase>>& GetTests() const { return tests_; }

private:
    std::u16string name_;
    std::vector<std::unique_ptr<TestCaseBase>> tests_;
};

using TestSuiteFactory = std::unique_ptr<TestSuite> (*)();

struct TestCaseReport {
    std::string suite;
    std::string name;
    bool passed = false;
    std::string message;  // why it failed
};

class TestRegistry {
public:
    static void RegisterTest(const std::u16string& name, TestSuiteFactory factory);
    static std::vector<std::u16string> GetRegisteredNames();
    // Runs every registered suite, case by case; a case that throws has failed.
    // Calls onCase after each case (may be empty) and returns all reports.
    static std::vector<TestCaseReport> RunAll(const std::function<void(const TestCaseReport&)>& onCase = {});
    // Removes every registration (tests of the registry itself).
    static void ClearForTesting();
};

}  // namespace Vesk
