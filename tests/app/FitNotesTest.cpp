// What a fit warns of and notes, said once and kept everywhere: the record's
// notes (--summary), the lines the fit prints (the warnings also when asked
// to be quiet), and fit --each's lines under each input, all the same list.
// Each input below draws one note of its own: sound past the last picture, a
// second video stream the output does not carry, subtitles of a codec FFmpeg
// does not know, a variable frame rate conformed, damage tolerated; a sync
// limit shorter than a frame draws a warning for any of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using nlohmann::json;
using testing_support::Generate;
using testing_support::Quote;
using testing_support::ReadAll;
using testing_support::RunSnugfit;
using testing_support::TempDir;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> NotesOf(const json& record) { return record.at("notes").get<std::vector<std::string>>(); }

bool Has(const std::vector<std::string>& notes, const std::string& words) {
    for (const std::string& n : notes)
        if (n.find(words) != std::string::npos) return true;
    return false;
}

struct Row {
    const char* what;
    const char* input;
    std::vector<std::string> said;  // words one of the notes has
};

class FitNotes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string tone = "-f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=3\"";
        // 3 s of pictures, 3.4 s of sound.
        Generate(In("long-sound.mp4"),
                 "-f lavfi -i testsrc2=size=160x90:rate=25:duration=3 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=3.4\" "
                 "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
        // A second video stream, of another size.
        Generate(In("two-pictures.mkv"), "-f lavfi -i testsrc2=size=160x90:rate=25:duration=3 -f lavfi -i testsrc=size=320x180:rate=25:duration=3 " +
                                             tone + " -map 0:v -map 1:v -map 2:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a flac");
        // Every fifth frame held 30 ms longer.
        Generate(In("variable.mp4"),
                 "-f lavfi -i testsrc2=size=160x90:rate=25 " + tone +
                     " -frames:v 75 -vf \"settb=1/1000,setpts='(N*0.04+0.03*floor(N/5))/TB'\" "
                     "-enc_time_base 1/1000 -video_track_timescale 1000 -fps_mode passthrough -c:v libx264 -preset ultrafast -bf 0 -c:a aac");
        // Subtitles of a codec FFmpeg does not know (a Matroska codec id of its own).
        std::ofstream(In("cues.srt")) << "1\n00:00:00,500 --> 00:00:01,500\nhello\n";
        Generate(In("subtitles.mkv"), "-f lavfi -i testsrc2=size=160x90:rate=25:duration=3 " + tone + " -i " + Quote(In("cues.srt")) +
                                          " -map 0:v -map 1:a -map 2:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a flac -c:s srt");
        std::string subtitles = ReadAll(In("subtitles.mkv"));
        const std::size_t id = subtitles.find("S_TEXT/UTF8");
        ASSERT_NE(id, std::string::npos);
        subtitles.replace(id, 11, "S_TEXT/UTF9");
        std::ofstream(In("unknown-subtitles.mkv"), std::ios::binary) << subtitles;
        // Matroska cut off after two thirds of its bytes.
        Generate(In("whole.mkv"),
                 "-f lavfi -i testsrc2=size=160x90:rate=25:duration=3 " + tone + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a flac");
        const std::string bytes = ReadAll(In("whole.mkv"));
        std::ofstream(In("cut-short.mkv"), std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string In(const std::string& name) { return dir_->File(name); }
    static TempDir* dir_;
};
TempDir* FitNotes::dir_ = nullptr;

const std::vector<Row> kRows = {
    {"sound past the last picture", "long-sound.mp4", {"long-sound.mp4: its sound runs on ", " ms past its last frame; that part is left out"}},
    {"a second video stream", "two-pictures.mkv", {"two-pictures.mkv: not carried into the .mkv file: video stream 1 (h264, 320x180"}},
    {"subtitles of an unknown codec",
     "unknown-subtitles.mkv",
     {"unknown-subtitles.mkv: not carried into the .mkv file: subtitle stream 2 (of an unknown codec)"}},
    {"a variable frame rate", "variable.mp4", {"variable.mp4 has a variable frame rate; conformed to 25.000 fps"}},
    {"damage tolerated", "cut-short.mkv", {"cut-short.mkv", "fitted as it decodes (--tolerate-damage)"}},
};

// A bound of 1 ms either way, which no frame edit can keep.
const char* kOptions = " -t -5% --preset ultrafast --tolerate-damage --sync-limit 1/1";
const std::vector<std::string> kSyncWarning = {"warning: the sound runs up to ", "gave way", "together shorter than a frame, 40.0 ms"};

TEST_F(FitNotes, EveryNoteIsInTheRecordAndTheMessagesTheWarningsAlsoWhenQuiet) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        for (const bool quiet : {false, true}) {
            const std::string out = dir_->File(std::string("out-") + row.input), summary = dir_->File("s.json");
            const auto r =
                RunSnugfit("fit " + Quote(In(row.input)) + kOptions + " -o " + Quote(out) + " --summary " + Quote(summary) + (quiet ? " -q" : ""));
            ASSERT_EQ(r.exitCode, 0) << r.output;
            const auto notes = NotesOf(json::parse(ReadAll(summary)));
            for (const std::string& words : row.said) EXPECT_TRUE(Has(notes, words)) << words << " in " << ::testing::PrintToString(notes);
            for (const std::string& words : kSyncWarning) EXPECT_TRUE(Has(notes, words)) << words << " in " << ::testing::PrintToString(notes);
            // Each note is a line of the messages, as it stands in the record.
            std::size_t printed = 0;
            for (const std::string& note : notes) {
                const bool shown = r.output.find("snugfit: fit: " + note + "\n") != std::string::npos;
                EXPECT_EQ(shown, !quiet || note.rfind("warning: ", 0) == 0) << note << "\n" << r.output;
                printed += shown;
            }
            // Quiet, the program says nothing else (FFmpeg may, of the damage).
            if (quiet) {
                std::size_t said = 0;
                for (const std::string& line : Lines(r.output)) said += line.rfind("snugfit: ", 0) == 0;
                EXPECT_EQ(said, printed) << r.output;
            }
        }
    }
}

// fit --each prints each fit's notes under its line, one a line, as the
// fit's record (in the batch's summary) holds them; it no longer says only
// "ok" of a fit whose sound ran beyond its bound.
TEST_F(FitNotes, FitEachPrintsEveryFitsNotesUnderItsInput) {
    std::string inputs;
    for (const Row& row : kRows) inputs += " " + Quote(In(row.input));
    const std::string summary = dir_->File("each.json");
    const auto r = RunSnugfit("fit" + inputs + " --each" + kOptions + " -o " + Quote(dir_->File("each")) + " --summary " + Quote(summary));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const json records = json::parse(ReadAll(summary)).at("inputs");
    ASSERT_EQ(records.size(), kRows.size());
    const std::vector<std::string> lines = Lines(r.output);
    for (std::size_t k = 0; k < kRows.size(); ++k) {
        SCOPED_TRACE(kRows[k].what);
        const auto notes = NotesOf(records[k]);
        for (const std::string& words : kRows[k].said) EXPECT_TRUE(Has(notes, words)) << words << " in " << ::testing::PrintToString(notes);
        for (const std::string& words : kSyncWarning) EXPECT_TRUE(Has(notes, words)) << words;
        std::size_t at = 0;
        while (at < lines.size() && !(lines[at].rfind("ok ", 0) == 0 && lines[at].find(In(kRows[k].input) + " -> ") != std::string::npos)) ++at;
        ASSERT_LT(at, lines.size()) << r.output;
        std::vector<std::string> under;
        for (++at; at < lines.size() && lines[at].rfind("           ", 0) == 0; ++at) under.push_back(lines[at].substr(11));
        EXPECT_EQ(under, notes) << r.output;
    }
}

// Streams of a file that an output does not carry are named, each once, and
// only those: a second video stream anywhere; in a container of one sound
// track (.wav, .mp3), which takes the stream the fit plays, the pictures and
// the other sound too. Subtitles have notes of their own (carried, or left
// out where the container does not take their codec). A cover picture is
// named as one.
TEST(FitStreams, WhatAnOutputLeavesOutIsNamed) {
    TempDir dir;
    const std::string in = dir.File("streams.mkv");
    std::ofstream(dir.File("cues.srt")) << "1\n00:00:00,500 --> 00:00:01,500\nhello\n";
    Generate(in,
             "-f lavfi -i testsrc2=size=160x90:rate=25:duration=3 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=3\" "
             "-f lavfi -i testsrc=size=320x180:rate=25:duration=3 -f lavfi -i \"sine=frequency=660:sample_rate=48000:duration=3\" -i " +
                 Quote(dir.File("cues.srt")) +
                 " -map 0:v -map 1:a -map 2:v -map 3:a -map 4:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a flac -c:s srt");
    const std::string secondPictures = "video stream 2 (h264, 320x180, 25.000 fps)";
    const struct {
        const char* output;
        int video, audio;                // streams the output holds
        std::vector<std::string> named;  // in the note, in file order
    } rows[] = {
        {"out.mkv", 1, 2, {secondPictures}},
        {"out.mov", 1, 2, {secondPictures}},
        {"out.wav", 0, 1, {"video stream 0 (h264, 160x90, 25.000 fps)", secondPictures, "audio stream 3 (flac, 1 channel(s))"}},
        {"out.mp3", 0, 1, {"video stream 0 (h264, 160x90, 25.000 fps)", secondPictures, "audio stream 3 (flac, 1 channel(s))"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.output);
        const std::string out = dir.File(row.output), summary = dir.File("s.json");
        const auto r = RunSnugfit("fit " + Quote(in) + " -t -5% -q --preset ultrafast -o " + Quote(out) + " --summary " + Quote(summary));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        std::string expected = in + ": not carried into the " + std::filesystem::path(out).extension().string() + " file: ";
        for (std::size_t k = 0; k < row.named.size(); ++k) expected += (k ? ", " : "") + row.named[k];
        std::vector<std::string> leftOut;
        for (const std::string& note : NotesOf(json::parse(ReadAll(summary))))
            if (note.find("not carried") != std::string::npos) leftOut.push_back(note);
        EXPECT_EQ(leftOut, std::vector<std::string>{expected});
        const auto count = [&](const char* kind) {
            const auto p = testing_support::RunCommand("ffprobe -v error -select_streams " + std::string(kind) +
                                                       " -show_entries stream=index -of csv=p=0 " + Quote(out));
            return static_cast<int>(Lines(p.output).size());
        };
        EXPECT_EQ(count("v"), row.video);
        EXPECT_EQ(count("a"), row.audio);
    }
    // An album's cover stored with its sound is named as what it is.
    const std::string song = dir.File("song.mp3");
    Generate(song,
             "-f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=3\" -f lavfi -i color=c=red:s=16x16:d=1 -map 0:a -map 1:v "
             "-frames:v 1 -c:v png -disposition:v attached_pic -c:a libmp3lame");
    const std::string summary = dir.File("song.json");
    const auto r = RunSnugfit("fit " + Quote(song) + " -t -5% -q -o " + Quote(dir.File("song.m4a")) + " --summary " + Quote(summary));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(NotesOf(json::parse(ReadAll(summary))),
              std::vector<std::string>{song + ": not carried into the .m4a file: attached picture stream 1 (png, 16x16)"});
}

}  // namespace
