#pragma once
#include <stdexcept>
#include <string>

namespace Vesk {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& what);
    ~Exception() override;
};

// Raised wherever an empty InterfaceRef is used where an object is required.
class NullInterfaceException : public Exception {
public:
    NullInterfaceException();
    ~NullInterfaceException() override;
};

// Raised by ThrowTestFailure from a self-check case.
class TestFailure : public Exception {
public:
    TestFailure(const std::string& expression, const std::string& file, int line, const std::string& function);
    ~TestFailure() override;
    std::string expression, file, function;
    int line;
};

[[noreturn]] void ThrowNullInterface();
[[noreturn]] void ThrowTestFailure(const char* expression, const char* file, int line, const char* function);

}  // namespace Vesk
