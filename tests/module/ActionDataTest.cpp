/*
 * Checks the in-memory list of action values: indexed reading, smoothing, cloning, its text form,
 * and saving and loading through files. Small helpers build a store by appending, read it back
 * into a vector and pass it through string streams, so a test can compare a whole store, length
 * included, in one expectation. Worked examples for smoothing and for parsing sit in parameter
 * tables, each run on a store of its own. A stand-alone implementation of the interface serves to
 * show that the stream operators accept only the real store class.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "../TestSupport.h"
#include "toolkit/ActionData.h"

namespace {

using Snugfit::ActionData;
using Snugfit::CreateActionData;
using Snugfit::IActionData;
using Snugfit::kUnknownAction;

// Starts from zero frames because CreateActionData(n) already holds n zeros; the count afterwards
// is exactly values.size().
Vesk::InterfaceRef<IActionData> StoreOf(const std::vector<float>& values) {
    auto store = CreateActionData(0);
    for (float v : values) store->AppendAction(v);
    return store;
}

// The loop must stop at GetFrameCount: GetAction past the end repeats the last value instead of
// failing, so a wrong length would otherwise go unseen.
std::vector<float> ValuesOf(const Vesk::InterfaceRef<IActionData>& store) {
    std::vector<float> v;
    for (std::uint64_t i = 0; i < store->GetFrameCount(); ++i) v.push_back(store->GetAction(i));
    return v;
}

std::string TextOf(const Vesk::InterfaceRef<IActionData>& store) {
    std::ostringstream os;
    os << store;
    return os.str();
}

// The stream's state is not looked at, so damaged text simply yields the values kept before the
// damage. If reading appended, 99 would lead the result.
Vesk::InterfaceRef<IActionData> Read(const std::string& text) {
    auto store = StoreOf({99.0f});  // reading replaces what was there
    std::istringstream is(text);
    is >> store;
    return store;
}

TEST(ActionData, CreationReadingAndIdentity) {
    auto empty = CreateActionData(0);
    EXPECT_EQ(empty->GetFrameCount(), 0u);
    // With no last value to repeat, an empty store reads as 0.
    EXPECT_EQ(empty->GetAction(0), 0.0f);

    auto store = CreateActionData(5);
    EXPECT_EQ(ValuesOf(store), std::vector<float>(5, 0.0f));
    store->AppendAction(7.5f);
    EXPECT_EQ(store->GetFrameCount(), 6u);
    EXPECT_EQ(store->GetAction(5), 7.5f);
    EXPECT_EQ(store->GetAction(6 + 10), 7.5f);  // past the end reads the last value
    // The largest index: a bounds check that added 1 to it would wrap round to 0.
    EXPECT_EQ(store->GetAction(UINT64_MAX), 7.5f);

    EXPECT_TRUE(store.QueryId<Vesk::VeskUnknown>(IActionData::kIID));
    EXPECT_TRUE(store.QueryId<Vesk::VeskUnknown>(ActionData::kClassID));
    EXPECT_TRUE(store.QueryId<Vesk::VeskUnknown>(Vesk::kIID_VeskUnknown));
    // Starts non-null, so the null check below proves that the refused query cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(store->QueryInterface(Vesk::Guid{"71BCB192-E22A-444F-933F-63C7AF7101C4"}, &out), Vesk::kResultNoInterface);
    EXPECT_EQ(out, nullptr);
}

struct SmoothCase {
    const char* name;
    std::vector<float> values, kernel, expected;
};

class ActionDataSmooth : public ::testing::TestWithParam<SmoothCase> {};

TEST_P(ActionDataSmooth, GivesTheWorkedOutputs) {
    auto store = StoreOf(GetParam().values);
    store->Smooth(GetParam().kernel);
    // Compared exactly, without tolerance. The weights 0.25 and 0.5 are exact in binary, and the
    // products of the five-tap case round to whole floats.
    EXPECT_EQ(ValuesOf(store), GetParam().expected);
}

// The marker is an ordinary finite float, so it must be recognised, not summed: 0.25 of it would
// be a huge value but no longer the marker.
constexpr float U = kUnknownAction;
// Weights are not normalised: three weights of 1 over 5, 5, 5 give 15. For the even kernel h is 1,
// so each frame takes itself and the one before: 0.5*2 + 0.5*2 = 2 at the repeated edge, then
// 0.5*2 + 0.5*4 = 3 and 0.5*4 + 0.5*6 = 5.
INSTANTIATE_TEST_SUITE_P(Cases, ActionDataSmooth,
                         ::testing::Values(SmoothCase{"UnitKernelKeepsValues", {1.5f, -2.0f, U, 0.0f}, {1.0f}, {1.5f, -2.0f, U, 0.0f}},
                                           SmoothCase{"EmptyStoreStaysEmpty", {}, {0.25f, 0.5f, 0.25f}, {}},
                                           // 0.25*4 + 0.5*4 + 0.25*0 = 3; 4,0,0 -> 1; 0,0,8 -> 2; 0,8,8 -> 6 (ends repeat).
                                           SmoothCase{"EdgesRepeat", {4, 0, 0, 8}, {0.25f, 0.5f, 0.25f}, {3, 1, 2, 6}},
                                           // Any marker in a window gives the marker; the last window is 1, 1, 1.
                                           SmoothCase{"MarkerSpreadsOverItsWindows", {1, U, 1, 1}, {0.25f, 0.5f, 0.25f}, {U, U, U, 1}},
                                           SmoothCase{"MarkerStaysWhateverFollows", {U, 5, 5}, {1.0f, 1.0f, 1.0f}, {U, U, 15}},
                                           SmoothCase{"FiveTapWindow", {0, 0, 10, 0, 0}, {0.1f, 0.2f, 0.4f, 0.2f, 0.1f}, {1, 2, 4, 2, 1}},
                                           // Even and empty kernels: the window is the kernel's own length, starting h before the frame.
                                           SmoothCase{"EvenKernelUsesOnlyItsWeights", {2, 4, 6}, {0.5f, 0.5f}, {2, 3, 5}},
                                           SmoothCase{"EmptyKernelGivesZeros", {2, 4, 6}, {}, {0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Changes are made on both sides in turn, since shared values could show up in either direction.
TEST(ActionData, CloneIsIndependent) {
    auto original = StoreOf({4, 0, 0, 8});
    auto copy = original->Clone();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), original.get());
    copy->Smooth({0.25f, 0.5f, 0.25f});
    copy->AppendAction(1.0f);
    EXPECT_EQ(ValuesOf(original), (std::vector<float>{4, 0, 0, 8}));
    original->AppendAction(2.0f);
    EXPECT_EQ(ValuesOf(copy), (std::vector<float>{3, 1, 2, 6, 1}));
}

TEST(ActionDataText, WritesIndexTabAndThreeDecimals) {
    EXPECT_EQ(TextOf(StoreOf({0.0f, 2.5f, U, 0.0004f, 0.0006f, 123.45678f})),
              "000000\t0.000\n"
              "000001\t2.500\n"
              "000002\t340282346638528859811704183484516925440.000\n"
              "000003\t0.000\n"
              "000004\t0.001\n"
              "000005\t123.457\n");
    EXPECT_EQ(TextOf(CreateActionData(0)), "");
    // From index 1000000 on the index has all its digits and no fill.
    const std::string big = TextOf(CreateActionData(1000001));
    // The last two lines are 13 and 14 characters, line breaks included: 27 together.
    EXPECT_EQ(big.substr(big.size() - 27), "999999\t0.000\n1000000\t0.000\n");
}

TEST(ActionDataText, FileRoundTripRoundsToThreeDecimalsAndKeepsTheMarker) {
    testing_support::TempDir dir;
    const std::u16string path = Vesk::MakeString(dir.File("actions.txt"));
    auto original = StoreOf({0.0f, 1.23449f, 1.2346f, U, 77.0f});
    EXPECT_EQ(Snugfit::SaveActionData(path, original), Vesk::kResultSuccess);
    Vesk::InterfaceRef<IActionData> loaded = StoreOf({5.0f});
    // Kept for its address alone; the load may release this store, so the pointer must not be
    // dereferenced afterwards.
    const IActionData* before = loaded.get();
    ASSERT_EQ(Snugfit::LoadActionData(path, &loaded), Vesk::kResultSuccess);
    EXPECT_NE(loaded.get(), before);  // a new store
    EXPECT_EQ(ValuesOf(loaded), (std::vector<float>{0.0f, 1.234f, 1.235f, U, 77.0f}));
    // Compared by bits because three decimals must bring back the very same float, the largest
    // finite one; a neighbouring value would no longer count as unknown.
    std::uint32_t bits;
    const float marker = loaded->GetAction(3);
    std::memcpy(&bits, &marker, sizeof bits);
    EXPECT_EQ(bits, 0x7F7FFFFFu);

    // Saving again truncates: a shorter store leaves no trace of the longer one.
    EXPECT_EQ(Snugfit::SaveActionData(path, StoreOf({9.0f})), Vesk::kResultSuccess);
    ASSERT_EQ(Snugfit::LoadActionData(path, &loaded), Vesk::kResultSuccess);
    EXPECT_EQ(ValuesOf(loaded), std::vector<float>{9.0f});
}

struct ReadCase {
    const char* name;
    const char* text;
    std::vector<float> expected;
};

class ActionDataRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ActionDataRead, KeepsTheValuesInFileOrder) { EXPECT_EQ(ValuesOf(Read(GetParam().text)), GetParam().expected); }

// The text is read as pairs of index and value, and a value counts only once some white space
// follows it. So "2.000" at the very end is dropped, while "3.5 " is kept. 1e39 exceeds the float
// range of about 3.4e38, and the "#" line stops the reading because it is no index.
INSTANTIATE_TEST_SUITE_P(Cases, ActionDataRead,
                         ::testing::Values(ReadCase{"Empty", "", {}},
                                           ReadCase{"LastLineWithoutBreakIsNotRead", "000000\t1.000\n000001\t2.000", {1.0f}},
                                           ReadCase{"IndicesIgnored", "000005\t1.000\n000002\t2.000\n000002\t3.000\n000000\t4.000\n", {1, 2, 3, 4}},
                                           ReadCase{"AnyWhiteSpaceSeparates", "0 1.5 1\n\n\t2.5\n 7 3.5 \n", {1.5f, 2.5f, 3.5f}},
                                           ReadCase{"PairCutShortAtTheEnd", "000000\t1.000\n000001\n", {1.0f}},
                                           // A field that is not a number ends the reading; what came before stays.
                                           ReadCase{"DamagedValueStops", "000000\t1.000\n000001\tabc\n000002\t3.000\n", {1.0f}},
                                           ReadCase{"DamagedIndexStops", "000000\t1.000\nxx\t2.000\n000002\t3.000\n", {1.0f}},
                                           ReadCase{"OutOfRangeValueStops", "000000\t1.000\n000001\t1e39\n000002\t3.000\n", {1.0f}},
                                           // The program's picture changes after the values: the values alone.
                                           ReadCase{"PictureChangesAfterTheValuesAreNotRead",
                                                    "000000\t1.000\n000001\t2.000\n# picture change: frame<TAB>whole<TAB>local\n"
                                                    "000000\t3.000\t4.000\n000001\t5.000\t6.000\n",
                                                    {1.0f, 2.0f}}),
                         [](const auto& info) { return std::string(info.param.name); });

// An IActionData that is not the store class: the stream operators refuse it.
class ForeignActions final : public Vesk::CountedObject<ForeignActions, IActionData> {
public:
    static const auto& Interfaces() {
        // Leaves out ActionData::kClassID, which the real store answers to. The table is static,
        // so the returned reference outlives the call.
        static constexpr Vesk::InterfaceEntry<ForeignActions> table[] = {Vesk::Entry<ForeignActions, IActionData>(IActionData::kIID),
                                                                         Vesk::Entry<ForeignActions, IActionData>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    void Smooth(const std::vector<float>&) override {}
    float GetAction(std::uint64_t) override { return 1.0f; }
    // One frame to offer, so the empty output in the test below means a refusal and not an empty
    // store.
    std::uint64_t GetFrameCount() override { return 1; }
    void AppendAction(float) override {}
    Vesk::InterfaceRef<IActionData> Clone() override { return {}; }
};

TEST(ActionDataText, OperatorsRefuseEmptyAndForeignReferencesWithoutTouchingTheStream) {
    Vesk::InterfaceRef<IActionData> empty;
    auto foreign = Vesk::CreateCounted<IActionData, ForeignActions>();
    for (auto* ref : {&empty, &foreign}) {
        std::ostringstream os;
        EXPECT_THROW(os << *ref, Vesk::NullInterfaceException);
        EXPECT_EQ(os.str(), "");
        std::istringstream is("000000\t1.000\n");
        EXPECT_THROW(is >> *ref, Vesk::NullInterfaceException);
        // tellg gives -1 on a failed stream, so 0 shows both that nothing was consumed and that no
        // error was set.
        EXPECT_EQ(is.tellg(), 0);
    }
}

// Loading reports a file it cannot open and leaves the caller's reference alone. Saving returns
// success even then, so its result does not tell whether a file was written.
TEST(ActionDataFiles, EmptyPathsAndUnopenableFiles) {
    testing_support::TempDir dir;
    auto store = StoreOf({1.0f});
    Vesk::InterfaceRef<IActionData> out = StoreOf({5.0f});
    const IActionData* before = out.get();
    EXPECT_EQ(Snugfit::LoadActionData(u"", &out), Vesk::kResultFailed);
    EXPECT_EQ(Snugfit::LoadActionData(Vesk::MakeString(dir.File("missing.txt")), &out), Vesk::kResultFailed);
    EXPECT_EQ(out.get(), before);
    EXPECT_EQ(ValuesOf(out), std::vector<float>{5.0f});

    EXPECT_EQ(Snugfit::SaveActionData(u"", store), Vesk::kResultSuccess);
    // The folder does not exist, so opening fails; saving does not create it.
    const std::string unopenable = dir.File("no-such-folder/actions.txt");
    EXPECT_EQ(Snugfit::SaveActionData(Vesk::MakeString(unopenable), store), Vesk::kResultSuccess);
    EXPECT_FALSE(std::ifstream(unopenable));

    // Opened but not an action file: success with whatever could be read (nothing).
    std::ofstream(dir.File("junk.txt")) << "not numbers\n";
    // The reference is replaced whenever the file opens: the first field is no number, so the 5.0
    // gives way to a store of zero frames.
    ASSERT_EQ(Snugfit::LoadActionData(Vesk::MakeString(dir.File("junk.txt")), &out), Vesk::kResultSuccess);
    EXPECT_EQ(out->GetFrameCount(), 0u);
}

}  // namespace
