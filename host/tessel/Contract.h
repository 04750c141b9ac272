#pragma once
// Contract-violation reports. A violated input condition is reported through
// BreakAfterContractDialog and ThrowError; the installed handler decides what
// the report does (the default writes one line to stderr and lets the caller go on).

#include <functional>
#include <string>

namespace tessel {

struct ReplacementValue {
    std::u16string text;
};

struct ContractViolation {
    std::string condition;
    std::string file;
    std::string function;
    int line = 0;
};

namespace debug {
// Records the violation; returns true when the caller should break into a debugger.
bool BreakAfterContractDialog(const char* condition, const char* file, const char* function, int line);
bool IsDebuggerAttached();

using ContractHandler = std::function<void(const ContractViolation&)>;
// Replaces the handler (tests install one to observe reports); returns the previous one.
ContractHandler SetContractHandler(ContractHandler handler);
// Reports a violated condition the way the module's code does: the dialog hook,
// then ThrowError with the input-contract message.
void ReportContractViolation(const char* condition, const char* file, const char* function, int line);
}  // namespace debug

namespace config {
void ThrowError(int level, const std::u16string& message, int a, int b, bool flag, const ReplacementValue& r1, const ReplacementValue& r2,
                const ReplacementValue& r3, const ReplacementValue& r4);
}  // namespace config

}  // namespace tessel
