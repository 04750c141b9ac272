#include "fit/ModuleLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace app {
namespace fs = std::filesystem;

std::string ModuleLoader::DefaultPath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const fs::path& candidate : {exe.parent_path() / "libsnugfit.so", exe.parent_path() / ".." / "Src" / "libsnugfit.so",
                                          exe.parent_path() / ".." / "lib" / "snugfit" / "libsnugfit.so"}) {
            if (fs::exists(candidate, ec)) return candidate.lexically_normal().string();
        }
    }
    return "libsnugfit.so";  // the dynamic loader's search path
}

ModuleLoader::ModuleLoader(const std::string& path) : path_(path.empty() ? DefaultPath() : path) {
    // RTLD_LOCAL: the module's names stay out of the global namespace; it sees
    // the host library, which the application has already loaded.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* err = dlerror();
        throw std::runtime_error("cannot load the module " + path_ + ": " + (err ? err : "unknown error"));
    }
    auto resolve = [this](const char* name) {
        void* sym = dlsym(handle_, name);
        if (!sym) {
            dlclose(handle_);
            handle_ = nullptr;
            throw std::runtime_error("the module " + path_ + " does not export " + name);
        }
        return sym;
    };
    initialize_ = reinterpret_cast<Snugfit::InitializeFunction>(resolve("Initialize"));
    terminate_ = reinterpret_cast<Snugfit::TerminateFunction>(resolve("Terminate"));
    create_ = reinterpret_cast<Snugfit::CreateSnugfitFunction>(resolve("CreateSnugfit"));
}

ModuleLoader::~ModuleLoader() {
    // The module stays mapped: suites it registered and objects it made may
    // still be referenced by the host until the process ends.
}

Vesk::InterfaceRef<Snugfit::ISnugfit> ModuleLoader::CreateSnugfit() const {
    auto ref = Vesk::InterfaceRef<Snugfit::ISnugfit>::Adopt(create_());
    if (!ref) throw std::runtime_error("the module " + path_ + " created no processor");
    return ref;
}

Vesk::InterfaceRef<Snugfit::ISnugfitStages> ModuleStages() {
    static const Vesk::InterfaceRef<Snugfit::ISnugfitStages> stages = [] {
        // Never unloaded (as ~ModuleLoader leaves it mapped); the processor
        // the stages are asked of lives as long as its reference here.
        static const ModuleLoader module;
        module.Initialize();
        auto found = module.CreateSnugfit().Query<Snugfit::ISnugfitStages>();
        if (!found) throw std::runtime_error("the module " + module.Path() + " offers no stages");
        return found;
    }();
    return stages;
}

}  // namespace app
