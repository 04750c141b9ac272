/*
 * Delivers contract-violation reports to one process-wide handler, which a mutex guards.
 * ReportContractViolation goes through BreakAfterContractDialog, which calls the handler, and then
 * through ThrowError, which returns normally. Code after a failed check therefore keeps running
 * unless the handler itself throws or ends the process.
 */
#include "tessel/Contract.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "tessel/Strings.h"

namespace tessel {
namespace {

std::mutex& HandlerMutex() {
    static std::mutex m;
    return m;
}

// The reference is to shared state: hold HandlerMutex for as long as it is used.
debug::ContractHandler& Handler() {
    static debug::ContractHandler h = [](const ContractViolation& v) {
        std::fprintf(stderr, "contract violation: %s (%s, %s:%d)\n", v.condition.c_str(), v.function.c_str(), v.file.c_str(), v.line);
    };
    return h;
}

}  // namespace

bool debug::BreakAfterContractDialog(const char* condition, const char* file, const char* function, int line) {
    // A std::string must not be built from a null pointer, so null arguments become empty text.
    ContractViolation v{condition ? condition : "", file ? file : "", function ? function : "", line};
    ContractHandler h;
    {
        // The handler is copied under the lock and called after its release, so it may itself
        // report or call SetContractHandler without deadlocking. An empty handler silences
        // reports.
        std::lock_guard lock(HandlerMutex());
        h = Handler();
    }
    if (h) h(v);
    return false;  // the host never asks to break; a debugger user sets a breakpoint here
}

bool debug::IsDebuggerAttached() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Linux lists the tracing process's id here, 0 when there is none.
        if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
    }
    return false;
}

debug::ContractHandler debug::SetContractHandler(ContractHandler handler) {
    std::lock_guard lock(HandlerMutex());
    ContractHandler old = std::move(Handler());
    Handler() = std::move(handler);
    return old;
}

void debug::ReportContractViolation(const char* condition, const char* file, const char* function, int line) {
    if (BreakAfterContractDialog(condition, file, function, line) && IsDebuggerAttached()) std::raise(SIGTRAP);
    config::ThrowError(0, utility::AsciiToUTF16("$$$/tessel/utility/Error/Contract/InputContractViolation=An input contract violation has occurred!"),
                       105, 25, true, ReplacementValue{}, ReplacementValue{}, ReplacementValue{}, ReplacementValue{});
}

void config::ThrowError(int, const std::u16string&, int, int, bool, const ReplacementValue&, const ReplacementValue&, const ReplacementValue&,
                        const ReplacementValue&) {
    // The report was delivered by BreakAfterContractDialog; this host lets the caller continue.
}

}  // namespace tessel
