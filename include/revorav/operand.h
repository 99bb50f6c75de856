// Operands (GOP): what an object is painted with. The host owns these records; they need last only for the call
// that takes them, unless that call says otherwise.
#pragma once

#include <revorav/colour_management.h>
#include <revorav/geometry.h>

enum GOP_OperandType {
    GOP_OPERAND_COLOR = 0,
    GOP_OPERAND_LINEAR_BLEND = 1,
    GOP_OPERAND_MULTISTOP_BLEND = 2,
    GOP_OPERAND_3COLOR_BLEND = 3,
    GOP_OPERAND_RADIAL_BLEND = 4,
    GOP_OPERAND_IMAGE = 5,
    GOP_OPERAND_IMAGE_TILE = 6,
    GOP_OPERAND_DELAYED_CONTEXT = 10,
};

// One GOP_COLOR_ value and one GOP_CLASS_ value.
enum GOP_ColorInfo {
    GOP_COLOR_BY_SPACE_ID = 0,  // converted through the ticket
    GOP_COLOR_IN_RENDER_SPACE = 1,
    GOP_COLOR_IN_OWN_FORMAT = 2,
    GOP_COLOR_UNCHANGED = 3,
    GOP_COLOR_FLAG_MASK = 3,
    GOP_CLASS_BLACK_AND_WHITE = 0x00,
    GOP_CLASS_GREY = 0x40,
    GOP_CLASS_UNKNOWN = 0x80,  // grey detection looks at it
    GOP_CLASS_COLOUR = 0xC0,
    GOP_CLASS_MASK = 0xC0,
};

enum GOP_Hints { GOP_OPD_HINT_IS_OPAQUE = 1, GOP_OPD_HINT_IS_RENDERED = 8 };

enum GOP_Extend {
    GOP_EXTEND_NONE = 0,
    GOP_EXTEND_PAD = 1,
    GOP_EXTEND_REFLECT = 2,
    GOP_EXTEND_REPEAT = 3,
    GOP_EXTEND_EXTRAPOLATE = 4,
};

enum GOP_Rounding { GOP_ROUND_NEAREST = 0, GOP_ROUND_TRUNCATE = 1, GOP_ROUND_TOWARDS_START = 2 };

typedef struct GOP_BlendOptions {
    bool interpolate_in_source;
    uint8_t extend;    // GOP_Extend
    uint8_t rounding;  // GOP_Rounding
} GOP_BlendOptions;

typedef struct GOP_LinearBlend {
    GGO_Xform matrix;  // blend space to user space
    GGO_Point points[2];
    GOP_BlendOptions options;
} GOP_LinearBlend;

typedef struct GOP_TriangleBlend {
    GGO_Xform matrix;
    GGO_Point points[3];
} GOP_TriangleBlend;

typedef struct GOP_RadialBlend {
    GGO_Xform matrix;
    GGO_Point start_centre;
    double start_radius;  // taken as 0
    GGO_Point end_centre;
    double end_radius;
    GOP_BlendOptions options;
} GOP_RadialBlend;

// Any other value is an encoding that the host's prepare callback decodes.
enum GOP_ImageEncoding {
    GOP_IE_NONE = 0,
    GOP_IE_JPEG = 2,
    GOP_IE_BREVIN_JPEG = 3,
    GOP_IE_BILEVEL = 5,
    GOP_IE_PACKBITS = 8,
};

enum GOP_Qualifier {
    GOP_QUAL_NONE = 0,
    GOP_QUAL_PHOTOGRAPH = 1,  // may be compressed
    GOP_QUAL_NEVER_COMPRESS = 2,
    GOP_QUAL_AUTOMATIC = 3,  // may be compressed
    GOP_QUAL_SAME_AS_PREVIOUS = 4,
};

enum GOP_ImageFlags {
    GOP_IMAGE_INTERLEAVED = 1 << 0,  // informative: pixels always are
    GOP_IMAGE_INDEXED = 1 << 1,
    GOP_IMAGE_HAS_OPACITY = 1 << 2,
    GOP_IMAGE_PREMULTIPLIED = 1 << 4,
    GOP_IMAGE_ATTENUATED = 1 << 6,
    GOP_IMAGE_HAS_VIEWPORT = 1 << 7,
    GOP_IMAGE_UNIT_SQUARE = 1 << 8,  // the matrix maps the unit square, not pixels
    GOP_IMAGE_HAS_ATTRIBUTES = 1 << 9,
    GOP_IMAGE_SMOOTH = 1 << 10,
    GOP_IMAGE_EXACT = 1 << 11,           // no JPEG, no dithering
    GOP_IMAGE_SINGLE_CHANNEL = 1 << 12,  // the one channel stands for every channel, as in a mask
};

// Rows run from the top and are padded to whole bytes; samples below 8 bits are packed from the high bit, and
// those of 16 and 32 (float) bits are in the machine's byte order.
typedef struct GOP_Image {
    uint8_t encoding;     // GOP_ImageEncoding
    uint8_t index_depth;  // GNC_DepthIndex of the palette's components
    uint8_t qualifier;    // GOP_Qualifier
    uint8_t channels;     // without opacity
    uint16_t flags;       // GOP_ImageFlags
    float attenuation;    // a constant opacity
    uint32_t width, height;
    GGO_Xform matrix;  // image space to user space
} GOP_Image;

typedef struct GOP_DelayedParameters {
    uint32_t host[3];
    uint32_t end_row;
} GOP_DelayedParameters;

typedef struct GOP_DelayedContext {
    bool has_attributes;
    uint32_t x, y, width, height;
    GOP_DelayedParameters parameters;
} GOP_DelayedContext;

typedef struct GOP_Operand {
    uint8_t go_OpType;     // GOP_OperandType
    uint8_t go_ColorInfo;  // GOP_ColorInfo
    union {
        uint16_t stop_count;             // multi-stop and radial blends
        uint16_t interpolate_in_source;  // three-colour blends: bit 0
        uint16_t depth_index;            // images: GNC_DepthIndex
    };
    uint16_t hints;            // GOP_Hints
    uint16_t colour_space_id;  // GCM_SpaceId
    union {
        GBC_Color colour;
        GOP_LinearBlend linear;  // two colours or stops
        GOP_TriangleBlend triangle;
        GOP_RadialBlend radial;
        GOP_Image image;
        GOP_DelayedContext delayed;
    };
} GOP_Operand;

// Stops run from exactly 0 to exactly 1.
typedef struct GOP_Stop {
    double position;
    GBC_Color colour;
} GOP_Stop;

enum GOP_DirectImageFlags { GOP_DIRECT_IS_IMAGE_HANDLE = 1 << 6 };  // set only by the builder

typedef struct GOP_DirectImage {
    const void* pixels;  // null when the image can only be read through its callbacks
    uint32_t stride;
    uint8_t flags;
} GOP_DirectImage;

// The distance between copies, in tile widths and heights.
typedef struct GOP_TileScale {
    double x, y;
    int16_t mirror_x, mirror_y;
} GOP_TileScale;

typedef struct GOP_ImageRecord GOP_ImageRecord;

enum GOP_PrepareMode { GOP_PREPARE_PIXELS = 0, GOP_PREPARE_DECODE = 1 };
enum GOP_GreyHint { GOP_GREY_NOT_ASKED = 0, GOP_GREY_ASKED = 1, GOP_GREY_YES = 2, GOP_GREY_NO = 3 };

// Readies the image for reading as asked: rescaled by a factor between each pair of ratios, converted to the render
// space, at the given depth. It may point `*record` at another record that describes what will be delivered.
// `format` is the rendering intent for the conversion.
typedef bool (*GOP_ImagePrepareFn)(GOP_ImageRecord** record, uint32_t format, uint32_t mode, bool rescale,
                                   bool convert_colour, uint32_t depth_index, float x_ratio_high, float x_ratio_low,
                                   float y_ratio_high, float y_ratio_low, bool attributes, uint32_t reserved);

// Delivers whole rows, `row_stride` apart. It may deliver fewer than fit, and is then called again. `offset` is the
// position in the image's data of the first byte wanted: bytes from the start of its first row, never pixels and
// never a step from the last read, whoever asks (the builder's image reading, the rescaling copy, a viewport).
typedef bool (*GOP_ImageReadFn)(GOP_ImageRecord* record, void* context, uint64_t offset, uint8_t* buffer, size_t size,
                                size_t row_stride, size_t* delivered, uint8_t* attributes, size_t attributes_size,
                                size_t attribute_row_stride, size_t* attributes_delivered);

// Called exactly once after a successful prepare.
typedef bool (*GOP_ImageFinishFn)(GOP_ImageRecord* record, void* context);

enum GOP_DelayedMode { GOP_DELAYED_RENDER = 0, GOP_DELAYED_FINISH = 1 };

// `fill_handle` identifies the fill when the renderer calls, and is null when the builder does.
typedef bool (*GOP_DelayedStartFn)(void* client_data, bool attributes, GOP_DelayedParameters* parameters,
                                   const void* fill_handle);
// Paints `rows` rows of `count` pixels from device (x, y) into `buffer` (`size` bytes, the caller's) and stores the
// bytes written in `*delivered`, with the attribute bytes likewise when `attributes` is not NULL; with mode
// GOP_DELAYED_FINISH it only ends the context and paints nothing. False fails the fill.
typedef bool (*GOP_DelayedRenderFn)(void* client_data, GOP_DelayedParameters* parameters, uint32_t mode, int32_t x,
                                    int32_t y, uint32_t count, uint32_t rows, uint8_t* buffer, size_t size,
                                    size_t* delivered, uint8_t* attributes, int64_t attributes_size,
                                    size_t* attributes_delivered);

// An operand with everything it refers to. Fields that its type does not use stay zero.
struct GOP_ImageRecord {
    const GOP_Operand* operand;

    const GCM_ColourFormat* colour_format;  // with GOP_COLOR_IN_OWN_FORMAT
    uint32_t colour_format_id;              // equal ids share a converter; 0 never matches

    const GBC_Color* colours[3];   // linear and three-colour blends
    const GOP_Stop* const* stops;  // multi-stop and radial blends

    uint32_t image_id;  // equal ids promise equal pixels, which are then stored once; 0 for none
    GOP_DirectImage imp_DirectImage;
    const void* IndexColorTable;
    uint64_t encoded_length;
    const GGO_IntBox* viewport;
    const GOP_TileScale* tile_scale;
    GOP_ImagePrepareFn imp_ImagePrepareFn;
    GOP_ImageReadFn imp_ImageReadFn;
    GOP_ImageFinishFn imp_ImageFinishFn;
    void* image_context;
    uint32_t grey_hint;  // GOP_GreyHint: the builder asks before prepare, and the host may answer

    GOP_DelayedStartFn delayed_start;
    GOP_DelayedRenderFn delayed_render;
    void* delayed_client_data;  // the delayed context's display list
};

// Transfer functions, applied in place. `components` points at each component of the first pixel.
typedef struct GOP_Transfer {
    bool (*pixels)(void* context, void* const* components, uint32_t pixel_bytes, uint32_t bits, uint32_t count,
                   uint32_t channels, bool additive);
    bool (*colour)(void* context, GBC_Color* colour, bool additive);
    void* context;  // null turns both off
} GOP_Transfer;

typedef struct GOP_ImageChange {
    uint32_t format;  // as given to the prepare callback
    bool convert_colour;
    GCM_Ticket* ticket;
    const GCM_ConverterInterface* converters;
    const GCM_TicketInterface* tickets;
    GMM_Inst* allocator;
} GOP_ImageChange;

// Makes `copy` deliver the pixels of `source` at the size (nearest sample) and depth that `header` states, and
// converted to the ticket's render space when asked. `copy` starts as a copy of `source` that points at `header`;
// both are brought up to date. The source must be prepared already and stay alive; finishing `copy` finishes it.
REVORAV_API bool GOP_image_change_prepare(GOP_ImageRecord* copy, GOP_Operand* header, GOP_ImageRecord* source,
                                          const GOP_ImageChange* change);
