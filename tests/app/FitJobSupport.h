#pragma once
// Fits run in this process through the fit job, with the module built
// beside the tests and the fastest encoder preset.

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cli/Commands.h"
#include "cli/FitCommand.h"
#include "fit/FitJob.h"

namespace testing_support {

inline app::fit::FitRequest FitRequestFor(std::vector<std::string> inputs, const std::string& target, const std::string& output) {
    app::fit::FitRequest r;
    r.inputs = std::move(inputs);
    r.target = target;
    r.output = output;
    r.encode.preset = "ultrafast";
    r.modulePath = SNUGFIT_MODULE_PATH;
    return r;
}

// `more` changes the request before it runs (side outputs, options).
inline app::fit::FitResult RunFitJob(std::vector<std::string> inputs, const std::string& target, const std::string& output,
                                     const std::function<void(app::fit::FitRequest&)>& more = {}) {
    app::fit::FitRequest request = FitRequestFor(std::move(inputs), target, output);
    if (more) more(request);
    app::fit::FitJob job(std::move(request));
    return job.Run();
}

// The words of a command line as the shell splits the ones these tests
// write: blanks between words, '...' and "..." quoted, a backslash escaping
// the next character outside single quotes (Quote's '\'' form among them).
inline std::vector<std::string> ShellWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(word), word.clear(), inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            for (++i; i < line.size() && line[i] != '\''; ++i) word += line[i];
        } else if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) word += line[i] == '\\' && i + 1 < line.size() ? line[++i] : line[i];
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// The fit the words after "fit" ask for, run in this process through the
// fit job: the exit code the program would give (0, 1 failed, 2 a command
// line it refuses, 130 cancelled) and, for a failure, its message. `result`
// (if given) receives the job's result.
inline CommandResult RunFitInProcess(const std::string& arguments, app::fit::FitResult* result = nullptr) {
    CommandResult r;
    app::fit::FitRequest request;
    try {
        request = app::FitRequestFromArguments(ShellWords(arguments));
    } catch (const std::exception& e) {
        r.exitCode = app::kExitUsage;
        r.output = e.what();
        return r;
    }
    request.modulePath = SNUGFIT_MODULE_PATH;
    app::fit::FitJob job(std::move(request));
    app::fit::FitResult fitted = job.Run();
    r.exitCode = fitted.badRequest                                  ? app::kExitUsage
                 : fitted.status == app::fit::FitStatus::kOk        ? app::kExitOk
                 : fitted.status == app::fit::FitStatus::kCancelled ? app::kExitCancelled
                                                                    : app::kExitFailure;
    r.output = fitted.error;
    if (result) *result = std::move(fitted);
    return r;
}

}  // namespace testing_support
