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
    uint32_t colour_format_id;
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
