// Owners and guards, so that an early return is always right.
#pragma once

#include <revorav/memory.h>

#include <memory>
#include <new>
#include <utility>

namespace revorav {

// Runs an action when the scope ends, unless dismissed.
template <class Action>
class [[nodiscard]] ScopeGuard {
public:
    explicit ScopeGuard(Action action) : action_(std::move(action)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() {
        if (armed_) action_();
    }

    void dismiss() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};

// A T in the allocator's memory, or null. Without arguments it is value-initialised.
template <class T, class... Args>
[[nodiscard]] T* create(GMM_Inst* allocator, Args&&... args) {
    static_assert(alignof(T) <= GMM_ALIGNMENT);
    void* memory = GMM_alloc(allocator, sizeof(T));
    return memory ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void destroy(GMM_Inst* allocator, T* object) {
    if (!object) return;
    object->~T();
    GMM_free(allocator, const_cast<std::remove_const_t<T>*>(object));
}

struct Destroyer {
    GMM_Inst* allocator = nullptr;

    template <class T>
    void operator()(T* object) const {
        destroy(allocator, object);
    }
};

// One object, or an array of trivial ones, in an allocator's memory.
template <class T>
using Owned = std::unique_ptr<T, Destroyer>;

template <class T, class... Args>
[[nodiscard]] Owned<T> make_owned(GMM_Inst* allocator, Args&&... args) {
    return Owned<T>(create<T>(allocator, std::forward<Args>(args)...), {allocator});
}

// The elements are not initialised.
template <class T>
[[nodiscard]] Owned<T> make_buffer(GMM_Inst* allocator, size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    void* memory = count <= SIZE_MAX / sizeof(T) ? GMM_alloc(allocator, count * sizeof(T)) : nullptr;
    return Owned<T>(static_cast<T*>(memory), {allocator});
}

}  // namespace revorav
