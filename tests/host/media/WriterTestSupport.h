#pragma once
// Reading written files back with the ffprobe and ffmpeg programs, so that the
// checks on what the Writer and the exporter produced go through a decoder
// that shares none of their code paths.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace writer_test {

using testing_support::Quote;
using testing_support::RunCommand;

struct StreamProbe {
    bool present = false;
    std::string codec, pixelFormat, frameRate;  // frameRate as "num/den"
    int width = 0, height = 0, sampleRate = 0, channels = 0;
    std::int64_t packets = 0;
    // End of the last packet (pts + duration) and start of the first, in seconds.
    double end = 0, start = 0;
};

inline double ParseRational(const std::string& r) {
    auto slash = r.find('/');
    if (slash == std::string::npos) return std::stod(r);
    return std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1));
}

// which: "v:0" or "a:0".
inline StreamProbe Probe(const std::string& file, const std::string& which) {
    StreamProbe p;
    auto r = RunCommand("ffprobe -v error -select_streams " + which +
                        " -show_entries stream=codec_name,pix_fmt,r_frame_rate,width,height,sample_rate,channels,time_base"
                        " -show_entries packet=pts,duration -of json " +
                        Quote(file));
    if (r.exitCode != 0) {
        ADD_FAILURE() << "ffprobe failed on " << file << ": " << r.output;
        return p;
    }
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return p;
    const auto& s = j["streams"][0];
    p.present = true;
    p.codec = s.value("codec_name", "");
    p.pixelFormat = s.value("pix_fmt", "");
    p.frameRate = s.value("r_frame_rate", "");
    p.width = s.value("width", 0);
    p.height = s.value("height", 0);
    p.sampleRate = s.contains("sample_rate") ? std::stoi(s["sample_rate"].get<std::string>()) : 0;
    p.channels = s.value("channels", 0);
    const double tb = ParseRational(s.value("time_base", "1/1"));
    std::int64_t lastEnd = INT64_MIN, firstStart = INT64_MAX;
    if (j.contains("packets")) {
        for (const auto& pk : j["packets"]) {
            if (!pk.contains("pts")) continue;
            const std::int64_t pts = pk["pts"].get<std::int64_t>();
            const std::int64_t dur = pk.contains("duration") ? pk["duration"].get<std::int64_t>() : 0;
            lastEnd = std::max(lastEnd, pts + dur);
            firstStart = std::min(firstStart, pts);
            ++p.packets;
        }
    }
    if (p.packets) {
        p.end = static_cast<double>(lastEnd) * tb;
        p.start = static_cast<double>(firstStart) * tb;
    }
    return p;
}

// Decoded frame count (not packets) of the first video stream.
inline std::int64_t CountFrames(const std::string& file) {
    auto r = RunCommand(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of "
        "default=nw=1:nk=1 " +
        Quote(file));
    return r.exitCode == 0 ? std::stoll(r.output) : -1;
}

// Every frame of the first video stream as planar 4:2:0 bytes, one vector per frame.
inline std::vector<std::vector<std::uint8_t>> DecodeYuv420(const std::string& file, int width, int height, const std::string& folder) {
    const std::string raw = (std::filesystem::path(folder) / "decoded.yuv").string();
    auto r = RunCommand("ffmpeg -v error -y -i " + Quote(file) + " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p " + Quote(raw));
    std::vector<std::vector<std::uint8_t>> frames;
    if (r.exitCode != 0) {
        ADD_FAILURE() << "ffmpeg could not decode " << file << ": " << r.output;
        return frames;
    }
    const std::size_t size = static_cast<std::size_t>(width) * height * 3 / 2;
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> buf(size);
    while (in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(size))) frames.push_back(buf);
    std::filesystem::remove(raw);
    return frames;
}

// The first audio stream as interleaved float at its own rate.
inline std::vector<float> DecodeAudio(const std::string& file, const std::string& folder) {
    const std::string raw = (std::filesystem::path(folder) / "decoded.f32").string();
    auto r = RunCommand("ffmpeg -v error -y -i " + Quote(file) + " -map 0:a:0 -f f32le -c:a pcm_f32le " + Quote(raw));
    std::vector<float> samples;
    if (r.exitCode != 0) {
        ADD_FAILURE() << "ffmpeg could not decode " << file << ": " << r.output;
        return samples;
    }
    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    samples.resize(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    std::filesystem::remove(raw);
    return samples;
}

// Names in a folder, to show that nothing (no temporary file) was left behind.
inline std::vector<std::string> FolderListing(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace writer_test
