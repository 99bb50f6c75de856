// The drawing interface (Vym): what a host hands the builder, the tables through which it drives documents, faces
// and drawing contexts, and the records of the drawing calls.
//
// A host starts a builder with VELK_builder_initialise, which fills a VYM_SystemTable in the host's memory. Through it
// the host opens documents and starts drawing contexts; each context fills a VYM_DrawingContextTable, also in the
// host's memory. A table is a row of (function, context) pairs: the host calls a pair's function with the address of
// the whole table, and the function finds its context in its own pair. Finished display lists reach the host through
// its receptor (VELK_ReceptorInterface).
//
// Failures return false (or null) and leave their cause in the error record that the call was given, or in the
// drawing context's. A drawing context refuses every call while an error is pending there. One drawing context serves
// one thread at a time; contexts of one document are driven from one thread.
//
// Every call checks what it is handed before it reads it, and refuses what it cannot use as invalid data (class 7)
// with a message that names it: a shape, clip or path whose counts promise records that are not there, a point or
// stroke number that is not finite, a negative stroke width or one beyond the device range, dashes too short to draw,
// a bitmap glyph whose rows are missing or shorter than its width, gradient stops that are NaN or go back, a radial
// radius that is negative or not finite, an indexed image whose palette declares less than the builder would read of
// it, a face without pixels, a table that no running builder filled. Missing services are a missing argument (class 3).
#pragma once

#include <revorav/codec.h>
#include <revorav/error.h>
#include <revorav/font.h>
#include <revorav/operand.h>
#include <revorav/system.h>
#include <vym_velk/display_list.h>

typedef struct KWVL_DocumentContext KWVL_DocumentContext;
typedef struct KWVL_ImplDrawingContext KWVL_ImplDrawingContext;
typedef struct VYM_Resource VYM_Resource;  // the builder handles no resources: every call with one is refused
typedef struct VELK_FillSource VELK_FillSource;

// The host's colour management, glyph source and operands are the utility layer's records.
typedef GCM_TicketInterface VELK_ColourTicketInterface;
typedef GCM_ConverterInterface VELK_ColourConverterInterface;
typedef GFI_FontInterface VYM_FontInterface;
typedef GOP_ImageRecord VYM_Operand;

// ---------------------------------------------------------------------------------------------------------------
// What the host hands VELK_builder_initialise

typedef struct VELK_HostServices {
    const GOS_Services* os;
    const GCD_Services* codecs;
    void* reserved;  // not read
    GIO_Log* log;
} VELK_HostServices;

typedef struct VELK_ColourInterfaces {
    const VELK_ColourTicketInterface* tickets;
    const VELK_ColourConverterInterface* converters;
    void* host_value;  // kept for the host; the builder hands it to nobody
} VELK_ColourInterfaces;

// The value at VELK_SystemConfig::fine_line_width counts only when fine_line_marker holds this.
enum { VELK_FINE_LINE_MARKER = 0x600dbeaf };

enum VELK_ImageCacheScope {
    VELK_IMAGE_CACHE_OFF = 0,
    VELK_IMAGE_CACHE_ON = 1,
    VELK_IMAGE_CACHE_DEFAULT = 2,  // what any other value is taken as
};

// The builder's configuration: 128 bytes whose positions are part of the host interface. The builder copies the
// record at start-up and reads only its copy; bytes not named here are not read.
typedef struct VELK_SystemConfig {
    uint64_t memory_size;  // bytes a display list may occupy; a hardware list needs more than 0
    uint8_t glyph_edges;   // the edge module's glyph flag: a hardware list does not start without it
    uint8_t reserved_9_to_79[71];
    uint8_t group_structure;  // software lists are built as z-ordered groups; documents then keep no digireg table
    uint8_t reserved_81_to_83[3];
    uint32_t group_slots;       // band slots of a group-structured list
    uint8_t group_merge_limit;  // objects merge into one group while their summed size weight stays below this
    uint8_t reserved_89_to_95[7];
    uint32_t fine_line_marker;      // VELK_FINE_LINE_MARKER
    float stroke_thin_width;        // device pixels: a stroke no wider is a thin line (1 when not positive)
    float stroke_touched_width;     // device pixels: a wide stroke narrower than this paints every pixel it touches
    float fine_line_width;          // device pixels: a narrower stroke is fine detail
    float small_text_size;          // a glyph string of a smaller size is fine detail; whole units only
    uint32_t image_cache_scope;     // VELK_ImageCacheScope
    uint32_t image_cache_min_size;  // bytes: smaller images are not cached
    uint8_t default_attribute;      // of background objects after the first; also the hardware's attribute register
    uint8_t attribute_setting;      // copied into every display list; VELK_ATTRIBUTE_SETTING_EXACT
    uint8_t reserved_126_to_127[2];
} VELK_SystemConfig;

VELK_STATIC_ASSERT(sizeof(VELK_SystemConfig) == 128, "the configuration is 128 bytes");
VELK_STATIC_ASSERT(
    offsetof(VELK_SystemConfig, glyph_edges) == 8 && offsetof(VELK_SystemConfig, group_structure) == 80 &&
        offsetof(VELK_SystemConfig, group_slots) == 84 && offsetof(VELK_SystemConfig, group_merge_limit) == 88 &&
        offsetof(VELK_SystemConfig, fine_line_marker) == 96 && offsetof(VELK_SystemConfig, stroke_thin_width) == 100 &&
        offsetof(VELK_SystemConfig, stroke_touched_width) == 104 &&
        offsetof(VELK_SystemConfig, fine_line_width) == 108 && offsetof(VELK_SystemConfig, small_text_size) == 112 &&
        offsetof(VELK_SystemConfig, image_cache_scope) == 116 &&
        offsetof(VELK_SystemConfig, image_cache_min_size) == 120 &&
        offsetof(VELK_SystemConfig, default_attribute) == 124 && offsetof(VELK_SystemConfig, attribute_setting) == 125,
    "hosts fill the configuration by byte position");

// Turns a fill into an image that renders it on demand: fills `image` so that reading it renders `fill` over `box`
// (device pixels) in `format`. False when no image can be made. SO_create_image is such a function.
typedef bool (*VELK_ImageCreateFn)(const VELK_FillSource* fill, const GGO_Box* box, GCM_Ticket* ticket,
                                   const VELK_ColourConverterInterface* converters, GMM_Inst* allocator,
                                   const SO_PixelFormat* format, GOP_ImageRecord* image);

// ---------------------------------------------------------------------------------------------------------------
// Digital registration classes, which the receptor gives a document

// How one attribute class sets each colour plane's digital-registration flag: a plane whose ink is at least its
// threshold takes `at_or_above`, any other `below`.
typedef struct KWVL_DigiregPlanes {
    uint8_t cyan, magenta, yellow, black;  // thresholds
    uint8_t at_or_above;
    uint8_t below;
} KWVL_DigiregPlanes;

// The attribute codes that digital registration tells apart.
enum VELK_DigiregCode {
    VELK_DIGIREG_NONE = 0,
    VELK_DIGIREG_BLEND_IMAGE = 0x100,  // a blend rendered into an image
    VELK_DIGIREG_FILL = 0x101,         // a path in a flat colour; a one-colour image
    VELK_DIGIREG_BLEND = 0x102,
    VELK_DIGIREG_THIN_LINE = 0x201,
    VELK_DIGIREG_THICK_LINE = 0x202,
    VELK_DIGIREG_IMAGE = 0x401,
    VELK_DIGIREG_EDGE_BITMAP = 0x402,  // a two-colour image of edges
    VELK_DIGIREG_DOT_BITMAP = 0x403,   // a two-colour image of dots
    VELK_DIGIREG_SMALL_TEXT = 0x1001,
    VELK_DIGIREG_LARGE_TEXT = 0x1002,
};

// Filled by the receptor's document_start.
typedef struct KWVL_DigiregTable {
    uint8_t reserved;  // not read
    KWVL_DigiregPlanes fill;
    KWVL_DigiregPlanes blend;
    KWVL_DigiregPlanes large_text;
    KWVL_DigiregPlanes small_text;
    uint32_t glyph_size_threshold;  // device pixels
    KWVL_DigiregPlanes thick_line;
    KWVL_DigiregPlanes thin_line;
    uint32_t line_width_threshold;
    KWVL_DigiregPlanes image;
    KWVL_DigiregPlanes edge_bitmap;
    KWVL_DigiregPlanes dot_bitmap;
    uint32_t coverage_threshold;  // percent
} KWVL_DigiregTable;

VELK_STATIC_ASSERT(sizeof(KWVL_DigiregTable) == 72, "the receptor fills a buffer of 72 bytes");
VELK_STATIC_ASSERT(offsetof(KWVL_DigiregTable, glyph_size_threshold) == 28 &&
                       offsetof(KWVL_DigiregTable, thick_line) == 32 &&
                       offsetof(KWVL_DigiregTable, line_width_threshold) == 44 &&
                       offsetof(KWVL_DigiregTable, image) == 48 &&
                       offsetof(KWVL_DigiregTable, coverage_threshold) == 68,
                   "the receptor fills the table by position");

// ---------------------------------------------------------------------------------------------------------------
// The receptor, which starts display lists, lends them memory and receives them

// Bits of what the receptor's image check answers.
enum VELK_ImageAction {
    VELK_IMAGE_ACTION_ALLOW_COMPRESSION = 0x01,
    VELK_IMAGE_ACTION_KEEP_RESOLUTION = 0x02,
    VELK_IMAGE_ACTION_SIMPLIFY_COMPOSITING = 0x04,  // not supported: the image is refused
    VELK_IMAGE_ACTION_FRAGMENT = 0x08,
    VELK_IMAGE_ACTION_BILINEAR_OVERLAP = 0x10,  // sampled bilinearly, fragments overlap by one pixel
    VELK_IMAGE_ACTION_FILTER_OVERLAP = 0x20,    // the second filter, fragments overlap by two pixels
    VELK_IMAGE_ACTIONS_WITHOUT_CHECK = 0x09,    // what a receptor without an image check gets
};

// What the builder tells the image check of the sampling asked for.
enum VELK_ImageCheckSampling {
    VELK_IMAGE_CHECK_NEAREST = 0,
    VELK_IMAGE_CHECK_BILINEAR = 16,
    VELK_IMAGE_CHECK_FILTER = 32,
};

enum VELK_ListForm { VELK_LIST_HARDWARE = 0, VELK_LIST_SOFTWARE = 1 };

// The receptor's list value: 256 attribute bytes, indexed by an object's rendering intent and colour class.
enum { VELK_ATTRIBUTE_MAP_SIZE = 256 };

// One memory area that the receptor may offer as a reusable block.
typedef struct VELK_ReusableMemory {
    void* area;
    uint64_t size;
} VELK_ReusableMemory;

typedef struct VELK_ReceptorInterface VELK_ReceptorInterface;

// A list handle is whatever the receptor's list_start stores for a list.
struct VELK_ReceptorInterface {
    void* context;
    // May set `*digireg` and fill `table`. The result is not read.
    bool (*document_start)(const VELK_ReceptorInterface* receptor, uint32_t document_number, uint8_t* digireg,
                           KWVL_DigiregTable* table);
    // Chooses the list's form and memory. The builder presets `*reusable` to a zeroed record; `shifts` is zeroed
    // and given only when the document has digital registration on, for the receptor to fill.
    bool (*list_start)(const VELK_ReceptorInterface* receptor, void** receptor_word,
                       const VELK_SystemConfig* configuration, uint32_t context_kind, uint32_t face_flag,
                       uint32_t width, uint32_t height, uint32_t render_channels, uint32_t render_bytes_per_channel,
                       uint32_t render_opacity, uint32_t reserved32, uint64_t reserved64, void** list_handle,
                       uint32_t* form, VELK_BlockMemoryOps** block_memory, GAM_Inst** second_arena,
                       VELK_ReusableMemory** reusable, const uint8_t** attribute_map, DigiShiftPoint* shifts);
    // The three values are those of the delayed memory context start.
    bool (*delayed_context_start)(void* list_handle, VELK_DisplayList* list, void* first, void* second, void* third);
    bool (*dl_update_to_sw)(void* list_handle, VELK_DisplayList* list);  // not called by the library
    // True when the receptor took the list; it then renders it, calls its render-done callback and deletes it.
    bool (*notify)(void* list_handle, uint8_t final, VELK_DisplayList* list, const DigiShiftPoint* shifts);
    // The list will not come. The result is not read.
    bool (*cancel)(void* list_handle, uint32_t document, uint32_t caller_number);
    // Called with the list's document number and receptor word; answers VELK_ImageAction bits. Null: none.
    uint32_t (*image_check)(uint32_t document_number, void** receptor_word, uint64_t bytes, uint32_t width,
                            uint32_t height, uint32_t components, uint32_t palette_component_bits,
                            const GGO_Xform* matrix, uint32_t* reserved, uint32_t sampling);
    void* image_value;  // carried into the image module, not read
    void* unused_9_to_10[2];
    // The result is not read.
    bool (*document_finish)(const VELK_ReceptorInterface* receptor, uint32_t document_number, void* value);
    // True when the list as it stands can still be rendered. Null: always.
    bool (*memory_required)(void* list_handle, VELK_DisplayList* list, uint64_t* first, uint64_t* second);
    void* unused_13_to_14[2];
};

// ---------------------------------------------------------------------------------------------------------------
// Records of the drawing calls

// Rendering intent and flags of a paint (a byte).
enum VYM_Intent {
    VYM_INTENT_CLASS_MASK = 0x0F,  // the attribute class
    VYM_INTENT_FINE_DETAIL = 0x10,
    VYM_INTENT_BACKGROUND = 0x20,  // a background object: the first only decides whether the page is opaque
};

// Paint flags.
enum VYM_PaintFlags {
    VYM_PAINT_POSITIONAL_CLIP_IDS = 1 << 0,  // clips without an id get one by their place in the chain
    VYM_PAINT_SAME_OPERAND_1 = 1 << 3,       // the operand is the one of the previous paint
    VYM_PAINT_SAME_OPERAND_2 = 1 << 4,
    VYM_PAINT_SAME_OPERAND_3 = 1 << 5,
    VYM_PAINT_SAME_STROKE_OPERAND_1 = 1 << 11,  // the same for strokes, which are cached apart
    VYM_PAINT_SAME_STROKE_OPERAND_2 = 1 << 12,
    VYM_PAINT_SAME_STROKE_OPERAND_3 = 1 << 13,
};

// Modes of a paint-and-stroke call.
enum VYM_PaintStrokeMode {
    VYM_PAINT_STROKE_FILL = 1 << 0,
    VYM_PAINT_STROKE_STROKE = 1 << 1,
    VYM_PAINT_STROKE_STROKE_FIRST = 1 << 2,
    VYM_PAINT_STROKE_KNOCKOUT = 1 << 3,  // the first part stays out of the second where the second reads beneath it
};

enum VYM_OperatorType {
    VYM_OPERATOR_ROP2 = 0,
    VYM_OPERATOR_ROP3 = 1,
    VYM_OPERATOR_MASKED_ROP3 = 2,  // the code's low byte for the mask's 0 pixels, its high byte for its 1 pixels
    VYM_OPERATOR_COMPOSITE = 3,
    VYM_OPERATOR_BLEND = 4,
    VYM_OPERATOR_NONSEPARABLE_BLEND = 5,
    VYM_OPERATOR_ARITHMETIC = 6,
    VYM_OPERATOR_SPECIAL_ROP2 = 7,  // codes 0 to 3 select four fixed level sequences
    VYM_OPERATOR_RESERVED = 8,      // accepted by the drawing layer, refused by the levels
};

// ROP2 codes run from 1 to 16.
enum { VYM_ROP2_COPY = 13, VYM_ROP2_LEAVE = 11 };
enum { VYM_ROP3_COPY_SOURCE = 0xCC };

// Transparency modes of a ROP3 (the option byte).
enum VYM_Rop3Transparency {
    VYM_ROP3_OPAQUE = 0,
    VYM_ROP3_SOURCE_TRANSPARENT = 1,
    VYM_ROP3_PATTERN_TRANSPARENT = 2,
    VYM_ROP3_BOTH_TRANSPARENT = 3,
};

enum VYM_CompositeCode {
    VYM_COMPOSITE_SOURCE_OVER = 0,
    VYM_COMPOSITE_DESTINATION_OVER = 1,
    VYM_COMPOSITE_SOURCE_IN = 2,
    VYM_COMPOSITE_DESTINATION_IN = 3,
    VYM_COMPOSITE_SOURCE_OUT = 4,
    VYM_COMPOSITE_DESTINATION_OUT = 5,
    VYM_COMPOSITE_SOURCE_ATOP = 6,
    VYM_COMPOSITE_DESTINATION_ATOP = 7,
    VYM_COMPOSITE_XOR = 8,
};

enum VYM_BlendCode {
    VYM_BLEND_NORMAL = 0,
    VYM_BLEND_LIGHTEN = 1,
    VYM_BLEND_DARKEN = 2,
    VYM_BLEND_MULTIPLY = 3,
    VYM_BLEND_SCREEN = 4,
    VYM_BLEND_DIFFERENCE = 5,
    VYM_BLEND_OVERLAY = 6,
    VYM_BLEND_COLOUR_DODGE = 7,
    VYM_BLEND_COLOUR_BURN = 8,
    VYM_BLEND_SOFT_LIGHT = 9,
    VYM_BLEND_HARD_LIGHT = 10,
    VYM_BLEND_EXCLUSION = 11,
};

enum VYM_NonseparableBlendCode {
    VYM_BLEND_HUE = 0,
    VYM_BLEND_SATURATION = 1,
    VYM_BLEND_COLOUR = 2,
    VYM_BLEND_LUMINOSITY = 3,
};

// S is the source, B the backdrop, each from 0 to the maximum.
enum VYM_ArithmeticCode {
    VYM_ARITHMETIC_MINIMUM = 0,
    VYM_ARITHMETIC_MAXIMUM = 1,
    VYM_ARITHMETIC_ADD = 2,       // saturating
    VYM_ARITHMETIC_SUBTRACT = 3,  // S - B, not below 0
    VYM_ARITHMETIC_MULTIPLY = 4,
    VYM_ARITHMETIC_BACKDROP_SQUARED = 5,
    VYM_ARITHMETIC_DIFFERENCE = 6,
    VYM_ARITHMETIC_SOURCE_SQUARED = 7,
    VYM_ARITHMETIC_THRESHOLD = 8,  // the maximum where S >= B, else 0
    VYM_ARITHMETIC_BACKDROP = 9,
    VYM_ARITHMETIC_DIVIDE = 10,         // S over B
    VYM_ARITHMETIC_BACKDROP_ROOT = 11,  // the square root of B
};

// Option bits of compositing, blend and arithmetic operators.
enum VYM_OperatorOptions {
    VYM_OPTION_MICROCODE = 1 << 2,  // source-over is composited by the microcode form
    // As the whole option byte, with knockout 0: the operator's pixel transfer runs before a group's colour
    // conversion rather than after it.
    VYM_OPTION_TRANSFER_FIRST = 5,
};

enum VYM_MaskMode {
    VYM_MASK_NONE = 0,
    VYM_MASK_KEEP_WHERE_SET = 1,         // the second operand is a mask; the source stays where it is set
    VYM_MASK_KEEP_WHERE_CLEAR = 2,       // the source stays where the mask is clear
    VYM_MASK_KEEP_WHERE_CLEAR_ALSO = 3,  // acts as VYM_MASK_KEEP_WHERE_CLEAR
};

enum VYM_DestinationFlags {
    VYM_DESTINATION_NEEDED = 1 << 0,  // wins over the other bit
    VYM_DESTINATION_NOT_NEEDED = 1 << 1,
};

// How an object's operands combine with what lies beneath it.
typedef struct VYM_Operator {
    uint32_t type;   // VYM_OperatorType
    uint16_t code;   // by type: a ROP2, a ROP3, VYM_CompositeCode, VYM_BlendCode ...
    uint8_t option;  // a ROP3's VYM_Rop3Transparency; else VYM_OperatorOptions
    // Bit 0 makes the object's levels members of their group's knockout: inside a knockout group such a member
    // composites with the group's starting backdrop rather than with what the group drew before it. The drawing
    // interface opens no knockout groups, so on its pages the bit changes no pixel; it is accepted, kept in the
    // levels, and keeps a group from being drawn straight into its parent.
    uint8_t knockout;
    uint32_t mask_mode;          // VYM_MaskMode
    uint32_t destination_flags;  // VYM_DestinationFlags
    GOP_Transfer transfer;       // colour transfer of the operands; a paint with a transfer context caches no fills
} VYM_Operator;

VELK_STATIC_ASSERT(offsetof(VYM_Operator, option) == 6 && offsetof(VYM_Operator, mask_mode) == 8 &&
                       offsetof(VYM_Operator, destination_flags) == 12,
                   "the operator's words are read by position");

// Flags of a clip record.
#define VYM_CLIP_LAST 0x1u                  // the last clip of the object's own: box culling stops here
#define VYM_CLIP_POSITIONAL_ID 0x80000000u  // set by a paint that gave the clip its id; taken back afterwards

// One clip of a painted object, in a chain. The host's records are changed during a call that takes them (ids and
// flags) and put back before it returns.
typedef struct KWVL_ClipInEffect KWVL_ClipInEffect;
struct KWVL_ClipInEffect {
    uint32_t flags;  // VYM_CLIP_LAST, VYM_CLIP_POSITIONAL_ID
    uint8_t inside;  // 1 paints inside the clip's shape, 0 outside it
    GSH_ShapeHolder shape;
    KWVL_ClipInEffect* next;
    KWVL_ClipInEffect* next_shape;  // further shapes of the same clip, copied with it
    uint32_t id;                    // equal ids stand for the same clip; 0 for none
};

enum VYM_FaceFlags {
    VYM_FACE_FLATTEN_REQUEST = 0x02,
    VYM_FACE_RECEPTOR_FLAG = 0x08,   // handed to the receptor's list start
    VYM_FACE_FLATTEN_GROUPS = 0x0A,  // both: every plain group is drawn straight into its parent
};

typedef struct VYM_FaceDescription {
    uint32_t flags;  // VYM_FaceFlags
    GGO_Xform transform;
    uint32_t width, height;  // pixels, at most VYM_MAX_FACE_SIZE
} VYM_FaceDescription;

enum { VYM_MAX_FACE_SIZE = 0x100000 };

enum VYM_GroupClass {
    VYM_GROUP_PLAIN = 0,               // may be drawn straight into its parent when that changes nothing
    VYM_GROUP_FLATTEN_OVER_WHITE = 1,  // the result is laid over white before it is composited
    VYM_GROUP_KEPT = 2,                // always a group, with no further effect
    VYM_GROUP_SEPARATION_MASK = 3,     // carries a separation mask colour
    VYM_GROUP_SEPARATION = 4,          // carries a separation mask colour and a separation colour
};

enum VYM_GroupFlags {
    VYM_GROUP_FLATTEN_REQUEST = 0x02,
    VYM_GROUP_FLATTEN_CONFIRM = 0x40,
    VYM_GROUP_FLATTEN = 0x42,  // both: a plain group is drawn straight into its parent
};

// Any non-zero value makes a group tiled.
enum VYM_TilingFlags {
    VYM_TILED = 0x01,
    VYM_TILE_MIRROR_X = 0x08,  // every other tile mirrored horizontally
    VYM_TILE_MIRROR_Y = 0x10,
    VYM_TILE_AT_ORIGIN = 0x18,  // either bit: tiles start at the group-space origin
    VYM_TILE_ROUND_SIZE = 0x20,
    VYM_TILE_ROUND_STEPS = 0x40,
    VYM_TILE_ROUNDED = 0x60,  // either bit: the tile size and steps are rounded to whole pixels, not truncated
};

// ---------------------------------------------------------------------------------------------------------------
// The system table

typedef struct VYM_SystemTable VYM_SystemTable;
typedef struct VYM_DrawingContextTable VYM_DrawingContextTable;

enum { VYM_SYSTEM_TABLE_VERSION = 1 };

// Starts a document and stores it in `*document`; the receptor's document_start hears of it at once. `font` (may be
// NULL) is copied and serves the document's contexts that are given none; `id` is the host's own. False, with the
// cause in `errors`, when `table` is not a running builder's or the document's memory cannot be had. Call from one
// thread at a time with the other document, start-up and shutdown calls of the builder.
typedef bool (*VYM_DocumentStartFn)(GER_Inst* errors, VYM_SystemTable* table, KWVL_DocumentContext** document,
                                    int32_t id, const VYM_FontInterface* font, void* unused);
// Ends `document` and frees everything it holds; `value` reaches the receptor's document_finish. Refused (class 7, in
// the document's error record) while a drawing context of the document is neither finished nor discarded: the
// document then stays open. False without a record for a NULL document or a table that is not a running builder's.
// Call from one thread at a time with the other document, start-up and shutdown calls of the builder.
typedef bool (*VYM_DocumentFinishFn)(VYM_SystemTable* table, KWVL_DocumentContext* document, void* value);
// Resources are not kept by this builder: both calls record "Cannot handle resources." (class 7) in `errors` and
// return false, touching nothing they are given.
typedef bool (*VYM_ResourceStartFn)(GER_Inst* errors, VYM_SystemTable* table, VYM_Resource** resource);
typedef bool (*VYM_ResourceDestroyFn)(GER_Inst* errors, VYM_SystemTable* table, VYM_Resource* resource);
// A face needs a document, a colour ticket and at least one pixel each way.
typedef bool (*VYM_FaceStartFn)(GER_Inst* errors, VYM_SystemTable* table, KWVL_DocumentContext* document,
                                VYM_DrawingContextTable* drawing, const VYM_FontInterface* font, uint32_t face_number,
                                const VYM_FaceDescription* face, GCM_Ticket* ticket, uint32_t placement);
// Without a document the context goes into the builder's own. `words` are kept with every list of the context.
typedef bool (*VYM_MemoryContextStartFn)(GER_Inst* errors, VYM_SystemTable* table, KWVL_DocumentContext* document,
                                         VYM_DrawingContextTable* drawing, uint32_t width, uint32_t height,
                                         const GGO_Xform* transform, uint8_t transparent_backdrop, uint32_t unused,
                                         const VYM_FontInterface* font, GCM_Ticket* ticket, uint32_t placement,
                                         const VELK_MemoryContextWords* words);
// The three values reach the receptor's delayed_context_start.
typedef bool (*VYM_DelayedMemoryContextStartFn)(GER_Inst* errors, VYM_SystemTable* table,
                                                KWVL_DocumentContext* document, VYM_DrawingContextTable* drawing,
                                                const GGO_Xform* transform, uint8_t transparent_backdrop,
                                                uint32_t unused, const VYM_FontInterface* font, GCM_Ticket* ticket,
                                                uint32_t placement, void* first, void* second, void* third);

// Filled by VELK_builder_initialise in the host's memory.
struct VYM_SystemTable {
    uint64_t reserved;  // 0
    uint32_t version;   // VYM_SYSTEM_TABLE_VERSION
    uint8_t filled;     // 1 once the pairs are filled
    struct {
        VYM_DocumentStartFn function;
        void* context;
    } document_start;
    struct {
        VYM_DocumentFinishFn function;
        void* context;
    } document_finish;
    struct {
        VYM_ResourceDestroyFn function;
        void* context;
    } resource_destroy;
    struct {
        VYM_FaceStartFn function;
        void* context;
    } face_start;
    struct {
        VYM_ResourceStartFn function;
        void* context;
    } resource_start;
    struct {
        VYM_MemoryContextStartFn function;
        void* context;
    } memory_context_start;
    struct {
        VYM_DelayedMemoryContextStartFn function;
        void* context;
    } delayed_memory_context_start;
};

// ---------------------------------------------------------------------------------------------------------------
// The drawing-context table

// Paints one object: `shape` (NULL means no shape: an image operand paints its own rectangle) through the chain of
// `clips` (may be NULL) with `op` (NULL for source-over) and up to three operands, of which `operand1` is the source
// and the others may be NULL. The host keeps every record; they need last only for the call. `intent` carries the
// VYM_Intent bits, `flags` the VYM_PaintFlags. False when the context refuses drawing (an error pending, or finished)
// or the object cannot be built, with the cause in the context's error record (get_error); when memory runs out the
// builder first renders what it has as a layer and tries again, and fails only when that cannot help.
typedef bool (*VYM_ObjectPaintFn)(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags,
                                  const VYM_Operator* op, const GSH_ShapeHolder* shape, uint32_t placement,
                                  KWVL_ClipInEffect* clips, VYM_Operand* operand1, VYM_Operand* operand2,
                                  VYM_Operand* operand3);
// `advance` (in the shape's space) is written for glyph strings only.
typedef bool (*VYM_PaintAndStrokeFn)(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags,
                                     const VYM_Operator* fill_op, const VYM_Operator* stroke_op,
                                     const GSH_ShapeHolder* shape, const GPA_StrokeParams* stroke,
                                     const GGO_Xform* stroke_transform, uint32_t placement, KWVL_ClipInEffect* clips,
                                     uint32_t mode, GGO_Point* advance, VYM_Operand* fill1, VYM_Operand* fill2,
                                     VYM_Operand* fill3, VYM_Operand* stroke1, VYM_Operand* stroke2,
                                     VYM_Operand* stroke3);
// `box` is in group space; the tile size matters only to tiled groups.
typedef bool (*VYM_GroupStartFn)(VYM_DrawingContextTable* table, const VYM_FontInterface* font, uint32_t flags,
                                 uint32_t group_class, uint32_t unused, GCM_Ticket* ticket, double tile_width,
                                 double tile_height, uint8_t retransform, uint32_t retransform_placement,
                                 const GGO_Xform* transform, const VYM_Operator* op, VYM_Operand* operand,
                                 KWVL_ClipInEffect* clips, uint32_t tiling, const GBC_Color* separation_mask,
                                 const GBC_Color* separation, const GGO_Box* box);
// A call on the drawing context alone: group_finish closes the innermost open group (or mask group) and applies it;
// band_start does nothing; drawing_finish closes the context's open groups and hands its last list to the receptor's
// notify; drawing_discard drops the context and its open list (true for a table that reaches no context). Each
// returns false with the cause in the context's error record. A finished context refuses drawing; a discarded one
// is no longer reached through the table.
typedef bool (*VYM_TableFn)(VYM_DrawingContextTable* table);
// Resources are not kept by this builder: resource_paint and paint_with_resource_mask record "Cannot handle
// resources." (class 7) in the context's error record and return false.
typedef bool (*VYM_ResourcePaintFn)(VYM_DrawingContextTable* table, VYM_Resource* resource);
// Paints an object and opens the group that draws its mask; the group's finish applies the mask.
typedef bool (*VYM_MaskGroupStartFn)(VYM_DrawingContextTable* table, const VYM_FontInterface* font, uint32_t intent,
                                     uint32_t flags, const VYM_Operator* op, const GSH_ShapeHolder* shape,
                                     double tile_width, double tile_height, uint32_t placement,
                                     KWVL_ClipInEffect* clips, VYM_Operand* operand, uint32_t group_flags,
                                     const GGO_Xform* transform, uint32_t group_class, uint32_t tiling,
                                     const GGO_Box* box);
// The drawing context's error record, which holds the cause of its last failure and blocks drawing while an error
// is pending; owned by the context. NULL once the context is finished or discarded.
typedef GER_Inst* (*VYM_GetErrorFn)(VYM_DrawingContextTable* table);

// Filled for each drawing context in the host's memory.
struct VYM_DrawingContextTable {
    struct {
        VYM_ObjectPaintFn function;
        void* context;
    } object_paint;
    struct {
        VYM_PaintAndStrokeFn function;
        void* context;
    } paint_and_stroke;
    struct {
        VYM_GroupStartFn function;
        void* context;
    } group_start;
    struct {
        VYM_TableFn function;
        void* context;
    } group_finish;
    struct {
        VYM_ResourcePaintFn function;
        void* context;
    } resource_paint;
    struct {
        VYM_ResourcePaintFn function;
        void* context;
    } paint_with_resource_mask;
    struct {
        VYM_MaskGroupStartFn function;
        void* context;
    } mask_group_start;
    struct {
        VYM_TableFn function;  // does nothing
        void* context;
    } band_start;
    struct {
        VYM_GetErrorFn function;
        void* context;
    } get_error;
    struct {
        void (*function)(void);
        void* context;
    } host_slot;  // the builder leaves this pair as the host supplied it
    struct {
        VYM_TableFn function;
        void* context;
    } drawing_finish;
    struct {
        VYM_TableFn function;  // a table whose finish failed discards nothing
        void* context;
    } drawing_discard;
};

// ---------------------------------------------------------------------------------------------------------------
// Builder exports

// Fills `table` with a new builder's entry points. `arena` serves all of the builder's memory; the receptor, colour
// interfaces and services must outlive the builder; the configuration is copied. False on failure, with the cause in
// `errors` and nothing left behind; a missing arena, services or operating-system services are refused so.
VELK_API bool VELK_builder_initialise(VYM_SystemTable* table, void* unused, GAM_Inst* arena,
                                      const VELK_HostServices* services, GER_Inst* errors,
                                      const VELK_ReceptorInterface* receptor, const VELK_ColourInterfaces* colour,
                                      const VELK_SystemConfig* configuration, VELK_ImageCreateFn create_image);

// Ends the builder of `table`. Every document and drawing context must be finished or discarded first. `value`
// reaches the receptor's document_finish of the builder's own document. The table is cleared: a second shutdown, or
// any call through the table or a copy of it, finds no builder and is refused.
VELK_API bool VELK_builder_shutdown(VYM_SystemTable* table, void* unused, void* value);

// The display list that the drawing context of `table` is building. Valid only while the context has a list open.
VELK_API VELK_DisplayList* KWVL_get_display_list(VYM_DrawingContextTable* table);
