// The library's own receptor, and what it is for: turning a batch of clips into one path. RP_render_to_path starts a
// private builder whose receptor is this one, paints one rectangle (or a given path) through the clips into a
// software list, and the receptor's notify renders that list straight into a path. The receptor owns its records and
// its per-list records; it calls the builder's and the renderer's public interfaces only.
#pragma once

#include <revorav/error.h>
#include <revorav/memory.h>
#include <revorav/shape.h>
#include <vym_velk/builder.h>
#include <vym_velk/renderer.h>

#include <cstdint>

struct RP_ListRecord;

struct RP_Receptor {
    GSH_ShapeHolder** result;  // where notify stores the path it made
    GAM_Inst* arena;           // every block of the private lists
    GMM_Inst* allocator;       // the receptor's records, the renderer instance and the path
    const VELK_HostServices* services;
    VELK_ReceptorInterface* receptor;
    const uint8_t* list_value;  // 256 zero bytes: every object of a private list gets attribute 0
    GER_Inst* errors;           // its own, for the renderer instance
    uint8_t empty;              // the last list rendered to nothing
    uint8_t rendered;           // the last list reached the renderer
    VYM_SystemTable table;      // the private builder's
    RP_ListRecord* lists;       // every list's record, freed with the receptor
};

// Starts a private builder with this receptor. `list_value` must hold VELK_ATTRIBUTE_MAP_SIZE bytes and outlive
// the receptor; `result` receives the path of every notify. False with nothing left behind and `*where` null; the
// cause is in `errors` ("RP: Unable to initialise RP." when the builder recorded none).
[[nodiscard]] bool RP_receptor_init(RP_Receptor** where, GSH_ShapeHolder** result, GMM_Inst* allocator, GAM_Inst* arena,
                                    const VELK_HostServices* services, const uint8_t* list_value, GER_Inst* errors,
                                    const VELK_ColourInterfaces* colour, const VELK_SystemConfig* configuration);
// Shuts the private builder down and frees everything the receptor made.
bool RP_receptor_destroy(RP_Receptor* receptor, void* unused, void* value);

// What the private builder is started with; all of it must be in device space.
struct RP_PathRequest {
    GMM_Inst* allocator;  // the result is one allocation from it
    GAM_Inst* arena;
    const VELK_HostServices* services;
    GER_Inst* errors;
    const VELK_ColourInterfaces* colour;
    const VELK_SystemConfig* configuration;  // group structure must be off
    const VYM_FontInterface* font;
    const VYM_FaceDescription* face;
    GCM_Ticket* ticket;
    uint32_t placement;
};

// The area that `path` (the face's rectangle when null) has in common with every clip of `clips`, as a path in
// device space owned by the caller (GMM_free on the request's allocator). Null with `*empty` set when they have
// nothing in common. Null with `*empty` clear on failure: an error of class 6 or 7 stays as it was recorded, any
// other is cleared and replaced by the class-1 "RP: Intersect clip with path failed.", so that the caller may render
// a layer and try again.
[[nodiscard]] GSH_ShapeHolder* RP_render_to_path(const GSH_ShapeHolder* path, KWVL_ClipInEffect* clips,
                                                 const RP_PathRequest& request, bool* empty);
