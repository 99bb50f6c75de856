// Working memory of a software list, from up to three arenas in turn: a reusable arena that reserved image memory
// feeds, the arena the renderer lends the list, and the list's own arena. Blocks are handed out in runs, and a run
// goes back to its arena only once all of it is back.
#pragma once

#include <revorav/memory.h>

struct KWVM2_Instance;
struct KWVM2_GamLayer;

KWVM2_GamLayer* kwvm2_gam_layer_new(KWVM2_Instance* instance, GAM_Inst* parent);
GAM_Inst* kwvm2_gam_layer_arena(KWVM2_GamLayer* layer);
void kwvm2_gam_layer_delete(KWVM2_GamLayer* layer);
