#pragma once
// The pictures a file makes between the coded pictures it copies from a
// source (Writer, WriterFormat::sourcePackets), coded at once on threads of
// their own, each thread with an encoder of the same settings, and handed
// back with the copied packets in frame order.
//
// Every picture of such a stream is coded on its own, so the pictures of
// one dissolve and of the next are coded side by side while the copied
// packets between them wait here, in order, for the ones before them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/read/FFmpegPtr.h"

namespace media {

class MadePictures {
public:
    // Takes the encoders, opened (one per thread); each must code every
    // picture into one packet without holding it (no coding delay).
    explicit MadePictures(std::vector<ff::CodecPtr> encoders);
    ~MadePictures();
    MadePictures(const MadePictures&) = delete;
    MadePictures& operator=(const MadePictures&) = delete;

    // The next frame: a picture to code (a new reference is taken), or a
    // coded packet as it is (taken, left empty).
    void Code(const AVFrame& picture);
    void Take(AVPacket& packet);
    // The frames at the front whose packets are ready, in order, to `write`
    // (frame index, packet); with `all`, every frame, waiting for them.
    // Otherwise waits only while too many are held (frames, bytes of packets
    // taken, pictures still to code). A picture that
    // could not be coded throws std::runtime_error with the encoder's word.
    void Hand(const std::function<void(std::int64_t, AVPacket&)>& write, bool all);

private:
    struct Frame {
        std::int64_t index = 0;
        ff::FramePtr picture;  // to code (null once coded)
        ff::PacketPtr packet;
        bool taken = false;  // a packet taken as it is
        enum class State { Waiting, Coding, Done } state = State::Waiting;
        std::string error;
    };
    void Work(AVCodecContext& encoder);

    std::vector<ff::CodecPtr> encoders_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Frame>> frames_;  // in frame order, not yet handed out
    std::int64_t next_ = 0;
    std::size_t held_ = 0;     // bytes of the taken packets in frames_
    std::size_t waiting_ = 0;  // pictures in frames_ not yet coded
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace media
