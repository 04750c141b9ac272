/*
 * Keeps one process-wide map from class id to factory behind a mutex. Creating an instance copies
 * the factory out under the lock and calls it afterwards.
 */
#include "Vesk/ClassRegistry.h"

#include <map>
#include <mutex>

namespace Vesk {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<Guid, ClassFactory> factories;
};

Registry& TheRegistry() {
    static Registry r;
    return r;
}

}  // namespace

void RegisterClassFactory(const Guid& classId, ClassFactory factory) {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.factories[classId] = std::move(factory);
}

void UnregisterClassFactory(const Guid& classId) {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.factories.erase(classId);
}

InterfaceRef<VeskUnknown> CreateClassInstanceRef(const Guid& classId) {
    // Called unlocked because std::mutex is not recursive: a factory that used the registry itself
    // would otherwise lock it twice.
    ClassFactory f;
    {
        auto& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        auto it = r.factories.find(classId);
        if (it == r.factories.end()) return {};
        f = it->second;
    }
    return f ? f() : InterfaceRef<VeskUnknown>();
}

}  // namespace Vesk
