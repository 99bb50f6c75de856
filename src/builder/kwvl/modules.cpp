#include "builder/kwvl/modules.h"

#include "builder/kwcl/command_list.h"
#include "builder/kwvl/module_wiring.h"

// The modules of this library. The caches, the font layer, the image module and the command list join the table as
// each becomes part of it.
const KWVL_ModuleHooks& kwvl_default_modules() {
    static constexpr KWVL_ModuleHooks kModules = [] {
        KWVL_ModuleHooks m{};
        m.command_list_new = KWCL_module_new;
        m.command_list_delete = KWCL_module_delete;
        m.generate_job = KWCL_module_generate;
        m.generate_recovery = KWCL_module_generate_recovery;
        m.edges_new = kwvl_edges_new;
        m.edges_delete = kwvl_edges_delete;
        m.levels_new = kwvl_levels_new;
        m.levels_delete = kwvl_levels_delete;
        m.fills_new = kwvl_fills_new;
        m.fills_delete = kwvl_fills_delete;
        m.add_flat_fill = kwvl_fills_add_flat;
        m.add_levels = kwvl_levels_add;
        m.add_edges = kwvl_edges_add;
        m.direct_fill_encodable = kwvl_levels_direct_encodable;
        m.add_fallback_level = kwvl_add_fallback_level;
        return m;
    }();
    return kModules;
}
