// The image module turns an image operand into an image handle that a display list can hold: it checks and plans the
// image, reads it fragment by fragment from the host, compresses what pays, and makes one image fill per fragment
// when the handle is written into the list. One instance serves one open software list; handles live in working
// memory and outlive a paint, so that a later list can take them up again.
#pragma once

#include "builder/kwfa/fill_module.h"
#include "builder/kwim/compression.h"
#include "builder/kwim/fragment_cache_keys.h"
#include "builder/kwim/fragment_read.h"
#include "builder/kwim/image_plan.h"
#include "builder/kwim/registration_classes.h"

#include <revorav/codec.h>

#include <cstdint>

struct KWCL_Instance;

// What the image module reads of the list it works for.
struct KWIM_Owner {
    uint8_t hardware;
    GER_Inst* errors;
    VELK_DisplayList* list;  // its page-is-grey flag is cleared by an image that is not grey
    const velk::FillMemory* memory;
    KWFA_Instance* fills;
    const GCD_Services* codecs;  // null: nothing is compressed
    GMM_Inst* codec_allocator;   // the codecs' working memory
    uint32_t attribute_setting;  // of the list
    // The builder's fragment cache and this list's record in it; caching is off without either.
    KWIC_Instance* cache;
    KWIC_DlRecord* cache_record;
    uint32_t cache_scope;  // VELK_ImageCacheScope
    // The list's colour ticket: it gives the grey detection at KWIM_new and the ticket id of an image whose colours
    // it converts. Without one, the three grey fields and `ticket_id` below stand.
    const VELK_ColourTicketInterface* tickets;
    GCM_Ticket* ticket;
    uint32_t ticket_id;
    // The receptor's image check, which may adjust how an image is stored; null answers 9.
    const VELK_ReceptorInterface* receptor;
    uint32_t document_number;
    void** receptor_word;
    // The colour ticket's grey detection: whether to test pixels, and the tolerances as fractions of full scale.
    uint8_t grey_detection;
    float grey_tolerance_rgb, grey_tolerance_cmyk;
    // Digital registration, null while it is off: one-fragment images are classified by their pixels.
    const KWVL_DigiregTable* digireg_table;
    GIO_Log* log;                 // may be null
    KWCL_Instance* command_list;  // hardware lists: it loads the colour-management slots
};

inline constexpr uint32_t kImageRoles = 8;

struct KWIM_Instance {
    const KWIM_Owner* owner;
    GCD_QTable* qtable;  // in list memory, for the renderer
    GCD_YuvMatrix* yuv_matrix;
    KWIM_DecompressionBuffers buffers;
    uint32_t previous_modes[kImageRoles];  // the colour mode of the last image of each operand role
    uint8_t grey_detection;                // goes off after the first image that is not grey
    float grey_tolerance_rgb, grey_tolerance_cmyk;
    uint8_t initialised;
    // Hardware lists: the colour-management identifiers in use, which the command list loads from here in groups
    // of four when the job is written, and the list addresses of the hardware's JPEG tables, 0 until first used.
    alignas(4) uint16_t cmid_slots[16];
    uint32_t cmid_count;
    uint32_t hardware_qtable;
    uint32_t hardware_yuv_matrix;
};

struct KWIM_FragDesc {
    KWIM_FragmentPlace place;
    int32_t x_base, y_base;
    uint32_t colour_mode;
    uint8_t* data;  // the pixels, or null once compressed
    KWVM2_Handle* data_handle;
    uint32_t data_address;  // hardware lists: the list address of the stored colour data, once linked
    uint64_t data_size;
    uint8_t* compressed;
    KWVM2_Handle* compressed_handle;
    uint64_t compressed_length;
    KWIM_DecompressionPlace decompression;
    // The attribute plane, a byte a pixel, stored as the image's attribute mode says.
    uint8_t* attributes;  // or null once compressed
    KWVM2_Handle* attributes_handle;
    uint32_t attribute_address;  // hardware lists: of the stored attribute data, once linked
    uint64_t attribute_size;
    uint32_t attribute_mode;
    uint8_t* compressed_attributes;
    KWVM2_Handle* compressed_attributes_handle;
    uint64_t compressed_attribute_length;
    KWIM_DecompressionPlace attribute_decompression;
    GPA_Path outline;
    GPA_Subpath outline_subpath;
    GGO_Point outline_points[4];
    // A JPEG stream passed through to a hardware list: where it lies in the data, its entropy-coded segment's
    // offset in it, and the word that names its tables.
    uint32_t stream_offset, stream_length, ecs_offset, jpeg_parameter;
    uint8_t ready;
    uint8_t shared;  // its stored bytes are an earlier fragment's, found in the cache
    uint64_t key;    // in the fragment cache; 0 not cached
    uint32_t key2;   // a second id of the same pixels; 0 for none
};

namespace velk::images::jpeg {
struct Transcoder;
}

struct KWIM_ImageStruct {
    uint32_t fragment_count;
    KWIM_ImageParams parameters;
    KWIM_Grid grid;
    KWIM_ModeChoice modes;
    KWIM_ImageRead read;
    uint8_t divided;  // the fragments need their own outlines
    uint8_t done;
    uint8_t flat_colour;  // painted as this colour instead
    GBC_Color colour;
    uint8_t gap_tiling;
    uint8_t caching;          // fragments are looked up in and added to the cache
    uint8_t pass_through;     // the host's encoded data is stored as it came
    uint8_t hardware_stream;  // a JPEG stream passed through to a hardware list's decoder
    uint8_t attributes;       // an attribute plane is read with the pixels
    uint32_t attribute_mode;
    uint32_t ticket_id;   // of the colour ticket that converts the image; part of its fragments' keys
    uint32_t grey_state;  // 1 grey, 0 not, 2 undecided
    uint8_t fragment_grey_undecided;
    KWIM_DigiregResult digireg;  // code 0 when not classified
    uint64_t bytes;              // of the whole handle
    GGO_IntBox viewport;
    GGO_Xform unadjusted_matrix;  // image pixels to page as the host placed it, before any reduction
    KWIM_FragDesc* fragments;
    // A stream passed through in several fragments is read ahead into the transcode buffer, behind its headers, and
    // re-encoded fragment by fragment; the transcoder keeps its place in the entropy-coded data across them.
    uint8_t* transcode_buffer;
    uint64_t transcode_capacity;
    uint64_t transcode_fill;  // bytes held: the headers, then the entropy-coded data not yet consumed
    uint64_t stream_read;     // encoded bytes taken from the host
    velk::images::jpeg::Transcoder* transcoder;
    uint8_t transcoder_ready;
};

[[nodiscard]] bool KWIM_new(const KWIM_Owner* owner, KWIM_Instance* instance);
bool KWIM_delete(KWIM_Instance* instance);

// The handle of an image, every fragment read; null after recording the failure. With `fallback_possible` a lack of
// memory returns the handle not done (its error pending): the caller renders a layer and calls again with the
// handle, which goes on with the fragments not yet ready. A handle that is done comes back at once.
[[nodiscard]] KWIM_ImageStruct* KWIM_add_image(KWIM_Instance* instance, KWIM_ImageStruct* handle,
                                               const KWIM_ImageParams& parameters, GOP_ImageRecord* operand,
                                               bool fallback_possible);
// Makes the fills of a processed handle in `fill`: one, or a division per fragment with its outline. The fill record
// gets its own division block, which KWFA_free_fill_division_handle_list frees.
[[nodiscard]] bool KWIM_write_image(KWIM_Instance* instance, KWIM_ImageStruct* image, VELK_FillSource* fill);
// For a fallback layer: makes a list hold the stored data of every ready fragment, taken over from the list that
// made it, and forgets their decompression buffers, which go with that list. The list is the one this instance
// builds, or the one `into` serves: the next list, linked before the rendered one goes. True even when some fragments
// are not ready yet (the caller goes on reading them); false after recording a failure to link.
[[nodiscard]] bool KWIM_relink_image(KWIM_Instance* instance, KWIM_ImageStruct* image,
                                     const velk::FillMemory* into = nullptr);
// Gives a fill of a divided image its decompression buffers when it is first used.
[[nodiscard]] bool KWIM_util_alloc_and_patch_decomp(KWIM_Instance* instance, VELK_FillHandle* handle);
// Frees a handle; one not done has its host source finished first, so call it while the host's record lives.
void KWIM_util_delete_image_inst(KWIM_Instance* instance, KWIM_ImageStruct* image);

// The cache's side of one fragment. Get looks the fragment up by its key, then by its second key, and on a hit takes
// the stored bytes in place of its own and moves the read position past it; false when the lookup failed, which
// counts as a miss (the error is cleared). Add stores the fragment under its keys for this list; false when it
// could not.
[[nodiscard]] bool kwim_cache_get_fragment(KWIM_Instance* instance, KWIM_ImageStruct* image, uint32_t index,
                                           bool* found);
[[nodiscard]] bool kwim_cache_add_fragment(KWIM_Instance* instance, const KWIM_FragDesc& fragment);
