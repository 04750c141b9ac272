/*
 * Exercises reference counting, weak references, contract reports, signalling and class creation
 * in Vesk through two small test doubles. Both doubles count constructions and destructions in
 * shared atomics, so a test can tell that an object died exactly once whichever thread released it
 * last. Tests that check these totals zero them first, since other tests move them as well.
 * Objects are reached through InterfaceRef, and weak holders go through a broker that outlives the
 * object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "Vesk/ClassRegistry.h"
#include "Vesk/Component.h"
#include "Vesk/WaitableObject.h"
#include "tessel/Contract.h"

namespace {

class IThing : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"11111111-2222-3333-4444-555555555555"};
    virtual int Value() = 0;
};

class IOther : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"11111111-2222-3333-4444-666666666666"};
    virtual int Other() = 0;
};

// Atomic because the destructor runs on whichever thread drops the last reference.
std::atomic<int> gLive{0};
std::atomic<int> gDestroyed{0};

// A plain-counted double that counts its constructions and destructions.
class Thing final : public Vesk::CountedObject<Thing, IThing, IOther> {
public:
    static const auto& Interfaces() {
        // IThing and IOther each bring their own VeskUnknown base, so the root id is tied to the
        // IThing one. A query for the root then gives the same address from either interface,
        // which is what makes it usable as the object's identity.
        static constexpr Vesk::InterfaceEntry<Thing> table[] = {
            Vesk::Entry<Thing, IThing>(IThing::kIID),
            Vesk::Entry<Thing, IOther>(IOther::kIID),
            Vesk::Entry<Thing, IThing>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    int Value() override { return 7; }
    int Other() override { return 8; }

private:
    // The destructor is private, so the counting base needs friendship to destroy the object.
    friend class Vesk::CountedObject<Thing, IThing, IOther>;
    // CreateCounted needs the same access to reach the private constructor.
    template <class I, class Self, class... Args>
    friend Vesk::InterfaceRef<I> Vesk::CreateCounted(Args&&...);
    Thing() { ++gLive; }
    ~Thing() override {
        --gLive;
        ++gDestroyed;
    }
};

static_assert(!std::is_destructible_v<Thing>, "counted objects are destroyed only by Release");

class Brokered final : public Vesk::BrokerCountedObject<Brokered, IThing, Vesk::IWeakReferenceCapable> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<Brokered> table[] = {
            Vesk::Entry<Brokered, IThing>(IThing::kIID),
            Vesk::Entry<Brokered, Vesk::IWeakReferenceCapable>(Vesk::kIID_IWeakReferenceCapable),
            Vesk::Entry<Brokered, IThing>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }
    int Value() override { return 9; }

private:
    // One friend is enough here, because Create is inherited from this base.
    friend class Vesk::BrokerCountedObject<Brokered, IThing, Vesk::IWeakReferenceCapable>;
    Brokered() { ++gLive; }
    ~Brokered() override {
        --gLive;
        ++gDestroyed;
    }
};

static_assert(!std::is_destructible_v<Brokered>);

TEST(InterfaceRef, EmptyReferenceThrowsTheNullInterfaceException) {
    Vesk::InterfaceRef<IThing> empty;
    try {
        empty->Value();
        FAIL() << "no exception";
    } catch (const Vesk::NullInterfaceException& e) {
        EXPECT_STREQ(e.what(), "A NULL interface pointer has been dereferenced.");
    }
    // Querying an empty reference yields another empty one; only dereferencing throws.
    EXPECT_FALSE(empty.Query<IOther>());
}

TEST(CountedObject, CountsQueriesAndDestroysOnce) {
    gDestroyed = 0;
    {
        auto thing = Vesk::CreateCounted<IThing, Thing>();
        ASSERT_TRUE(thing);
        EXPECT_EQ(static_cast<Thing*>(thing.get())->RefCountForTesting(), 1u);
        auto other = thing.Query<IOther>();
        ASSERT_TRUE(other);
        EXPECT_EQ(other->Other(), 8);
        EXPECT_NE(static_cast<void*>(other.get()), static_cast<void*>(thing.get()));  // a different base
        EXPECT_EQ(other.Query<IThing>().get(), thing.get());
        auto root = other.Query<Vesk::VeskUnknown>();
        EXPECT_EQ(static_cast<void*>(root.get()), static_cast<void*>(thing.get()));
        // Starts as a non-null value so that the check below proves the failed query cleared it.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(thing->QueryInterface(Vesk::kIID_IWeakReferenceCapable, &out), Vesk::kResultNoInterface);
        EXPECT_EQ(out, nullptr);
        // Held by thing, other and root. The temporary from the IThing query is already gone, and
        // the failed query added nothing.
        EXPECT_EQ(static_cast<Thing*>(thing.get())->RefCountForTesting(), 3u);
    }
    EXPECT_EQ(gDestroyed, 1);
}

TEST(CountedObject, ManyThreadsTakingAndDroppingReferencesDestroyOnce) {
    gDestroyed = 0;
    gLive = 0;
    for (int round = 0; round < 20; ++round) {
        auto thing = Vesk::CreateCounted<IThing, Thing>();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // Captured by value, so each thread owns a reference before the main one is dropped.
            threads.emplace_back([copy = thing] {
                for (int i = 0; i < 2000; ++i) {
                    Vesk::InterfaceRef<IThing> a = copy;
                    auto b = a.Query<IOther>();
                }
            });
        }
        thing.Reset();  // the threads now hold the last references
        for (auto& th : threads) th.join();
    }
    // One object per round, however the 8 threads interleave their releases.
    EXPECT_EQ(gDestroyed, 20);
    EXPECT_EQ(gLive, 0);
}

TEST(BrokerCountedObject, WeakReferenceOutlivesTheObject) {
    gDestroyed = 0;
    auto strong = Brokered::Create<IThing>();
    ASSERT_TRUE(strong);
    EXPECT_EQ(static_cast<Brokered*>(strong.get())->RefCountForTesting(), 1);
    auto weakBase = strong.Query<Vesk::IWeakReferenceCapable>();
    EXPECT_NE(static_cast<void*>(weakBase.get()), static_cast<void*>(strong.get()));
    EXPECT_EQ(weakBase.Query<IThing>().get(), strong.get());
    Vesk::BrokerHandle handle = weakBase->GetReferenceBroker();
    // This is a strong reference as well; kept, it would hold the object alive past strong.Reset()
    // below.
    weakBase.Reset();
    EXPECT_EQ(handle.HandleCount(), 2u);  // the object's and ours
    // Adds a third handle to the broker; the object's destruction takes one away, leaving the two
    // counted at the end.
    Vesk::WeakReference<IThing> weak(strong);
    EXPECT_EQ(weak.Lock()->Value(), 9);
    strong.Reset();
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_FALSE(weak.Lock());
    // The broker survives through its remaining handles and holds null in place of the object,
    // which is why Lock comes back empty.
    EXPECT_EQ(handle.GetBroker()->object.load(), nullptr);
    EXPECT_EQ(handle.HandleCount(), 2u);  // ours and the WeakReference's
}

TEST(BrokerCountedObject, WeakHoldersRacingTheLastReleaseNeverDestroyTwice) {
    gDestroyed = 0;
    gLive = 0;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        auto strong = Brokered::Create<IThing>();
        Vesk::WeakReference<IThing> weak(strong);
        // Holds the threads back until all four exist, so that their locks overlap the release of
        // the only strong reference.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    // A successful Lock is a strong reference that keeps the object alive for this
                    // block. If strong has been reset meanwhile, the object may be destroyed here,
                    // on this thread.
                    if (auto s = weak.Lock()) {
                        EXPECT_EQ(s->Value(), 9);
                    }
                }
            });
        }
        go = true;
        strong.Reset();
        for (auto& th : threads) th.join();
        // With the threads joined no locked reference remains, so the object must be gone by now.
        EXPECT_FALSE(weak.Lock());
    }
    EXPECT_EQ(gDestroyed, kRounds);
    EXPECT_EQ(gLive, 0);
}

TEST(ReferenceBroker, SetObjectReportsViolatedConditions) {
    std::vector<std::string> reports;
    // The handler only records, so execution continues past a violated condition. It refers to the
    // local reports vector and therefore must be replaced before this test returns.
    auto old = tessel::debug::SetContractHandler([&](const tessel::ContractViolation& v) { reports.push_back(v.condition + "|" + v.function); });
    Vesk::ReferenceBroker broker;
    broker.SetObject(nullptr);
    auto thing = Vesk::CreateCounted<IThing, Thing>();
    broker.SetObject(thing.get());
    // The second call with an object is the violation: the first one succeeded silently, since the
    // earlier null left the broker unset. That makes two reports from three calls.
    broker.SetObject(thing.get());
    // Restored ahead of the assertions, because a failing ASSERT returns at once and would leave
    // the handler installed.
    tessel::debug::SetContractHandler(old);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], "inObject != NULL|Vesk::ReferenceBroker::SetObject");
    EXPECT_EQ(reports[1], "mObject == NULL|Vesk::ReferenceBroker::SetObject");
}

TEST(WaitableObject, SignalBeforeWaitIsNotLost) {
    Vesk::WaitableObject w;
    EXPECT_EQ(w.WaitForSignal(1), Vesk::kResultTimeout);
    // Nobody is waiting yet, so the signal has to be remembered until the next wait, which uses it
    // up.
    w.Signal();
    EXPECT_EQ(w.WaitForSignal(1000), Vesk::kResultSuccess);
    EXPECT_EQ(w.WaitForSignal(1), Vesk::kResultTimeout);  // consumed
    std::thread t([&] { w.Signal(); });
    // Passes whether the thread signals before or during the wait; the long timeout is only a
    // ceiling.
    EXPECT_EQ(w.WaitForSignal(5000), Vesk::kResultSuccess);
    t.join();
}

TEST(ClassRegistry, CreatesRegisteredClassesOnly) {
    constexpr Vesk::Guid id{"AAAAAAAA-0000-0000-0000-000000000001"};
    EXPECT_FALSE(Vesk::CreateClassInstanceRef(id));
    // The factory hands out the root interface, so callers query for the one they need.
    Vesk::RegisterClassFactory(id, [] { return Vesk::InterfaceRef<Vesk::VeskUnknown>(Vesk::CreateCounted<IThing, Thing>()); });
    auto obj = Vesk::CreateClassInstanceRef(id);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj.Query<IThing>()->Value(), 7);
    // Removes the entry again, so the registry no longer creates this class after the test.
    Vesk::UnregisterClassFactory(id);
    EXPECT_FALSE(Vesk::CreateClassInstanceRef(id));
}

}  // namespace
