#pragma once
#include <string>

#include "api/ISnugfit.h"
#include "api/ISnugfitStages.h"

namespace app {

// Loads the module the way a host loads a plug-in: opens the shared library at
// run time and resolves its three entries. Unloads it on destruction.
class ModuleLoader {
public:
    // path empty: look beside the executable, then in ../Src, then the library path.
    explicit ModuleLoader(const std::string& path = {});
    ~ModuleLoader();
    ModuleLoader(const ModuleLoader&) = delete;
    ModuleLoader& operator=(const ModuleLoader&) = delete;

    void Initialize() const { initialize_(); }
    void Terminate() const { terminate_(); }
    // A new processor (throws when the module returns none).
    Vesk::InterfaceRef<Snugfit::ISnugfit> CreateSnugfit() const;
    const std::string& Path() const { return path_; }

    // Where the module is looked for when no path is given.
    static std::string DefaultPath();

private:
    void* handle_ = nullptr;
    std::string path_;
    Snugfit::InitializeFunction initialize_ = nullptr;
    Snugfit::TerminateFunction terminate_ = nullptr;
    Snugfit::CreateSnugfitFunction create_ = nullptr;
};

// The stages of the module found where DefaultPath says, loaded and
// initialised on the first call and kept for the process: the program's
// stage commands run the module's own objects, as fit does. Throws
// std::runtime_error when the module cannot be loaded or offers no stages.
Vesk::InterfaceRef<Snugfit::ISnugfitStages> ModuleStages();

}  // namespace app
