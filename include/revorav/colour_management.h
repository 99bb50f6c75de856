// What the host's colour management (GCM) provides. A ticket names a render space, in which a page is composited,
// and an output space; a converter takes colours into a ticket's render space. Both are the host's own objects.
#pragma once

#include <revorav/colour.h>
#include <revorav/error.h>

typedef struct GCM_Ticket GCM_Ticket;
typedef struct GCM_Converter GCM_Converter;

enum GCM_Family {
    GCM_FAMILY_CALIBRATED = 3,  // sub-codes 0 and 2 to 7 are additive
    GCM_FAMILY_DEVICE = 4,      // the sub-code is a GNC_Space
    GCM_FAMILY_PROFILED = 5,    // sub-codes 4 and 5 are additive
};

typedef struct GCM_ColourFormat {
    uint32_t family;   // GCM_Family
    uint8_t channels;  // without opacity
    uint8_t opacity_channels;
    uint32_t reserved[2];
    uint32_t sub_code;
} GCM_ColourFormat;

typedef struct GCM_SpaceRequest {
    const GCM_ColourFormat* format;
    uint64_t reserved[3];
} GCM_SpaceRequest;

// Which objects a ticket converts. The builder only hands back what it read, or asks for all three.
typedef struct GCM_RenderOptions {
    uint32_t convert_graphics;
    uint32_t convert_text;
    uint32_t convert_images;
    uint32_t reserved;
} GCM_RenderOptions;

enum GCM_CloneUse { GCM_CLONE_FOR_LIST = 0, GCM_CLONE_FOR_GLYPHS = 1 };
enum GCM_GreyDetection { GCM_GREY_DETECTION_OFF = 0, GCM_GREY_DETECTION_ON = 1 };

// Calls return true on success; after a failure, error_status tells whether memory ran out.
typedef struct GCM_TicketInterface {
    void* context;
    GER_Inst* (*error_status)(GCM_Ticket* ticket);
    bool (*clone)(GCM_Ticket* ticket, GER_Inst* errors, uint32_t use, GCM_Ticket** copy);
    bool (*keep)(GCM_Ticket* ticket);
    bool (*release)(GCM_Ticket* ticket);
    bool (*change_render_space)(GCM_Ticket* ticket, const GCM_SpaceRequest* request, const GCM_RenderOptions* options,
                                uint32_t bits, bool opacity, bool premultiplied);
    bool (*change_output_space)(GCM_Ticket* ticket, const GCM_ColourFormat* format, uint32_t bits, bool opacity,
                                bool premultiplied);
    // The tolerances are fractions of full scale.
    bool (*grey_detection)(GCM_Ticket* ticket, uint8_t* mode, float* rgb_tolerance, float* cmyk_tolerance);
    void* unused_8_to_10[3];
    bool (*render_space_info)(GCM_Ticket* ticket, GBC_PixelFormat* format, GCM_RenderOptions* options);
    bool (*output_space_info)(GCM_Ticket* ticket, GBC_PixelFormat* format);
    void* unused_13_to_14[2];
    bool (*validate)(void* context, const GCM_SpaceRequest* request, GER_Inst* errors, bool* valid);
    void* unused_16_to_32[17];
    // Equal identifiers mean the same colour set-up.
    bool (*identifier)(GCM_Ticket* ticket, uint32_t* identifier);
} GCM_TicketInterface;

// The ids of the device spaces. Any other id is the host's own.
enum GCM_SpaceId { GCM_SPACE_RGB = 0, GCM_SPACE_GREY = 2, GCM_SPACE_CMYK = 3, GCM_SPACE_K = 5 };

// A converter carries opacity through when both sides have it. When it reports `identity`, the caller may skip the
// conversion. The libraries pass 0 for every `flags`, `premultiplied`, `reserved` and row stride, and 1 for `rows`.
typedef struct GCM_ConverterInterface {
    void* context;
    bool (*create_from_space)(GCM_Ticket* ticket, uint32_t intent, uint32_t space_id, uint32_t flags, uint32_t bits,
                              bool opacity, bool premultiplied, uint32_t render_bits, uint32_t reserved1,
                              uint32_t reserved2, bool* identity, GCM_Converter** converter);
    bool (*create_from_format)(GCM_Ticket* ticket, const GCM_ColourFormat* format, uint32_t intent, uint32_t bits,
                               bool opacity, bool premultiplied, uint32_t render_bits, uint32_t flags,
                               uint32_t reserved1, uint32_t reserved2, uint32_t reserved3, bool* identity,
                               GCM_Converter** converter);
    bool (*create_between_tickets)(GCM_Ticket* source, GCM_Ticket* destination, uint32_t intent, uint32_t flags,
                                   bool* identity, GCM_Converter** converter);
    void* unused_4_to_5[2];
    void (*destroy)(GCM_Ticket* ticket, GCM_Converter* converter);
    bool (*convert_colour)(GCM_Converter* converter, const GBC_Color* source, GBC_Color* destination, uint32_t flags);
    void* unused_8;
    // Interleaved pixels. The two sizes are those of the whole run.
    bool (*convert_run)(GCM_Converter* converter, const void* source, void* destination, size_t source_bytes,
                        size_t destination_bytes, size_t source_row_stride, size_t destination_row_stride,
                        uint32_t reserved, uint32_t count, uint32_t rows, uint32_t flags);
    // One pointer for each component, opacity last, each with the distance in bits to its next sample. The opacity
    // pointer of a side without opacity is null.
    bool (*convert_planes)(GCM_Converter* converter, const void* const* source, void* const* destination,
                           size_t source_bytes, size_t destination_bytes, const uint32_t* source_bit_strides,
                           const uint32_t* destination_bit_strides, size_t source_row_stride,
                           size_t destination_row_stride, uint32_t reserved, uint32_t count, uint32_t rows,
                           uint32_t flags);
} GCM_ConverterInterface;
