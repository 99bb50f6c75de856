#include "builder/kwvl/modules.h"

// The caches, the font layer and the per-list modules join this table as each becomes part of the library.
const KWVL_ModuleHooks& kwvl_default_modules() {
    static constexpr KWVL_ModuleHooks kModules{};
    return kModules;
}
