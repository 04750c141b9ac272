#pragma once
#include <chrono>
#include <mutex>
#include <string>

namespace app {

// A one-line progress bar on stderr, drawn only when stderr is a terminal
// (and not quiet). Update may be called often and from any thread; it redraws
// at most ~10 times a second and never goes backwards.
class ProgressBar {
public:
    ProgressBar(std::string label, bool quiet);
    ~ProgressBar();
    void Update(float fraction);
    // Draws 100 % and ends the line.
    void Finish();
    bool Active() const { return active_; }

private:
    void Draw(float fraction);
    std::string label_;
    bool active_;
    bool finished_ = false;
    float shown_ = -1.0f;
    std::chrono::steady_clock::time_point lastDraw_{};
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
};

}  // namespace app
