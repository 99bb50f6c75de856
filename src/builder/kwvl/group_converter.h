// Colour converters for the pixels of groups made in a colour ticket of their own: one record per pair of tickets on
// the display list's extension list, shared by every group of the list that needs it, and the callback through which
// the renderer converts a level's pixel runs and the list lets go of the converter when it is deleted.
#pragma once

#include "builder/kwvl/kwvl.h"

// What the callback reads.
struct KWVL_ConversionContext {
    const VELK_ColourConverterInterface* converters;
    const VELK_ColourTicketInterface* tickets;
    GCM_Converter* converter;  // null for an identity
    GCM_Ticket* ticket;        // the group's, kept
    uint8_t transfer_first;
    GOP_Transfer transfer;
    uint32_t sequence;
};

struct KWVL_GroupConverter {
    VELK_DisplayListExtension extension;  // callback VELK_gcm_conversion_cb, context &conversion
    GCM_Ticket* parent_ticket;
    GCM_Ticket* group_ticket;  // null in the converters of operand colour formats
    // The rest of an operand converter's key; 0 in group converters.
    uint32_t colour_format_id;  // 0 is never shared
    uint32_t intent;
    uint8_t bits, opacity;  // of the operand's first colour
    uint32_t render_bits;   // of the list's render buffer
    KWVL_ConversionContext conversion;
    SO_PixelFormat source_format;  // colour channels only: the converter adds opacity itself
};

struct KWVL_GroupConversion {
    GCM_Ticket* parent_ticket;
    GCM_Ticket* group_ticket;
    uint8_t kept;
    VELK_GcmConversionFn callback;
    KWVL_ConversionContext* context;
    uint8_t destroy_needed;
    uint8_t in_use;
    uint8_t valid;
    const SO_PixelFormat* source_format;
};

[[nodiscard]] bool kwvl_group_converter_setup(KWVL_GroupConversion* conversion, KWVL_InstPriv* list,
                                              GCM_Ticket* parent_ticket, GCM_Ticket* group_ticket,
                                              const GOP_Transfer* transfer, bool transfer_first);
// The record on the list stays its converter's only owner: the list's deletion lets go of the host's converter and
// ticket through the callback. This only forgets the conversion.
void kwvl_group_converter_cleanup(KWVL_GroupConversion* conversion, KWVL_InstPriv* list);
// Records the ticket's own last error in `errors`; false when it has none.
bool kwvl_gcm_ger_to_face_ger(GCM_Ticket* ticket, const VELK_ColourTicketInterface* tickets, GER_Inst* errors);

bool VELK_gcm_conversion_cb(void* context, void* source, void* destination, uint32_t count, uint8_t attribute,
                            uint8_t source_padded, uint8_t destination_padded, const SO_PixelFormat* from,
                            const SO_PixelFormat* to);

// A blend interpolated in its operand's own colour format, on a software list: the fill keeps the colours as they came
// and its level converts the interpolated pixels through a converter from that format to the list's ticket, shared
// by every operand of the list with the same key. An identity attaches nothing. False with the failure recorded.
[[nodiscard]] bool kwvl_attach_interpolation_converter(KWVL_InstPriv* list, const VYM_Operand* operand, uint32_t intent,
                                                       const GBC_Color& first, KWVL_OperandFill* fill);
// After a failed paint: undoes the converter that this paint made for `fill`, unless a level already took it. The
// record stays in list memory, unlinked. False when the ticket could not be released.
bool kwvl_on_error_clean_for_interp_csd(KWVL_InstPriv* list, KWVL_OperandFill* fill);
