// A buffer whose last byte touches a page that may not be read or written, so that a write or a read one byte past
// its end stops the program there and then, in the ordinary build as under the sanitizers. The host lends the library
// such buffers when a page asks for them (PageOptions::guarded_buffers), and tests make their own. The memory comes
// straight from the system, not from the host's arenas, so that it counts against no budget; its bytes start as
// `fill`. The start is aligned only as far as the size is: a buffer of 16-bit samples wants an even size.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace host {

class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size, uint8_t fill = 0) : size_(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t usable = (size + page - 1) / page * page;
        mapped_bytes_ = usable + page;
        void* mapped = mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) std::abort();
        mapped_ = static_cast<uint8_t*>(mapped);
        if (mprotect(mapped_ + usable, page, PROT_NONE) != 0) std::abort();
        data_ = mapped_ + usable - size;
        for (size_t i = 0; i < size; ++i) data_[i] = fill;
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    ~GuardedBuffer() { munmap(mapped_, mapped_bytes_); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    uint8_t& operator[](size_t i) { return data_[i]; }
    uint8_t operator[](size_t i) const { return data_[i]; }
    uint8_t* begin() { return data_; }
    uint8_t* end() { return data_ + size_; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }

private:
    size_t size_;
    size_t mapped_bytes_ = 0;
    uint8_t* mapped_ = nullptr;
    uint8_t* data_ = nullptr;
};

}  // namespace host
