/*
 * Checks the time transform built from a list of cut points by mapping frame times through it and
 * comparing the results exactly. Each case builds a transform from type and frame pairs, then runs
 * pairs of input and expected output frames. The factory at the end wraps the methods as named
 * cases for the host's test registry.
 */
#include "CutPointsTimeTransformTests.h"

#include <initializer_list>
#include <utility>

#include "planning/CutPointsTimeTransform.h"
#include "toolkit/ModuleConstants.h"
#include "Vesk/Exception.h"

namespace Snugfit {
namespace {

const quorl::FrameRate sFrameRate = Constants().selfCheckFrameRate;

struct Point {
    std::uint32_t type;
    std::int64_t frame;
};

Vesk::InterfaceRef<Brio::ITimeTransform> MakeTransform(std::initializer_list<Point> points) {
    CutPointListRef list = CutPointListRef::Create();
    for (const Point& p : points) {
        CutPoint c;
        c.type = p.type;
        c.time = quorl::TickTime(p.frame, sFrameRate);
        // Each point lasts one frame, so each should shift later times by one frame.
        c.duration = quorl::TickTime(sFrameRate);
        list->push_back(c);
    }
    return CreateCutPointsTimeTransform(list);
}

void Test(const Vesk::InterfaceRef<Brio::ITimeTransform>& transform, std::int64_t inFrame, std::int64_t outFrame, int line) {
    const quorl::TickTime transformedTime = transform->TransformTime(quorl::TickTime(inFrame, sFrameRate));
    if (!(transformedTime == quorl::TickTime(outFrame, sFrameRate)))
        Vesk::ThrowTestFailure("transformedTime == quorl::TickTime(outFrame, sFrameRate)", "CutPointsTimeTransformTests", line, "Test");
}

// The line passed down is the test's own, so a failure points at the case and not at this helper.
void Expect(const Vesk::InterfaceRef<Brio::ITimeTransform>& t, std::initializer_list<std::pair<std::int64_t, std::int64_t>> cases, int line) {
    for (const auto& [in, out] : cases) Test(t, in, out, line);
}

}  // namespace

// With no points the mapping must be the identity, for negative times too.
void CutPointsTimeTransformTests::NoCutPoints() { Expect(MakeTransform({}), {{-100, -100}, {0, 0}, {100, 100}}, __LINE__); }

// The shift starts at the cut point itself: 10 - 1 = 9, the same output as input 9.
void CutPointsTimeTransformTests::SingleCutPoint() { Expect(MakeTransform({{kCutPointType_Cut, 10}}), {{9, 9}, {10, 9}, {11, 10}}, __LINE__); }

void CutPointsTimeTransformTests::MultipleCutAndBlendPoints() {
    // Shifts add up and blends count like plain cuts: three points lie at or before 30, so 30 - 3
    // = 27.
    Expect(MakeTransform({{kCutPointType_Cut, 10}, {kCutPointType_CutBlend, 20}, {kCutPointType_CutBlend, 30}}),
           {{9, 9}, {10, 9}, {11, 10}, {19, 18}, {20, 18}, {21, 19}, {29, 27}, {30, 27}, {31, 28}}, __LINE__);
}

void CutPointsTimeTransformTests::SingleDuplicatePoint() {
    // Output jumps from 9 to 11 at the repeat.
    Expect(MakeTransform({{kCutPointType_Duplicate, 10}}), {{9, 9}, {10, 11}, {11, 12}}, __LINE__);
}

void CutPointsTimeTransformTests::MultipleDuplicateAndBlendPoints() {
    // At 30 the blended repeat is the third, giving 30 + 3 = 33.
    Expect(MakeTransform({{kCutPointType_Duplicate, 10}, {kCutPointType_Duplicate, 20}, {kCutPointType_DuplicateBlend, 30}}),
           {{9, 9}, {10, 11}, {11, 12}, {19, 20}, {20, 22}, {21, 23}, {29, 31}, {30, 33}, {31, 34}}, __LINE__);
}

std::unique_ptr<Vesk::TestSuite> CreateCutPointsTimeTransformSuite() {
    using Case = Vesk::TestCase<CutPointsTimeTransformTests>;
    // A new test method runs only once it is added here as well.
    auto suite = std::make_unique<Vesk::TestSuite>(u"Snugfit.CutPointsTimeTransform");
    suite->AddTest(std::make_unique<Case>(u"NoCutPoints", &CutPointsTimeTransformTests::NoCutPoints));
    suite->AddTest(std::make_unique<Case>(u"SingleCutPoint", &CutPointsTimeTransformTests::SingleCutPoint));
    suite->AddTest(std::make_unique<Case>(u"MultipleCutAndBlendPoints", &CutPointsTimeTransformTests::MultipleCutAndBlendPoints));
    suite->AddTest(std::make_unique<Case>(u"SingleDuplicatePoint", &CutPointsTimeTransformTests::SingleDuplicatePoint));
    suite->AddTest(std::make_unique<Case>(u"MultipleDuplicateAndBlendPoints", &CutPointsTimeTransformTests::MultipleDuplicateAndBlendPoints));
    return suite;
}

}  // namespace Snugfit
