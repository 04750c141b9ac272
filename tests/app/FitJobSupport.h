#pragma once
// Fits run in this process through the fit job, with the module built
// beside the tests and the fastest encoder preset.

#include <functional>
#include <string>
#include <vector>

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

}  // namespace testing_support
