/*
 * Draws the bar by rewriting one stderr line after a carriage return. The mutex guards the drawing
 * state, while active_ is set once in the constructor and read without it. A shown_ below zero
 * means nothing has been drawn yet.
 */
#include "cli/ProgressBar.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace app {

ProgressBar::ProgressBar(std::string label, bool quiet)
    : label_(std::move(label)), active_(!quiet && ::isatty(STDERR_FILENO)), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    std::lock_guard lock(mutex_);
    if (active_ && !finished_ && shown_ >= 0.0f) std::fputc('\n', stderr);
}

void ProgressBar::Update(float fraction) {
    if (!active_) return;
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // Written as a negated comparison so that NaN also becomes 0.
    if (!(fraction >= 0.0f)) fraction = 0.0f;
    fraction = std::min(fraction, 1.0f);
    if (fraction < shown_) return;
    auto now = std::chrono::steady_clock::now();
    // The first draw skips the time limit; Finish calls Draw directly and skips it too.
    if (shown_ >= 0.0f && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    Draw(fraction);
}

void ProgressBar::Finish() {
    if (!active_) return;
    std::lock_guard lock(mutex_);
    if (finished_) return;
    Draw(1.0f);
    std::fputc('\n', stderr);
    finished_ = true;
}

void ProgressBar::Draw(float fraction) {
    shown_ = fraction;
    constexpr int kWidth = 30;
    // At 0.5 this gives 15 of 30 marks.
    const int filled = static_cast<int>(std::lround(fraction * kWidth));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\r%s [%s] %3d%%  %5.1f s", label_.c_str(), bar.c_str(), static_cast<int>(fraction * 100.0f), elapsed);
    std::fflush(stderr);
}

}  // namespace app
