#pragma once
// The render driver: a request queue in front of the renderer, answered on
// the driver's own threads. Created by class id (kClassID_RenderDriver); the
// host registers the factory at start-up.

#include <cstdint>
#include <vector>

#include "Brio/IRenderedFrame.h"
#include "Brio/IVideoRenderSource.h"
#include "Glint/AcceleratedRenderer.h"
#include "Glint/IRenderFrameClient.h"
#include "quorl/TickTime.h"

namespace Glint {

inline constexpr Vesk::Guid kClassID_RenderDriver{"6593E8B4-4082-48a4-A816-D02043C80893"};

class IRenderDriver : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"C2608A2C-265D-494A-9106-AA8E794703BD"};

    // Frames are rendered to exactly the rectangle's size (left and top 0).
    // frameInfo: the render source's GetFrameInfo.
    virtual void SetOutputFrame(const Brio::Rect& frame, std::uint64_t frameInfo) = 0;
    // Replaces the renderer; returns the one set before (or empty).
    virtual Vesk::InterfaceRef<IAcceleratedSequenceRenderer> SetRenderer(const Vesk::InterfaceRef<IAcceleratedSequenceRenderer>& renderer) = 0;
    // Host settings. A: render at reduced quality; B: the sequence's render
    // hint; C: cache nothing; D: deliver frames in request order where it can;
    // E: real time (drop late frames). This driver honours D only and never drops.
    virtual void SetOptionA(bool value) = 0;
    virtual void SetOptionB(std::int32_t value) = 0;
    virtual void SetOptionC(bool value) = 0;
    virtual void SetOptionD(bool value) = 0;
    virtual void SetOptionE(bool value) = 0;
    // The receiver of every answer. Held weakly: the driver never keeps its
    // client alive (the client usually owns the driver). A client that is not
    // weak-reference capable gets no answers.
    virtual void SetFrameClient(Vesk::InterfaceRef<IRenderFrameClient> client) = 0;
    // Queues a request for the frame shown at `time` and returns
    // kRenderResultPending; it is answered later on a driver thread. Returns
    // kResultFailed (answering nothing) when there is no renderer or output
    // frame, or the formats include neither 8-bit VUYA nor 8-bit luma (the
    // first of the two listed is rendered). Cheap: nothing is
    // decoded here. Any thread.
    virtual Vesk::Result RequestFrame(const quorl::TickTime& time, quorl::FrameRate duration, Vesk::InterfaceRef<Brio::IVideoRenderSource> source,
                                      const std::vector<quorl::PixelFormat>& formats, bool highPriority, std::int32_t quality, void* context,
                                      Vesk::InterfaceRef<Brio::IRenderedFrame>* outFrame, std::int32_t* outReserved) = 0;
    // Answers every outstanding request: those not yet decoded are failed,
    // those being converted are delivered. Returns at once; the answers come
    // on the driver's threads. Any thread.
    virtual void CancelRequests() = 0;
};

// Optional on a render driver: the share of the machine it may use, for a
// client that runs several drivers at once (each with its own readers and
// decoders) and would otherwise have each take every core.
class IRenderDriverThreads : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"947703C9-0910-4EE9-90AC-C21AACEE7E72"};
    // At most `threads` threads for each decoder and for converting frames;
    // 0 (the default) sizes both by the usable CPUs. Takes effect for what
    // starts after it: call it before the first request.
    virtual void SetThreadShare(std::uint32_t threads) = 0;
};

// A new render driver (what the class id kClassID_RenderDriver creates).
Vesk::InterfaceRef<IRenderDriver> CreateRenderDriver();

// Registers the render driver's factory and the sequence's cut-list provider
// and video render source. Runs when the host library is loaded; calling it
// again does nothing.
void RegisterRenderComponents();

}  // namespace Glint
