// Equal records cut from larger blocks and recycled through a free list.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace revorav {

// The pool does not own its blocks: whoever feeds it gives them back, or lets them die with their allocator.
template <class T>
class Pool {
    static_assert(std::is_trivially_destructible_v<T> && sizeof(T) >= sizeof(void*));

public:
    // A value-initialised record, or null when the pool must be fed first.
    T* take() {
        if (free_) {
            Spare* spare = free_;
            free_ = spare->next;
            return new (spare) T();
        }
        if (fresh_count_ == 0) return nullptr;
        --fresh_count_;
        return new (fresh_++) T();
    }

    // As take(), but feeds the pool from allocate(bytes) when it is empty.
    template <class Allocate>
    T* take(size_t records_per_block, Allocate&& allocate) {
        if (T* record = take()) return record;
        void* block = allocate(records_per_block * sizeof(T));
        if (!block) return nullptr;
        feed(block, records_per_block);
        return take();
    }

    void give(T* record) { free_ = new (record) Spare{free_}; }

    void feed(void* block, size_t records) {
        while (fresh_count_ > 0) give(fresh_ + --fresh_count_);
        fresh_ = static_cast<T*>(block);
        fresh_count_ = records;
    }

    bool empty() const { return !free_ && fresh_count_ == 0; }

private:
    struct Spare {
        Spare* next;
    };

    Spare* free_ = nullptr;
    T* fresh_ = nullptr;
    size_t fresh_count_ = 0;
};

}  // namespace revorav
