// The audio cut aligner on a one-hour programme: the planned edits of a 10 %
// reduction at 30 fps (one one-frame removal every 10 frames, 10800 in all)
// turned into audio edits, in two ways:
//   synthetic - a speech-like 48 kHz stereo signal computed on request: the
//               aligner's own work (render time is measured and reported apart)
//   FILE      - the file's audio through the host's audio renderer (decode,
//               resample, mix and align), as snugfit align does
// Reports wall time, time spent rendering, edits placed, the ring buffers'
// capacity and the process's peak resident memory. Run by bench/audio_align.sh
// beside `ffmpeg -i FILE -f null -` on the same file.
//
//   audio_align_bench synthetic|FILE [seconds=3600] [reference]

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "audio/AudioCutAligner.h"
#include "audio/AudioRender.h"
#include "Spindle/Sequence.h"
#include "media/read/Source.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr quorl::FrameRate kRate48k = quorl::kTicksPerSecond / 48000;

float Noise(std::int64_t k, std::uint32_t channel) {
    std::uint64_t x = static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull + channel * 0xD1B54A32D192ED03ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<float>(static_cast<double>(x >> 40) / static_cast<double>(1ull << 23) - 1.0);
}

// 100 ms syllables of shaped noise, every fifth nearly silent.
float SpeechLike(std::int64_t k, std::uint32_t channel) {
    const std::int64_t syllable = k / 4800;
    const float loud = (syllable % 5 == 3) ? 0.002f : 0.2f + 0.6f * (0.5f + 0.5f * Noise(syllable, 7));
    const float envelope = 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(k % 4800) / 4800.0f);
    return loud * (0.2f + 0.8f * envelope) * (0.7f * Noise(k, 0) + 0.3f * Noise(k, channel + 1));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s synthetic|FILE [seconds=3600] [reference]\n", argv[0]);
        return 2;
    }
    const std::string input = argv[1];
    double seconds = argc > 2 ? std::atof(argv[2]) : 3600.0;
    const bool reference = argc > 3 && std::string(argv[3]) == "reference";

    Snugfit::IAudioCutAligner::RenderFunction render;
    Vesk::InterfaceRef<Spindle::ISequence> sequence;
    std::optional<Snugfit::AudioRender> audio;
    double renderSeconds = 0;
    if (input == "synthetic") {
        render = [&](quorl::TickTime start, quorl::TickTime duration, Cantle::AudioBuffer& b) {
            const auto t0 = Clock::now();
            const std::int64_t n = duration.GetTicks() / kRate48k;
            b.SetUseSize(n);
            const std::int64_t first = start.GetTicks() / kRate48k;
            for (std::uint32_t c = 0; c < b.GetChannelCount(); ++c)
                for (std::int64_t k = 0; k < n; ++k) b.GetChannel(c)[k] = SpeechLike(first + k, c);
            renderSeconds += Seconds(Clock::now() - t0);
        };
    } else {
        auto file = media::OpenSource(input);
        if (!file->Info().hasAudio) {
            std::fprintf(stderr, "%s has no audio\n", input.c_str());
            return 1;
        }
        seconds = std::min(seconds, file->Info().audioDuration.ToSeconds());
        sequence = Spindle::CreateSequence({});
        Spindle::Sequence& model = *Spindle::AsSequence(sequence);
        model.AddTrack(Spindle::kMediaType_Audio);
        model.AddClip(Spindle::kMediaType_Audio, 0, {file, quorl::TickTime(), quorl::TickTime(), file->Info().audioDuration});
        audio.emplace(sequence);
        if (Vesk::Failed(audio->Start(Snugfit::AudioRender::MinuteOfSamples(audio->SampleLength())))) {
            std::fprintf(stderr, "the audio renderer refused to render %s\n", input.c_str());
            return 1;
        }
        render = [&](quorl::TickTime start, quorl::TickTime duration, Cantle::AudioBuffer& b) {
            const auto t0 = Clock::now();
            audio->Render(start, duration, b);
            renderSeconds += Seconds(Clock::now() - t0);
        };
    }

    // 30 fps: frames, and the 10 % of them removed, evenly spread.
    const std::uint64_t frames = static_cast<std::uint64_t>(seconds * 30.0);
    const std::uint64_t edits = frames / 10;
    auto planned = Snugfit::CutPointListRef::Create();
    for (std::uint64_t i = 1; i <= edits; ++i) {
        Snugfit::CutPoint c;
        c.type = Snugfit::kCutPointType_Cut;
        c.frame = i * frames / (edits + 1);
        c.time = quorl::TickTime(static_cast<std::int64_t>(c.frame), quorl::kFrameRate_30);
        c.duration = quorl::TickTime(quorl::kFrameRate_30);
        planned->push_back(c);
    }

    auto aligner = Snugfit::AudioCutAligner::Create(kRate48k, 2);
    static_cast<Snugfit::AudioCutAligner*>(aligner.get())->UseReferenceKernelsForTesting(reference);
    auto aligned = Snugfit::CutPointListRef::Create();
    const auto t0 = Clock::now();
    aligner->AlignCuts(planned, render, quorl::TickTime(), quorl::TickTime::FromSeconds(seconds), aligned);
    const double total = Seconds(Clock::now() - t0);

    quorl::TickTime removed;
    for (const auto& c : *aligned) removed += c.duration;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("input %s, %.0f s, %s kernels\n", input.c_str(), seconds, reference ? "reference" : "fast");
    std::printf("planned %llu edits (%.3f s), aligned %zu edits (%.3f s)\n", static_cast<unsigned long long>(edits),
                static_cast<double>(edits) / 30.0, aligned->size(), removed.ToSeconds());
    std::printf("wall %.2f s, rendering %.2f s, aligner alone %.2f s\n", total, renderSeconds, total - renderSeconds);
    std::printf("peak resident memory %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
