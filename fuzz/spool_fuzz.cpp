// A page of the hostile drawing saved to the host's disk in format 0, 1 or 2, damaged there and loaded back; what
// loads is rendered as a host may ask. The first byte gives the format and the mode, the second the number of
// edits, which follow as three bytes each (where on the written pages, and what to exclusive-or there); then come
// the bytes of the render and the drawing itself.
//
// A damaged slot must be refused whole. In the forging mode the spooler's checksums are made to agree with the
// damage, as a disk that keeps its own could, so that the checks of the load's walk are tried as well; what loads
// then is not rendered, since only the checksums stand between the disk and the renderer, and the list's memory is
// put back as it was.
#include <revorav/utility.h>

#include <cstring>
#include <vector>

#include "faults/hostile_drawing.h"
#include "fuzz_allocator.h"
#include "fuzz_render.h"
#include "memory_disk.h"
#include "spool/spooler.h"

namespace {

constexpr size_t kRenderBytes = 24;

struct SpoolRun {
    uint32_t format = 0;
    bool forging = false;
    const uint8_t* edits = nullptr;
    size_t edit_count = 0;
    const uint8_t* render = nullptr;
    faults::Builder* builder = nullptr;
    faults::HostileFace face;
};

// Format 2's iterator: the blocks of the list's own block list, a run of one each.
struct BlockIterator {
    const VELK_DisplayList* list = nullptr;
    uint64_t index = 0;

    uint64_t block(uint64_t i) const {
        const uint64_t per_chunk = list->block_list_chunk_size / 8;
        const uint64_t* chunk = list->block_list_first_chunk;
        for (; i >= per_chunk - 1 && chunk; i -= per_chunk - 1) {
            chunk = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(chunk[per_chunk - 1]));
        }
        return chunk ? chunk[i] : 0;
    }
};

void forge_checksums(SOFA_Instance& s, fuzz::MemoryDisk& disk) {
    for (uint32_t b = 0; b < s.bucket_count; ++b) {
        const int64_t size = velk::spool::bucket_size(s, 0, b);
        const std::vector<uint8_t> bytes = disk.read_at(velk::spool::bucket_position(s, 0, b), size_t(size));
        velk::spool::bucket_checksum(s, 0, b) =
            GUT_crc32_prog(velk::spool::kEmptyBucketChecksum, bytes.data(), bytes.size());
    }
}

VELK_DisplayList* spool_and_render(VELK_DisplayList* list, void* context) {
    SpoolRun& run = *static_cast<SpoolRun*>(context);
    fuzz::MemoryDisk disk(512, 4096);
    GIO_Log log = fuzz::quiet_log();
    fuzz::Allocator allocator;
    BlockIterator blocks{list};
    SOFA_Config config{};
    config.codecs = GCD_default_services();
    config.allocator = &allocator;
    config.soda_context = &disk;
    config.soda = disk.table();
    config.log = &log;
    config.area_limit = SOFA_NO_AREA_LIMIT;
    config.page_height = list->height;
    config.bucket_count = 64;
    config.block_allocator = &run.builder->list_arena;
    config.iterator_context = &blocks;
    config.iterator_start = [](void* c) { return static_cast<BlockIterator*>(c)->index = 0, true; };
    config.iterator = [](void* c, SOFA_BlockRun) {
        auto& it = *static_cast<BlockIterator*>(c);
        if (it.index >= it.list->block_list_count) return SOFA_BlockRun{nullptr, 0};
        const uint64_t block = it.block(it.index++);
        return SOFA_BlockRun{reinterpret_cast<void*>(static_cast<uintptr_t>(block)), 1};
    };
    SOFA_Instance* spooler = SOFA_new(&config);
    if (!spooler) return nullptr;
    if (SOFA_acquire(spooler, nullptr, nullptr) && SOFA_save_display_list(spooler, list, nullptr, run.format)) {
        for (size_t e = 0; e < run.edit_count && disk.written_pages() != 0; ++e) {
            const uint8_t* edit = run.edits + 3 * e;
            disk.byte(size_t{edit[0]} | size_t{edit[1]} << 8) ^= edit[2];
        }
        const velk::spool::SlotRecord& slot = spooler->slots[0];
        std::vector<uint8_t> memory;
        if (run.forging) {
            forge_checksums(*spooler, disk);
            if (slot.end > slot.lowest) {
                const auto* from = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(slot.lowest));
                memory.assign(from, from + (slot.end - slot.lowest));
            }
        }
        const bool loaded = SOFA_load_display_list(spooler, 0, 0, int32_t(list->height));
        if (run.forging) {
            if (!memory.empty())
                std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(slot.lowest)), memory.data(), memory.size());
        } else if (loaded) {
            fuzz::ChoiceBytes choice(run.render, kRenderBytes);
            const fuzz::RenderServices services{&run.builder->arena, run.builder->services.codecs,
                                                run.builder->services.os};
            fuzz::render_list(*SOFA_get_current_display_list(spooler), services, &allocator, run.face.width,
                              run.face.height, choice, false);
        }
    }
    SOFA_release(spooler);
    SOFA_delete(spooler);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    SpoolRun run;
    run.format = data[0] % 3;
    run.forging = data[0] & 0x10;
    run.edit_count = data[1] % 8;
    const size_t head = 2 + 3 * run.edit_count + kRenderBytes;
    if (size < head) return 0;
    run.edits = data + 2;
    run.render = data + 2 + 3 * run.edit_count;
    faults::HostilePass pass;
    pass.start = [](faults::Builder& builder, const faults::HostileFace& face, void* context) {
        auto& r = *static_cast<SpoolRun*>(context);
        r.builder = &builder;
        r.face = face;
    };
    pass.pass = spool_and_render;
    pass.extended = true;
    pass.context = &run;
    if (!faults::run_hostile_drawing(data + head, size - head, pass)) __builtin_trap();
    return 0;
}
