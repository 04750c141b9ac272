/*
 * Builds the exception texts and throws on behalf of inline callers; each type ends in
 * std::runtime_error, so a std::exception handler can read what().
 */
#include "Vesk/Exception.h"

namespace Vesk {

Exception::Exception(const std::string& what) : std::runtime_error(what) {}
Exception::~Exception() = default;

NullInterfaceException::NullInterfaceException() : Exception("A NULL interface pointer has been dereferenced.") {}
NullInterfaceException::~NullInterfaceException() = default;

TestFailure::TestFailure(const std::string& e, const std::string& f, int l, const std::string& fn)
    : Exception(f + ":" + std::to_string(l) + ": " + fn + ": check failed: " + e), expression(e), file(f), function(fn), line(l) {}
TestFailure::~TestFailure() = default;

void ThrowNullInterface() { throw NullInterfaceException(); }

void ThrowTestFailure(const char* expression, const char* file, int line, const char* function) {
    // Constructing a std::string from a null pointer is undefined, hence the empty strings.
    throw TestFailure(expression ? expression : "", file ? file : "", line, function ? function : "");
}

}  // namespace Vesk
