// Starting and ending a builder, its documents, and the entry points that refuse resources.
#include "builder/kwvl/kwvl.h"
#include "display_list/errors.h"

#include <cstring>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kNoSystemMemory{ErrorClass::no_memory, 14500254, "KWVL: Cannot create KWVM system allocator."};
constexpr Error kNoInstance{ErrorClass::no_memory, 14500275, "KWVL: Cannot allocate VELK instance."};
constexpr Error kNoImageCache{ErrorClass::no_memory, 14500302, "KWVL: Cannot create KWIC instance."};
constexpr Error kNoColourErrorsAllocator{ErrorClass::system, 14500357,
                                         "KWVL: Cannot create GMM allocator for error_gcm GER_Inst."};
constexpr Error kNoColourErrors{ErrorClass::system, 14500381, "KWVL: Cannot create GER_Inst for GCM."};
constexpr Error kNoConfiguration{ErrorClass::no_memory, 14500408, "KWVL: Cannot create VELK System Config."};
constexpr Error kNoFontLayer{ErrorClass::no_memory, 14500481, "KWVL: Cannot create KWFL System Instance."};
constexpr Error kNoDummyDocument{ErrorClass::no_memory, 14500512, "KWVL: Cannot create dummy document context."};
constexpr Error kNoDocumentMemory{ErrorClass::no_memory, 14600157, "KWVL: Cannot create KWVM document allocator."};
constexpr Error kNoDocument{ErrorClass::no_memory, 14600170, "KWVL: Cannot allocate document context."};

constexpr Error kNoHostServices{ErrorClass::missing_argument, 14500230,
                                "KWVL: A block arena and host services with operating-system services are needed."};
constexpr Error kContextsOpen{ErrorClass::invalid, 14600250,
                              "KWVL: Document still has drawing contexts that are not finished or discarded."};
constexpr Error kNotLiveTable{ErrorClass::invalid, 14600140, "KWVL: System table is not that of a running builder."};

// The two refusals share their text, so only the number tells a refused start from a refused
// destroy.
constexpr Error kResourceStart{ErrorClass::invalid, 14704833, "KWVL: Cannot handle resources."};
constexpr Error kResourceDestroy{ErrorClass::invalid, 14900088, "KWVL: Cannot handle resources."};

constexpr char kColourErrorsPrefix[] = "GCM in KWVL: ";

// Declared ahead because shutdown, further up than the definition, ends the builder's own document
// with it.
void finish_document(VELK_Instance* instance, KWVL_DocumentContext* document, void* value);
constexpr uint32_t kColourErrorsLogLevel = 3;

// The builder behind a table, or null for a table that no running builder filled: shutdown clears the table, and
// a running builder knows the table it filled.
VELK_Instance* instance_of(const VYM_SystemTable* table) {
    // Each pair of the table carries the same instance as its context; the document_start pair is
    // the one read here.
    auto* instance = table ? static_cast<VELK_Instance*>(table->document_start.context) : nullptr;
    // The address must match as well as the magic: a host's copy of a filled table still names the
    // instance, but instance->table points at the first table, so the copy is refused.
    return instance && instance->magic == KWVL_INSTANCE_MAGIC && instance->table == table ? instance : nullptr;
}

// Makes the error instance for colour management on an allocator of its own. A failure after the
// allocator exists leaves it on the instance, where end_builder finds and deletes it, so there is
// nothing to undo here. Failures go to the host's errors, as the instance being made cannot carry
// them yet.
GER_Inst* new_colour_errors(VELK_Instance* instance) {
    const GMM_Config config{instance->arena, "GER for GCM in VELK", true};
    instance->colour_errors_allocator = GMM_new_on_gam(&config);
    if (!instance->colour_errors_allocator) return fail(instance->host_errors, kNoColourErrorsAllocator);
    auto* errors = static_cast<GER_Inst*>(GMM_calloc(instance->colour_errors_allocator, sizeof(GER_Inst)));
    if (!errors) return fail(instance->host_errors, kNoColourErrors);
    GER_init(errors, instance->log, kColourErrorsPrefix);
    // Set after GER_init, so that nothing it initialises can replace these two.
    errors->allocator = instance->colour_errors_allocator;
    errors->log_level = kColourErrorsLogLevel;
    return errors;
}

// Writes the table only. Until the caller also sets instance->table, instance_of still answers
// null for it, so none of these entries that look the builder up would work yet.
void fill_system_table(VYM_SystemTable* table, VELK_Instance* instance) {
    table->reserved = 0;
    table->version = VYM_SYSTEM_TABLE_VERSION;
    table->filled = 1;
    table->document_start = {KWVL_document_start, instance};
    table->document_finish = {KWVL_document_finish, instance};
    table->resource_destroy = {KWVL_resource_destroy, instance};
    table->face_start = {KWVL_face_start, instance};
    table->resource_start = {KWVL_resource_start, instance};
    table->memory_context_start = {KWVL_memory_context_start, instance};
    table->delayed_memory_context_start = {KWVL_delayed_memory_context_start, instance};
}

// Ends whatever of the builder was made, in the reverse of the order it is made in; the instance goes last with the
// system memory manager.
void end_builder(VELK_Instance* instance, GAM_Inst* arena, KWVM2_Instance* system_memory) {
    // Each part is tested before it is ended because builder_initialise comes here from several
    // points of failure, with later parts not made yet.
    if (instance) {
        const KWVL_ModuleHooks& m = instance->modules;
        // The GER_Inst was allocated from this allocator, so it goes with it and is not freed by
        // itself.
        if (instance->colour_errors_allocator) GMM_delete(instance->colour_errors_allocator);
        if (instance->font_layer && m.font_layer_delete) m.font_layer_delete(instance->font_layer, system_memory);
        if (instance->glyph_cache && m.glyph_cache_delete) m.glyph_cache_delete(instance->glyph_cache);
        if (instance->image_cache && m.image_cache_delete) m.image_cache_delete(instance->image_cache);
        // The configuration lies in system memory and must be given back before that manager is
        // deleted below.
        if (instance->configuration) KWVM2_free_working(system_memory, instance->configuration, KWVL_MEMORY_SYSTEM);
        if (instance->system_lock_made) GOS_sem_destroy(instance->os, &instance->system_lock);
    }
    (void)arena;
    KWVM2_delete(system_memory);
}

// Makes the parts in order: glyph cache, system memory, the instance within that memory, image
// cache, lock, colour errors, configuration, table, font layer and last the dummy document. A
// failure before the instance exists is undone by hand, and any later one through end_builder.
bool builder_initialise(VYM_SystemTable* table, GAM_Inst* arena, const VELK_HostServices* services, GER_Inst* errors,
                        const VELK_ReceptorInterface* receptor, const VELK_ColourInterfaces* colour,
                        const VELK_SystemConfig* configuration, VELK_ImageCreateFn create_image,
                        const KWVL_ModuleHooks& modules) {
    const GOS_Services* os = services ? services->os : nullptr;
    GIO_Log* log = services ? services->log : nullptr;
    void* glyph_cache = nullptr;
    GMM_Inst* glyph_allocator = nullptr;
    // A null hook means that the builder runs without this part, which is no error; a hook that is
    // there but returns null ends the start.
    if (modules.glyph_cache_new) {
        glyph_cache = modules.glyph_cache_new(arena, os, log, errors, &glyph_allocator);
        // No error is added here: the hook was handed the host's errors itself.
        if (!glyph_cache) return false;
    }
    KWVM2_Config config{};
    config.main_arena = arena;
    config.os = os;
    config.log = log;
    config.kind = KWVL_MEMORY_SYSTEM;
    config.name = "kwvm_sys";
    KWVM2_Instance* system_memory = KWVM2_new(&config);
    if (!system_memory) {
        // There is no instance yet for end_builder to read the hooks from, so the cache is deleted
        // directly.
        if (glyph_cache) modules.glyph_cache_delete(glyph_cache);
        return fail(errors, kNoSystemMemory);
    }
    auto* instance =
        static_cast<VELK_Instance*>(KWVM2_alloc_working(system_memory, sizeof(VELK_Instance), KWVL_MEMORY_SYSTEM));
    if (!instance) {
        if (glyph_cache) modules.glyph_cache_delete(glyph_cache);
        KWVM2_delete(system_memory);
        return fail(errors, kNoInstance);
    }
    *instance = VELK_Instance{};
    // Hooks, caches and operating-system services are stored before undo can first run, since
    // end_builder reaches all of them through the instance.
    instance->modules = modules;
    instance->glyph_cache = glyph_cache;
    instance->glyph_allocator = glyph_allocator;
    instance->system_memory = system_memory;
    instance->arena = arena;
    instance->os = os;
    instance->log = log;
    instance->host_errors = errors;
    // From here on each failing path runs undo first and then reports; the instance must not be
    // used after it.
    auto undo = [&] { end_builder(instance, arena, system_memory); };
    if (modules.image_cache_new) {
        instance->image_cache = modules.image_cache_new(arena, system_memory, os, log, errors);
        if (!instance->image_cache) return undo(), fail(errors, kNoImageCache);
    }
    // One of the three things that instance_of tests; the others, the table's pairs and
    // instance->table, follow further down.
    instance->magic = KWVL_INSTANCE_MAGIC;
    instance->services = services;
    instance->codecs = services ? services->codecs : nullptr;
    // Colour interfaces are optional: without them tickets, converters and host value stay null.
    instance->tickets = colour ? colour->tickets : nullptr;
    instance->converters = colour ? colour->converters : nullptr;
    instance->colour_host_value = colour ? colour->host_value : nullptr;
    instance->receptor = receptor;
    instance->create_image = create_image;
    // A lock that cannot be made is reported with the same error as a missing system memory
    // manager, so the number alone does not separate the two cases.
    if (GOS_sem_create(os, "KWVL_system_memory", &instance->system_lock) != GOS_OK)
        return undo(), fail(errors, kNoSystemMemory);
    // Remembered apart from the semaphore itself, so that end_builder destroys it only if it was
    // created.
    instance->system_lock_made = true;
    instance->colour_errors = new_colour_errors(instance);
    // Only undo is needed, as new_colour_errors has already reported which step failed.
    if (!instance->colour_errors) return undo(), false;
    instance->configuration = static_cast<VELK_SystemConfig*>(
        KWVM2_alloc_working(system_memory, sizeof(VELK_SystemConfig), KWVL_MEMORY_SYSTEM));
    if (!instance->configuration) return undo(), fail(errors, kNoConfiguration);
    // The builder keeps a bytewise copy, so later changes to the host's structure do not reach it;
    // whatever the structure points to is still shared. Without a host configuration the default
    // one is used.
    if (configuration) {
        std::memcpy(instance->configuration, configuration, sizeof(VELK_SystemConfig));
    } else {
        *instance->configuration = VELK_SystemConfig{};
    }
    // The table and the link back to it must both be set before the steps below: the font layer is
    // given the table, and KWVL_document_start looks the builder up through it.
    fill_system_table(table, instance);
    instance->table = table;
    if (modules.font_layer_new) {
        instance->font_layer = modules.font_layer_new(system_memory, table);
        if (!instance->font_layer) return undo(), fail(errors, kNoFontLayer);
    }
    // The builder's own document, with id -1 and no font interface. It goes through the ordinary
    // entry, so it needs the magic, the lock and the configuration in place, takes a number from
    // the same counter as host documents, and is announced to the receptor like them.
    if (!KWVL_document_start(errors, table, &instance->dummy_document, -1, nullptr, nullptr))
        return undo(), fail(errors, kNoDummyDocument);
    return true;
}

}  // namespace

// Gives other sources the same lookup with the same refusals: null for a null, cleared or copied
// table.
VELK_Instance* kwvl_instance_of(const VYM_SystemTable* table) {
    return instance_of(table);
}

// The builder's own entry with the modules given; the exported one passes the library's.
bool kwvl_builder_initialise_with(VYM_SystemTable* table, GAM_Inst* arena, const VELK_HostServices* services,
                                  GER_Inst* errors, const VELK_ReceptorInterface* receptor,
                                  const VELK_ColourInterfaces* colour, const VELK_SystemConfig* configuration,
                                  VELK_ImageCreateFn create_image, const KWVL_ModuleHooks& modules) {
    // Without a table the answer is a bare false; the missing arena or services below are also
    // reported.
    if (!table) return false;
    if (!arena || !services || !services->os) return fail(errors, kNoHostServices);
    return builder_initialise(table, arena, services, errors, receptor, colour, configuration, create_image, modules);
}

// The second argument is ignored; everything else is passed on together with the library's own
// modules.
VELK_API bool VELK_builder_initialise(VYM_SystemTable* table, void*, GAM_Inst* arena, const VELK_HostServices* services,
                                      GER_Inst* errors, const VELK_ReceptorInterface* receptor,
                                      const VELK_ColourInterfaces* colour, const VELK_SystemConfig* configuration,
                                      VELK_ImageCreateFn create_image) {
    return kwvl_builder_initialise_with(table, arena, services, errors, receptor, colour, configuration, create_image,
                                        kwvl_default_modules());
}

// Works once per start: the table is cleared at the end, so a second call finds no instance and
// returns false. The value is handed on to the receptor when the dummy document is finished.
VELK_API bool VELK_builder_shutdown(VYM_SystemTable* table, void*, void* value) {
    VELK_Instance* instance = instance_of(table);
    if (!instance) return false;
    // Memory contexts still open in the builder's own document go with the system memory.
    if (instance->dummy_document) finish_document(instance, instance->dummy_document, value);
    instance->dummy_document = nullptr;
    // From here instance_of refuses the table, so a module that looks the builder up while it is
    // being ended finds none.
    instance->magic = 0;
    end_builder(instance, instance->arena, instance->system_memory);
    // The table's pairs named the instance just freed: a later call through it finds no builder.
    *table = VYM_SystemTable{};
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Documents

bool KWVL_document_start(GER_Inst* errors, VYM_SystemTable* table, KWVL_DocumentContext** where, int32_t id,
                         const VYM_FontInterface* font, void*) {
    // Taken from the table rather than from an argument, so a document cannot be started after
    // shutdown or before the table is linked to its builder.
    VELK_Instance* instance = instance_of(table);
    if (!instance) return fail(errors, kNotLiveTable);
    if (!where) return false;
    KWVM2_Config config{};
    config.main_arena = instance->arena;
    config.os = instance->os;
    config.log = instance->log;
    config.kind = KWVL_MEMORY_DOCUMENT;
    config.name = "kwvm_doc";
    KWVM2_Instance* memory = KWVM2_new(&config);
    if (!memory) return fail(errors, kNoDocumentMemory);
    auto* document = static_cast<KWVL_DocumentContext*>(
        KWVM2_alloc_working(memory, sizeof(KWVL_DocumentContext), KWVL_MEMORY_DOCUMENT));
    if (!document) {
        // The document lives inside its own memory manager, so deleting the manager is the whole
        // undo, here as in finish_document.
        KWVM2_delete(memory);
        return fail(errors, kNoDocument);
    }
    *document = KWVL_DocumentContext{};
    document->instance = instance;
    document->id = id;
    // Documents may be started on different threads, and each must get a number of its own.
    GOS_sem_wait(instance->os, &instance->system_lock, 0);
    // With the counter at 5 the new document gets 6. This number, not the host's id, names the
    // document to the receptor and to the glyph cache.
    document->number = ++instance->document_counter;
    GOS_sem_signal(instance->os, &instance->system_lock);
    document->memory = memory;
    document->errors = errors;
    document->os = instance->os;
    // The document points at its own copy, so the host's interface structure need not outlive this
    // call.
    if (font) {
        document->font_copy = *font;
        document->font = &document->font_copy;
    }
    document->page_context_ids = 0;
    document->offpage_context_ids = 1;
    document->page_list_ids = 0;
    document->offpage_list_ids = 1;
    // Head and tail are sentinels within the document: a list without contexts is head.next ==
    // &tail, which is what KWVL_document_finish tests. As they hold addresses inside the document,
    // it must not be moved or copied by value.
    document->tail.previous = &document->head;
    document->head.next = &document->tail;
    document->fallback_allowed = 1;
    *where = document;

    // Both start empty, so a builder without a receptor, or a receptor that writes nothing, leaves
    // digital registration off.
    uint8_t digireg = 0;
    KWVL_DigiregTable table_buffer{};
    const VELK_ReceptorInterface* receptor = instance->receptor;
    // The result is dropped on purpose of the flow: a receptor that returns failure does not stop
    // the document from starting.
    if (receptor && receptor->document_start)
        (void)receptor->document_start(receptor, document->number, &digireg, &table_buffer);
    // Two conditions are needed: the receptor asks for it, and the configuration has no group
    // structure.
    if (digireg && !instance->configuration->group_structure) {
        // Without room for the table the document simply goes without digital registration.
        auto* kept = static_cast<KWVL_DigiregTable*>(
            KWVM2_alloc_working(memory, sizeof(KWVL_DigiregTable), KWVL_MEMORY_DOCUMENT));
        if (kept) {
            *kept = table_buffer;
            // The flag is set only together with the table, so in a document just started
            // digireg_on implies a table that is not null.
            document->digireg_table = kept;
            document->digireg_on = 1;
        }
    }
    return true;
}

namespace {

// Ends a document without looking for open contexts; that test belongs to KWVL_document_finish,
// and shutdown goes without it. The receptor and the glyph cache are told by number first, while
// the document can still be read.
void finish_document(VELK_Instance* instance, KWVL_DocumentContext* document, void* value) {
    const VELK_ReceptorInterface* receptor = instance->receptor;
    if (receptor && receptor->document_finish) (void)receptor->document_finish(receptor, document->number, value);
    if (document->digireg_table) KWVM2_free_working(document->memory, document->digireg_table, KWVL_MEMORY_DOCUMENT);
    if (instance->glyph_cache && instance->modules.glyph_cache_document_done)
        instance->modules.glyph_cache_document_done(instance->glyph_cache, instance->host_errors, document->number);
    // The document itself lies in this memory, so the pointer is dead after this call.
    KWVM2_delete(document->memory);
}

}  // namespace

// The document's memory holds what its open contexts still need, and their lists, blocks and tickets would never
// come back: a document is finished only once the host has finished or discarded every context of it.
bool KWVL_document_finish(VYM_SystemTable* table, KWVL_DocumentContext* document, void* value) {
    // No error instance is passed in, so a dead table or a null document yields only false; open
    // contexts are reported through the document's own errors, and the document stays usable.
    VELK_Instance* instance = instance_of(table);
    if (!instance || !document) return false;
    if (document->head.next != &document->tail) return fail(document->errors, kContextsOpen);
    finish_document(instance, document, value);
    return true;
}

// Acts on the whole document, not on a single context; a new document starts with fallback
// allowed.
void KWVL_block_fallback(KWVL_DocumentContext* document) {
    document->fallback_allowed = 0;
}
void KWVL_allow_fallback(KWVL_DocumentContext* document) {
    document->fallback_allowed = 1;
}

// Refuses whatever it is given and leaves the output pointer untouched. It still has its place in
// the table, so a host that calls the entry gets an error instead of meeting a null function.
bool KWVL_resource_start(GER_Inst* errors, VYM_SystemTable*, VYM_Resource**) {
    return fail(errors, kResourceStart);
}
bool KWVL_resource_destroy(GER_Inst* errors, VYM_SystemTable*, VYM_Resource*) {
    return fail(errors, kResourceDestroy);
}

// ---------------------------------------------------------------------------------------------------------------
// The system memory manager under the builder's lock

void* kwvl_system_alloc(VELK_Instance* instance, uint64_t size, uint32_t kind) {
    // Null means either that the lock could not be taken or that memory ran out; neither is
    // reported here, so the caller must do so.
    if (GOS_sem_wait(instance->os, &instance->system_lock, 0) != GOS_OK) return nullptr;
    void* memory = KWVM2_alloc_working(instance->system_memory, size, kind);
    GOS_sem_signal(instance->os, &instance->system_lock);
    return memory;
}

// The lock orders only callers that come through this pair of functions; starting and ending the
// builder call the manager directly. A null pointer returns before the lock is touched.
void kwvl_system_free(VELK_Instance* instance, void* memory, uint32_t kind) {
    if (!memory) return;
    GOS_sem_wait(instance->os, &instance->system_lock, 0);
    KWVM2_free_working(instance->system_memory, memory, kind);
    GOS_sem_signal(instance->os, &instance->system_lock);
}
