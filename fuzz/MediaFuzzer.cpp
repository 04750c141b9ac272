// Mutated small media files through the whole path a fit takes, as the fit
// job runs it: open with FFmpeg, place the file's video and sound on a
// sequence, fit it (analysis, planning, audio alignment, edits), end it at
// the target and export it. Opening may fail with a
// std::runtime_error naming the file; nothing may crash, leak or hang. Files
// that claim more than a few seconds, a large picture or more frames than
// the budget below are only opened: the point is the parsers and decoders,
// and a run must stay short.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "fit/FitJob.h"
#include "fit/ModuleLoader.h"
#include "media/read/Source.h"

namespace {

const std::string& ScratchPath() {
    static const std::string path = "/tmp/snugfit-fuzz-media-" + std::to_string(::getpid());
    return path;
}

// Where the fits write (an extension is added).
const std::string& OutputPath() {
    static const std::string path = "/tmp/snugfit-fuzz-media-out-" + std::to_string(::getpid());
    return path;
}

bool WriteScratch(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(ScratchPath().c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// The process's thread count ("Threads:" in /proc/self/status), or -1.
int ThreadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Now and then a render driver thread holds the last reference to the
// analysis client (the last frame is delivered as the fit ends): the driver,
// its readers and their decoder threads are then closed on that detached
// thread after the fit has returned. Waiting for the thread count to come
// back keeps that teardown inside this input, so libFuzzer's malloc/free
// count for the input balances and its leak check never runs while threads
// of ours are ending. LeakSanitizer leaves threads it finds starting or
// ending out of its scan and reports what only their stacks point to (a
// converter thread's converter: 136 bytes). A thread still there after
// 10 s is one that does not end: a fault.
void WaitForThreadsBelow(int limit) {
    if (limit < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ThreadCount() > limit) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "media fuzzer: %d threads 10 s after the fit returned, %d before it\n", ThreadCount(), limit);
            __builtin_trap();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Most frames a fit may analyse, and most pixels over all of them. The
// fuzzing build traces every comparison, so a pixel costs about 2 us to
// convert and measure and a frame about 0.2 ms besides: 1.5 million pixels
// (320 x 240 for 19 frames, 32 x 24 for the 1000) stay within about 3 s.
// A damaged header can claim a million frames a second.
constexpr std::int64_t kMaxFrames = 1000;
constexpr std::int64_t kMaxPixels = 1'500'000;

// The module, loaded once for the whole run: each fit's own load then only
// counts a reference, and the instrumented library is never unloaded under
// libFuzzer's coverage tables.
app::ModuleLoader& Module() {
    static app::ModuleLoader module(SNUGFIT_MODULE_PATH);
    return module;
}

// Opens and fits one input through the fit job, as the fit command does:
// sequence, module, edits, export; returns when the fit's objects are released.
void FitOne(std::size_t size) {
    std::shared_ptr<media::Source> source;
    try {
        source = media::OpenSource(ScratchPath());
    } catch (const std::runtime_error&) {
        return;
    }
    const media::SourceInfo& info = source->Info();
    const quorl::TickTime limit = quorl::TickTime::FromSeconds(3.0);
    if (info.duration <= quorl::kTime_Zero || info.duration > limit) return;
    if (info.hasVideo && (info.width <= 0 || info.height <= 0 || info.width * info.height > 320 * 240 || info.frameRate <= 0)) return;
    if (info.hasAudio && (info.sampleRate <= 0 || quorl::kTicksPerSecond % info.sampleRate != 0 || info.channels <= 0 || info.channels > 8)) return;
    if (!info.hasVideo && !info.hasAudio) return;
    if (info.hasVideo) {
        const std::int64_t frames = info.duration.GetTicks() / info.frameRate + 1;
        if (frames > kMaxFrames || frames * info.width * info.height > kMaxPixels) return;
    }
    const bool video = info.hasVideo;
    source.reset();  // the job opens the file itself

    // Shorter by a tenth, or (for every other input) longer by a tenth.
    app::fit::FitRequest request;
    request.inputs = {ScratchPath()};
    request.target = (size & 1) ? "+10%" : "-10%";
    request.output = OutputPath() + (video ? ".mkv" : ".wav");
    request.encode.preset = "ultrafast";
    request.modulePath = Module().Path();
    // Every other damaged input refused (the refusal's path), the rest fitted as they decode.
    request.tolerateDamage = (size & 2) != 0;
    app::fit::FitJob job(std::move(request));
    const app::fit::FitResult r = job.Run();
    // A refused input leaves no output.
    if (r.status == app::fit::FitStatus::kFailed && std::filesystem::exists(OutputPath() + (video ? ".mkv" : ".wav"))) __builtin_trap();
    // A fit that says it succeeded wrote its output, as long as it says.
    if (r.status == app::fit::FitStatus::kOk) {
        if (r.files.empty() || !std::filesystem::exists(r.files.front())) __builtin_trap();
        std::error_code ec;
        std::filesystem::remove(r.files.front(), ec);
    }
}

}  // namespace

// A smaller quarantine than the default 256 MB: the fits free a great deal,
// and held freed blocks were most of this target's resident memory (about
// 540 MB after 3000 inputs with the default, 260 MB with 64 MB). Freed
// memory is still held long enough to catch a use after free within a run.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);  // damaged input is the point; FFmpeg's complaints would bury libFuzzer's report
    // A damaged header makes a demuxer allocate what it claims (267 MB from
    // a 7 KB file seen), when the source opens and again in each of its
    // readers; such spikes were the steps in this target's peak memory.
    // Files this small need far less than 32 MB in one piece, and the
    // failure to allocate is one more error path to exercise.
    av_max_alloc(32 << 20);
    // The scratch file goes when the run ends (a crash leaves it: it is the input).
    // ScratchPath() first, so that its string outlives the handler.
    ScratchPath();
    OutputPath();
    Module();
    std::atexit([] { std::remove(ScratchPath().c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024 || !WriteScratch(data, size)) return 0;
    const int threads = ThreadCount();
    FitOne(size);
    WaitForThreadsBelow(threads);
    return 0;
}
