#include "media/write/MadePictures.h"

#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace media {

namespace {

// Frames held behind pictures still being coded, at most: enough for the
// coding of several dissolves to overlap (some seconds of frames), bounded
// in memory (a 1080p ProRes 422 HQ picture is about 1 MB).
constexpr std::size_t kHeldFrames = 512;
constexpr std::size_t kHeldBytes = std::size_t(256) << 20;
// Pictures waiting to be coded, at most, per thread: each holds a whole
// picture (a 1080p 10-bit 4:2:2 one is 8 MB), however many follow in a row.
constexpr std::size_t kWaitingPerThread = 2;

}  // namespace

MadePictures::MadePictures(std::vector<ff::CodecPtr> encoders) : encoders_(std::move(encoders)) {
    for (ff::CodecPtr& e : encoders_) threads_.emplace_back([this, c = e.get()] { Work(*c); });
}

MadePictures::~MadePictures() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void MadePictures::Code(const AVFrame& picture) {
    auto f = std::make_unique<Frame>();
    f->picture.reset(av_frame_alloc());
    f->packet.reset(av_packet_alloc());
    if (!f->picture || !f->packet || av_frame_ref(f->picture.get(), &picture) < 0) throw std::bad_alloc();
    {
        std::lock_guard lock(mutex_);
        f->index = next_++;
        frames_.push_back(std::move(f));
        ++waiting_;
    }
    changed_.notify_all();
}

void MadePictures::Take(AVPacket& packet) {
    auto f = std::make_unique<Frame>();
    f->packet.reset(av_packet_alloc());
    if (!f->packet) throw std::bad_alloc();
    av_packet_move_ref(f->packet.get(), &packet);
    f->state = Frame::State::Done;
    f->taken = true;
    std::lock_guard lock(mutex_);
    held_ += static_cast<std::size_t>(f->packet->size);
    f->index = next_++;
    frames_.push_back(std::move(f));
}

void MadePictures::Hand(const std::function<void(std::int64_t, AVPacket&)>& write, bool all) {
    for (;;) {
        std::unique_ptr<Frame> f;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return frames_.empty() || frames_.front()->state == Frame::State::Done ||
                       (!all && frames_.size() <= kHeldFrames && held_ <= kHeldBytes && waiting_ <= kWaitingPerThread * threads_.size());
            });
            if (frames_.empty() || frames_.front()->state != Frame::State::Done) return;
            f = std::move(frames_.front());
            frames_.pop_front();
            if (f->taken) held_ -= static_cast<std::size_t>(f->packet->size);
        }
        if (!f->error.empty()) throw std::runtime_error(f->error);
        write(f->index, *f->packet);
    }
}

void MadePictures::Work(AVCodecContext& encoder) {
    std::unique_lock lock(mutex_);
    for (;;) {
        Frame* f = nullptr;
        changed_.wait(lock, [&] {
            if (stop_) return true;
            for (auto& x : frames_)
                if (x->state == Frame::State::Waiting) return (f = x.get()) != nullptr;
            return false;
        });
        if (stop_) return;
        f->state = Frame::State::Coding;
        lock.unlock();
        // One picture in, its packet out: the encoders hold none back.
        int r = avcodec_send_frame(&encoder, f->picture.get());
        if (r >= 0) r = avcodec_receive_packet(&encoder, f->packet.get());
        if (r < 0) f->error = "encoding failed (" + ff::ErrorText(r) + ")";
        f->picture.reset();
        lock.lock();
        --waiting_;
        f->state = Frame::State::Done;
        changed_.notify_all();
    }
}

}  // namespace media
