#pragma once
// The recordings in ../shared/media that some tests measure against. A
// developer's machine may lack them: there such a test is skipped. A run that
// must have them (CI sets SNUGFIT_REQUIRE_SHARED_MEDIA=1 in .ci/run) fails
// instead, so that a missing or moved fixture cannot pass unnoticed.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

inline bool SharedMediaRequired() {
    const char* v = std::getenv("SNUGFIT_REQUIRE_SHARED_MEDIA");
    return v && *v && std::strcmp(v, "0") != 0;
}

// The shared media folder, or the one SNUGFIT_SHARED_MEDIA names at run time.
inline std::string SharedMediaDir() {
    const char* v = std::getenv("SNUGFIT_SHARED_MEDIA");
    return v && *v ? std::string(v) : std::string(SNUGFIT_SHARED_MEDIA);
}

}  // namespace testing_support

// In a test body: skips it (or, where the recordings are required, fails it)
// when `path` does not exist.
#define SNUGFIT_NEED_SHARED_MEDIA(path)                                                                                         \
    do {                                                                                                                        \
        const std::string snugfitNeeded_ = (path);                                                                              \
        if (!std::filesystem::exists(snugfitNeeded_)) {                                                                         \
            if (testing_support::SharedMediaRequired()) FAIL() << "missing shared recording " << snugfitNeeded_;                \
            GTEST_SKIP() << "no shared recording at " << snugfitNeeded_ << " (SNUGFIT_REQUIRE_SHARED_MEDIA=1 makes this fail)"; \
        }                                                                                                                       \
    } while (0)
