// A growable array on an allocator, whose growth can fail.
#pragma once

#include <revorav/memory.h>

#include <algorithm>
#include <cassert>
#include <type_traits>
#include <utility>

namespace revorav {

// Growth moves the elements as raw bytes and no element destructor runs, so everything rests on T
// being trivially copyable. The vector owns its block and frees it through the allocator it was
// grown with, so the two always travel together.
template <class T>
class Vector {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= GMM_ALIGNMENT);

public:
    explicit Vector(GMM_Inst* allocator = nullptr) : allocator_(allocator) {}
    // The default member values make this vector empty before the swap, so `other` is left empty
    // with a null allocator.
    Vector(Vector&& other) noexcept { swap(other); }
    Vector& operator=(Vector&& other) noexcept {
        swap(other);
        return *this;
    }
    ~Vector() {
        if (data_) GMM_free(allocator_, data_);
    }

    // With 8 elements in a capacity of 8, the next push asks for 9 and gets max(9, 16, 8) = 16.
    // The upper limit keeps the doubled byte count within size_t. The members change only once the
    // new block exists.
    [[nodiscard]] bool reserve(size_t capacity) {
        if (capacity <= capacity_) return true;
        if (capacity > SIZE_MAX / 2 / sizeof(T)) return false;
        capacity = std::max({capacity, 2 * capacity_, kLeastCapacity});
        void* grown = GMM_realloc(allocator_, data_, capacity * sizeof(T));
        if (!grown) return false;
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
        return true;
    }

    // `value` is a copy, so pushing an element of this same vector survives the block moving.
    [[nodiscard]] bool push_back(T value) {
        if (size_ == capacity_ && !reserve(size_ + 1)) return false;
        data_[size_++] = value;
        return true;
    }

    // Appends, then rotates the last element into place: x inserted at 1 in a b c goes through a b
    // c x to a x b c. `index` may equal the old size.
    [[nodiscard]] bool insert(size_t index, T value) {
        if (!push_back(value)) return false;
        std::rotate(begin() + index, end() - 1, end());
        return true;
    }

    // New elements are value-initialised.
    [[nodiscard]] bool resize(size_t size) {
        if (!reserve(size)) return false;
        if (size > size_) std::fill(end(), begin() + size, T{});
        size_ = size;
        return true;
    }

    void erase(size_t index) {
        std::copy(begin() + index + 1, end(), begin() + index);
        --size_;
    }
    void truncate(size_t size) { size_ = std::min(size_, size); }
    // Needs a non-empty vector, since size_ is unsigned and would wrap.
    void pop_back() { --size_; }
    void clear() { size_ = 0; }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() const { return data_; }
    T* begin() const { return data_; }
    T* end() const { return data_ + size_; }
    T& front() const { return (*this)[0]; }
    T& back() const { return (*this)[size_ - 1]; }
    T& operator[](size_t index) const {
        assert(index < size_);
        return data_[index];
    }

private:
    static constexpr size_t kLeastCapacity = 8;

    void swap(Vector& other) {
        std::swap(allocator_, other.allocator_);
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    GMM_Inst* allocator_ = nullptr;
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace revorav
