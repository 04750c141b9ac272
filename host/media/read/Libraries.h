#pragma once
// Process-wide settings of the FFmpeg libraries, made once before the engine
// first opens, decodes or converts anything, and the libraries' log.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct AVCodecContext;

namespace media {

// Quietens the libraries' log (an application that chose a level keeps it)
// and keeps libswscale off its gather-based horizontal scaler. Safe to call
// from any thread, any number of times.
//
// What the libraries log while reading (demuxers, parsers, decoders) is
// left out: the engine reports a damaged input itself. Lines of the writing
// side (encoders, muxers) are shown at errors.
void PrepareLibraries();

// The levels ShowLibraryLog takes, least shown first.
const std::vector<std::string>& LibraryLogLevels();
// Shows every line the libraries log at `level` (one of LibraryLogLevels:
// "quiet" shows none) or more severe, of the reading side too; false, and
// nothing changed, for another name. Any thread.
bool ShowLibraryLog(const std::string& level);

// The pictures a decoder repaired by concealment (its error resilience
// filling in the blocks that did not decode), by the presentation time of
// the packet each came from. A decoder marks such a frame in its
// decode_error_flags, but libavcodec 5's H.264 decoder on several frame
// threads copies the frame for the caller in one thread while another may
// still be concealing it, and then the copy leaves unmarked (as the threads
// happen to run). The line the decoder logs as it conceals is written before
// the concealing thread's work is done, so before the caller can receive
// the frame: this collects those lines.
class ConcealedPictures {
public:
    ConcealedPictures();
    ~ConcealedPictures();
    ConcealedPictures(const ConcealedPictures&) = delete;
    ConcealedPictures& operator=(const ConcealedPictures&) = delete;

    // Before the decoder is opened: it, and the copies of it its threads
    // decode with, report to this. Outlive the decoder.
    void Watch(AVCodecContext* decoder);
    // Before each packet is sent to the decoder.
    static void Sending(AVCodecContext* decoder, std::int64_t pts);
    // Whether the picture of the packet at `pts` was concealed (once).
    bool Take(std::int64_t pts);
    // After the decoder is flushed.
    void Clear();

    // From the log: the decoder concealed the picture of the packet at `pts`.
    void Note(std::int64_t pts);

private:
    std::mutex mutex_;
    std::set<std::int64_t> pts_;
};

}  // namespace media
