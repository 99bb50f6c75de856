// A host disk for the spool targets, held in memory in pages, since the image layers stand 100 MB into the area. Its
// bytes can be damaged between a write and the read that brings them back, as a disk on the host's side can be.
#pragma once

#include <vym_velk/spool.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace fuzz {

class MemoryDisk {
public:
    static constexpr int64_t kPage = 4096;

    MemoryDisk(uint32_t read_block, uint32_t write_block) : read_block_(read_block), write_block_(write_block) {}
    const SODA_CallbackTable* table() const { return &kTable; }

    // Pages that have been written, in order, and one of their bytes by number.
    size_t written_pages() const { return pages_.size(); }
    uint8_t& byte(size_t index) {
        auto page = std::next(pages_.begin(), static_cast<std::ptrdiff_t>(index / kPage % pages_.size()));
        return page->second[index % kPage];
    }
    std::vector<uint8_t> read_at(int64_t position, size_t bytes) {
        std::vector<uint8_t> out(bytes);
        position_ = position;
        (void)transfer(out.data(), nullptr, bytes);
        return out;
    }
    void clear() { pages_.clear(), position_ = 0; }

private:
    static MemoryDisk& self(void* access) { return *static_cast<MemoryDisk*>(access); }

    // Reads into `to` or writes from `from`; unwritten bytes read as 0.
    uint64_t transfer(uint8_t* to, const uint8_t* from, uint64_t bytes) {
        for (uint64_t done = 0; done < bytes;) {
            const int64_t page = position_ / kPage, at = position_ % kPage;
            const uint64_t here = std::min<uint64_t>(bytes - done, static_cast<uint64_t>(kPage - at));
            if (from) {
                auto& bytes_of = pages_[page];
                bytes_of.resize(kPage);
                std::memcpy(bytes_of.data() + at, from + done, here);
            } else {
                const auto found = pages_.find(page);
                if (found == pages_.end())
                    std::memset(to + done, 0, here);
                else
                    std::memcpy(to + done, found->second.data() + at, here);
            }
            done += here;
            position_ += static_cast<int64_t>(here);
        }
        return bytes;
    }

    static const SODA_CallbackTable kTable;

    uint32_t read_block_, write_block_;
    std::map<int64_t, std::vector<uint8_t>> pages_;
    int64_t position_ = 0;
};

inline const SODA_CallbackTable MemoryDisk::kTable{
    .get_information =
        [](void* context, uint32_t* read_block, uint32_t* write_block, SODA_ReadFn* read, SODA_WriteFn* write,
           SODA_SeekFn* seek) {
            *read_block = self(context).read_block_;
            *write_block = self(context).write_block_;
            *read = [](void* access, void* to, uint64_t bytes, uint64_t* done) {
                *done = self(access).transfer(static_cast<uint8_t*>(to), nullptr, bytes);
                return 0;
            };
            *write = [](void* access, const void* from, uint64_t bytes, uint64_t* done) {
                *done = self(access).transfer(nullptr, static_cast<const uint8_t*>(from), bytes);
                return 0;
            };
            *seek = [](void* access, int64_t position, int32_t, int64_t* reached) {
                if (position < 0) return 22;
                *reached = self(access).position_ = position;
                return 0;
            };
            return true;
        },
    .get_access =
        [](void* context, void*, void*, void** access, void** value) {
            *access = context;
            *value = nullptr;
            return true;
        },
    .release_access = [](void*, void*) {},
};

// A log that keeps nothing.
inline GIO_Log quiet_log() {
    return GIO_Log{[](void*, int, int, const char*) {}, nullptr, 0};
}

}  // namespace fuzz
