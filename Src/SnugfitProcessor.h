#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "api/CutPoint.h"
#include "api/IActionData.h"
#include "api/IPictureChange.h"
#include "api/IAudioCutAligner.h"
#include "api/ICutOptimizer.h"
#include "api/ISnugfit.h"
#include "api/ISnugfitActions.h"
#include "api/ISnugfitResults.h"
#include "api/ISnugfitStages.h"
#include "api/ISnugfitTuning.h"
#include "api/IVideoAnalyzer.h"
#include "Vesk/Component.h"

namespace Snugfit {

// Fits one sequence to a target duration per Process call: decides whether the
// sequence has video, runs video analysis (with video), planning, audio
// alignment and edit application, each only after the one before succeeded,
// and hands back the time transform of the planned edits.
class SnugfitProcessor final : public Vesk::BrokerCountedObject<SnugfitProcessor, ISnugfit, Vesk::IWeakReferenceCapable, ISnugfitResults,
                                                                ISnugfitActions, ISnugfitPictureChanges, ISnugfitTuning, ISnugfitStages> {
public:
    static constexpr Vesk::Guid kClassID{"3D3C79B3-CB86-442F-9938-3A54F844AB44"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<SnugfitProcessor> table[] = {
            Vesk::Entry<SnugfitProcessor, ISnugfit>(ISnugfit::kIID),
            Vesk::Entry<SnugfitProcessor, ISnugfit>(kClassID),
            Vesk::Entry<SnugfitProcessor, Vesk::IWeakReferenceCapable>(Vesk::kIID_IWeakReferenceCapable),
            Vesk::Entry<SnugfitProcessor, ISnugfitResults>(ISnugfitResults::kIID),
            Vesk::Entry<SnugfitProcessor, ISnugfitActions>(ISnugfitActions::kIID),
            Vesk::Entry<SnugfitProcessor, ISnugfitPictureChanges>(ISnugfitPictureChanges::kIID),
            Vesk::Entry<SnugfitProcessor, ISnugfitTuning>(ISnugfitTuning::kIID),
            Vesk::Entry<SnugfitProcessor, ISnugfitStages>(ISnugfitStages::kIID),
            Vesk::Entry<SnugfitProcessor, ISnugfit>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // The sequence's frame rate when it has video; 100 frames per second without.
    static constexpr quorl::FrameRate kNoVideoPlanningRate = 2540160000;

    Vesk::Result Process(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence,
                         Vesk::InterfaceRef<Brio::ITimeTransform>* out) override;
    // Sets the cancel flag and passes the request on to the stage objects the
    // processor holds. Any thread.
    void Cancel() override;
    // Any thread; the callback is called on the Process thread.
    void SetProgressCallback(const ProgressCallback& callback) override;

    // ISnugfitResults: what the last run computed. Between runs, on the
    // Process thread.
    Vesk::InterfaceRef<IActionData> GetActionData() override;
    Vesk::InterfaceRef<IActionData> GetSmoothedActionData() override;
    void GetPlannedCuts(CutPointList* out) override;
    void GetAlignedCuts(CutPointList* out) override;
    void GetAppliedCuts(const Brio::MediaType& type, CutPointList* out) override;
    quorl::FrameRate GetPlanningRate() override { return planningRate; }
    quorl::TickTime GetPlannedTarget() override { return plannedTarget; }
    std::int64_t GetPlannedFrameDelta() override { return plannedFrameDelta; }

    // ISnugfitActions: action values to plan on instead of measuring.
    void SetActionData(const Vesk::InterfaceRef<IActionData>& actions) override {
        givenActions = actions ? actions->Clone() : Vesk::InterfaceRef<IActionData>();
    }
    // ISnugfitPictureChanges: the changes that go with them, and the last run's.
    void SetPictureChanges(std::vector<PictureChange> changes) override { givenChanges = std::move(changes); }
    std::vector<PictureChange> GetPictureChanges() const override { return pictureChanges; }

    // ISnugfitTuning: the tuning of later runs instead of the debug database's.
    void SetTuning(const Tuning* tuning) override { givenTuning = tuning ? std::optional<Tuning>(*tuning) : std::nullopt; }

    // ISnugfitStages: the stages one at a time (SnugfitStages.cpp).
    Vesk::InterfaceRef<IVideoAnalyzer> CreateVideoAnalyzer(const Tuning& tuning) override;
    Vesk::InterfaceRef<ICutOptimizer> CreatePlanner(PlannerChoice choice, const Tuning& tuning) override;
    Vesk::InterfaceRef<IAudioCutAligner> CreateAudioCutAligner(quorl::FrameRate sampleLength, std::uint32_t channels, const Tuning& tuning) override;
    Vesk::Result CreateSequenceAligner(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const Tuning& tuning,
                                       Vesk::InterfaceRef<IAudioCutAligner>* aligner, IAudioCutAligner::RenderFunction* render) override;
    Vesk::InterfaceRef<Brio::ITimeTransform> CreateTimeTransform(const CutPointListRef& cuts) override;

    // Calls the progress callback, if any, with scale * p + offset (single
    // precision, in that order). Process thread.
    void ReportStageProgress(float offset, float scale, float p);

    // True when the video track group has a track and the frame rectangle an
    // area above zero. Throws Vesk::NullInterfaceException for an empty
    // sequence or video group.
    bool HasVideo(const Vesk::InterfaceRef<Spindle::ISequence>& sequence);
    // `time` on a frame boundary of the planning rate (AlignToRate).
    quorl::TickTime AlignToPlanningRate(const quorl::TickTime& time) const;
    // Down to the frame boundary; at the fractional NTSC-family rates a time
    // within 1e-5 frame of a boundary snaps to it instead, so that a target
    // computed a few ticks short of a boundary does not lose a frame.
    static quorl::TickTime AlignToRate(const quorl::TickTime& time, quorl::FrameRate rate);
    // Whether the sound's edits are held within the sound (held in sync, or
    // around kept ranges): after a sound shorter than the picture there is
    // nothing to edit.
    bool HeldWithinTheSound() const;
    // Where the group's last track ends.
    static quorl::TickTime SoundEnd(const Vesk::InterfaceRef<Spindle::ITrackGroup>& group);

    // Tests only: every later run takes its planner from `factory` instead of
    // the creation functions (an empty factory restores them).
    void SetPlannerFactoryForTesting(std::function<Vesk::InterfaceRef<ICutOptimizer>()> factory) { plannerFactoryForTesting = std::move(factory); }
    // Tests only: runs the edit application alone on the given planned and
    // aligned lists (either may be empty), as the last stage of a run would.
    Vesk::Result ApplyEditsForTesting(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, CutPointListRef planned, CutPointListRef aligned) {
        plannedCuts = std::move(planned);
        alignedCuts = std::move(aligned);
        return ApplyEdits(sequence);
    }

private:
    friend class Vesk::BrokerCountedObject<SnugfitProcessor, ISnugfit, Vesk::IWeakReferenceCapable, ISnugfitResults, ISnugfitActions,
                                           ISnugfitPictureChanges, ISnugfitTuning, ISnugfitStages>;
    SnugfitProcessor() = default;
    ~SnugfitProcessor() override = default;

    Vesk::Result RunVideoAnalysisStage(const Vesk::InterfaceRef<Spindle::ISequence>& sequence);
    Vesk::Result RunPlanningStage(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence);
    // `soundPlan`, when given, is aligned in place of the planned list.
    Vesk::Result RunAudioAlignmentStage(Vesk::InterfaceRef<Spindle::ISequence> sequence, const CutPointListRef& soundPlan);
    // Without video and with the tuning's ExactAudioLength: the planned
    // list with the difference between the target and the plan, both on the
    // sample grid, added to its last edit (or one edit in the middle when
    // nothing is planned), so that the audio edits make up the target to the
    // sample rather than to the planning rate's hundredths of a second.
    // Empty otherwise, or when there is no difference.
    CutPointListRef ExactSoundPlan(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence) const;
    // With the energy planner and the tuning's SoundWeight above 0 (1 when
    // absent): measures the sound around every frame and hands the planner
    // its cost, so that frames where the sound is quiet too are preferred.
    Vesk::Result RunSoundCostStage(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence);
    // The frames the planner is asked to add (positive) or remove.
    std::int64_t FrameDeltaFor(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence) const;

    Vesk::Result ApplyEdits(const Vesk::InterfaceRef<Spindle::ISequence>& sequence);
    Vesk::InterfaceRef<ICutOptimizer> MakePlanner(bool withVideo);

    // Replaces one of the stage-object fields that Cancel reads from other
    // threads. The swap is made under stageMutex; the previous object is
    // released after the lock is dropped, so its destructor never runs under it.
    template <class T>
    void ReplaceStageObject(Vesk::InterfaceRef<T>& field, Vesk::InterfaceRef<T> value) {
        {
            std::lock_guard lock(stageMutex);
            field.Swap(value);
        }
    }

    // Declared in this order so that destruction releases the progress
    // callback, the two lists, the planner, the video analyzer, the aligner
    // and the action data, then the broker handle (in the base).
    Vesk::InterfaceRef<IActionData> actionData;
    // The picture change of every frame beside actionData, when the tuning
    // asks for it: measured, or handed in with the actions (empty: none).
    std::vector<PictureChange> pictureChanges;
    Vesk::InterfaceRef<IAudioCutAligner> aligner;      // written with ReplaceStageObject
    Vesk::InterfaceRef<IVideoAnalyzer> videoAnalyzer;  // written with ReplaceStageObject
    Vesk::InterfaceRef<ICutOptimizer> optimizer;       // written with ReplaceStageObject
    quorl::FrameRate planningRate = INT64_MAX;
    float videoWeight = 0.6f;
    float audioWeight = 0.3f;
    float editWeight = 0.1f;
    CutPointListRef plannedCuts;
    CutPointListRef alignedCuts;
    ProgressCallback progressCallback;  // guarded by stageMutex
    // Set by Cancel from any thread, read by the stages between their steps.
    std::atomic<bool> cancelled{false};

    // Guards only the hand-over of the fields marked above between Process
    // (which writes them) and Cancel / SetProgressCallback (other threads).
    // Nothing is called while it is held.
    mutable std::mutex stageMutex;
    // What the last planning stage asked for, for ISnugfitResults.
    quorl::TickTime plannedTarget = quorl::kTime_Invalid;
    std::int64_t plannedFrameDelta = 0;
    // The edits the last edit application made on the first track of each type.
    CutPointList appliedVideoCuts, appliedAudioCuts;
    std::function<Vesk::InterfaceRef<ICutOptimizer>()> plannerFactoryForTesting;
    // SetActionData's store; empty: every run measures.
    Vesk::InterfaceRef<IActionData> givenActions;
    // SetPictureChanges's, used with givenActions when the counts agree.
    std::vector<PictureChange> givenChanges;
    // SetTuning's; empty: every run reads the debug database.
    std::optional<Tuning> givenTuning;
    // The tuning of the current (or last) run, handed to each stage.
    Tuning tuning;
};

namespace SnugfitFactory {
// A new processor; the returned reference is its only one.
Vesk::InterfaceRef<ISnugfit> CreateSnugfit();
}  // namespace SnugfitFactory

}  // namespace Snugfit
