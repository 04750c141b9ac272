// Frames per second of the media engine reading every frame of a file at an
// analysis size, in two ways:
//   frameat  - FrameAt on one thread (decode, then scale and convert, in turn)
//   pipeline - PictureAt on one thread, conversion on N other threads
//   convert  - conversion alone, on one thread (50 pictures, 10 times each)
//   luma     - the same for the luma alone (what the analysis asks for)
//   open     - opening the file alone (its streams described, its packets
//              read through once), wall and CPU time
// Run by bench/media_read.sh beside the ffmpeg program on the same file.
//
//   media_read_bench FILE [frameat|pipeline|convert|luma|open] [WxH] [converters] [skiploop]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/read/Source.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [frameat|pipeline|convert|luma|open] [WxH] [converters] [skiploop]\n", argv[0]);
        return 2;
    }
    std::string mode = argc > 2 ? argv[2] : "pipeline";
    int w = 512, h = 288;
    if (argc > 3) std::sscanf(argv[3], "%dx%d", &w, &h);
    int converters = argc > 4 ? std::atoi(argv[4]) : static_cast<int>(std::thread::hardware_concurrency());
    media::SourceOptions options;
    options.skipLoopFilter = argc > 5 && std::string(argv[5]) == "skiploop";
    try {
        if (mode == "open") {
            const auto opening = std::chrono::steady_clock::now();
            const std::clock_t cpu = std::clock();
            auto src = media::OpenSource(argv[1], options);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
            std::printf("open: %.3f s (CPU %.3f s), %.1f s long\n", wall, static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC,
                        src->Info().duration.ToSeconds());
            return 0;
        }
        auto src = media::OpenSource(argv[1], options);
        const auto& info = src->Info();
        const std::int64_t frames = info.videoDuration.GetTicks() / info.frameRate;
        auto reader = src->OpenVideo(w, h);
        auto start = std::chrono::steady_clock::now();
        std::uint64_t checksum = 0;
        std::int64_t done = 0;
        if (mode == "convert" || mode == "luma") {
            // Conversion alone: 50 decoded pictures, each converted 10 times on this thread.
            std::vector<std::shared_ptr<const media::Picture>> pics;
            for (std::int64_t k = 0; k < std::min<std::int64_t>(50, frames); ++k)
                pics.push_back(reader->PictureAt(quorl::TickTime(k * info.frameRate)));
            auto conv = reader->CreateConverter();
            media::VuyaFrame f;
            media::LumaFrame luma;
            start = std::chrono::steady_clock::now();
            timespec cpu0{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
            for (int r = 0; r < 10; ++r)
                for (auto& p : pics) {
                    if (mode == "luma") {
                        conv->ConvertLuma(*p, luma);
                        checksum += luma.pixels[luma.pixels.size() / 2];
                    } else {
                        conv->Convert(*p, f);
                        checksum += f.pixels[f.pixels.size() / 2 + 2];
                    }
                    ++done;
                }
            // This thread's CPU time: steadier than the wall clock on a busy machine.
            timespec cpu1{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
            const double cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + 1e-9 * static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec);
            std::printf("%s: %.3f ms of CPU a picture\n", mode.c_str(), 1000.0 * cpu / static_cast<double>(std::max<std::int64_t>(1, done)));
        } else if (mode == "frameat") {
            media::VuyaFrame f;
            for (std::int64_t k = 0; k < frames; ++k) {
                if (!reader->FrameAt(quorl::TickTime(k * info.frameRate), f)) break;
                checksum += f.pixels[f.pixels.size() / 2 + 2];
                ++done;
            }
        } else {
            std::mutex m;
            std::condition_variable cv;
            std::deque<std::shared_ptr<const media::Picture>> queue;
            bool end = false;
            std::vector<std::thread> workers;
            std::vector<std::uint64_t> sums(converters, 0);
            for (int i = 0; i < converters; ++i)
                workers.emplace_back([&, i] {
                    auto conv = reader->CreateConverter();
                    media::VuyaFrame f;
                    for (;;) {
                        std::shared_ptr<const media::Picture> p;
                        {
                            std::unique_lock lock(m);
                            cv.wait(lock, [&] { return !queue.empty() || end; });
                            if (queue.empty()) return;
                            p = std::move(queue.front());
                            queue.pop_front();
                        }
                        cv.notify_all();
                        conv->Convert(*p, f);
                        sums[i] += f.pixels[f.pixels.size() / 2 + 2];
                    }
                });
            for (std::int64_t k = 0; k < frames; ++k) {
                auto p = reader->PictureAt(quorl::TickTime(k * info.frameRate));
                if (!p) break;
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return queue.size() < 64; });  // bounded: decoding runs at most 64 ahead
                queue.push_back(std::move(p));
                ++done;
                cv.notify_all();
            }
            {
                std::lock_guard lock(m);
                end = true;
            }
            cv.notify_all();
            for (auto& t : workers) t.join();
            for (auto s : sums) checksum += s;
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s %dx%d converters=%d%s: %lld frames in %.2f s = %.1f frames/s (checksum %llu)\n", mode.c_str(), w, h,
                    mode == "frameat" ? 0 : converters, options.skipLoopFilter ? " skiploop" : "", static_cast<long long>(done), secs, done / secs,
                    static_cast<unsigned long long>(checksum));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
