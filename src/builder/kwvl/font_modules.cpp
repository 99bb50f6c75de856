// The font layer as the drawing interface uses it: one system instance per builder, one context instance per
// drawing context, bound to each list the context opens. The glyph edges of the list walk strings through it.
#include "builder/kwfl/font_layer.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/module_wiring.h"

#include <new>

namespace {

// A context's font layer and the calls on its open list's memory, which the layer borrows from list start to
// list finish.
struct FontContext {
    KWFL_ContextInstance layer;
    velk::FillMemory memory;
};

FontContext& of(void* font_context) {
    return *static_cast<FontContext*>(font_context);
}

}  // namespace

void* kwvl_font_layer_new(KWVM2_Instance* memory, VYM_SystemTable* table) {
    return KWFL_new_sys_inst(velk::fill_memory_of(memory), table);
}

void kwvl_font_layer_delete(void* font_layer, KWVM2_Instance* memory) {
    KWFL_delete(static_cast<KWFL_SystemInstance*>(font_layer), velk::fill_memory_of(memory));
}

void* kwvl_font_context_new(void* font_layer, KWVL_DocumentContext* document) {
    void* block = kwvl_system_alloc(document->instance, sizeof(FontContext), KWVL_MEMORY_CONTEXT);
    if (!block) return nullptr;
    auto* context = new (block) FontContext{};
    KWFL_new_context_inst(&context->layer, static_cast<KWFL_SystemInstance*>(font_layer), document);
    (void)KWFL_font_interface(&context->layer);
    return context;
}

void kwvl_font_context_delete(void* font_context) {
    FontContext& context = of(font_context);
    kwfl_free_resampled(&context.layer);
    kwvl_system_free(context.layer.document->instance, &context, KWVL_MEMORY_CONTEXT);
}

bool kwvl_font_list_start(KWVL_InstPriv* list, void* font_context) {
    FontContext& context = of(font_context);
    context.memory = velk::fill_memory_of(list->memory);
    context.layer.fonts = list->font;
    (void)KWFL_font_interface(&context.layer);
    return KWFL_dl_start(&context.layer, list->tickets, list->ticket, &context.memory, list->errors);
}

void kwvl_font_list_finish(void* font_context, const GCM_TicketInterface* tickets) {
    FontContext& context = of(font_context);
    // An expanded FBE glyph lives in the memory of the list that ends.
    KWFL_context_release(&context.layer);
    KWFL_dl_finish(&context.layer, tickets);
}

const GFI_FontInterface* kwvl_font_layer_interface(void* font_context) {
    return font_context ? &of(font_context).layer.layer : nullptr;
}

bool kwvl_font_is_built_in(const void* font_layer, const GFI_Font* font) {
    return font_layer && font == &static_cast<const KWFL_SystemInstance*>(font_layer)->font;
}

KWFL_ContextInstance* kwvl_font_layer_context(void* font_context) {
    return font_context ? &of(font_context).layer : nullptr;
}
