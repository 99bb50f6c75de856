// Building and rendering a page takes nothing from the process heap. This program replaces malloc and the
// allocating forms of new with versions that count, then draws and renders pages through a host that itself
// allocates nothing once it stands.
#include "faults/quiet_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// Counted only on the thread that draws, and only while it draws.
thread_local bool watching = false;
thread_local int mallocs = 0;
thread_local int news = 0;

void* counted_malloc(size_t size) {
    if (watching) ++mallocs;
    return __libc_malloc(size);
}

void* counted_new(size_t size) {
    if (watching) ++news;
    void* memory = __libc_malloc(size ? size : 1);
    if (!memory) throw std::bad_alloc();
    return memory;
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    return counted_malloc(size);
}
void* calloc(size_t count, size_t size) {
    if (watching) ++mallocs;
    return __libc_calloc(count, size);
}
void* realloc(void* memory, size_t size) {
    if (watching) ++mallocs;
    return __libc_realloc(memory, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    if (watching) ++mallocs;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, size_t alignment, size_t size) {
    if (watching) ++mallocs;
    *memory = __libc_memalign(alignment, size);
    return *memory ? 0 : 12;  // ENOMEM
}
}

void* operator new(size_t size) {
    return counted_new(size);
}
void* operator new[](size_t size) {
    return counted_new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (watching) ++news;
    return __libc_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    if (watching) ++news;
    return __libc_malloc(size ? size : 1);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    std::free(memory);
}

namespace {

TEST(NoHeap, TheCountersSeeMallocAndNew) {
    // Through a pointer the compiler cannot see through, and the operator itself: a new-expression or a malloc
    // whose memory goes unused may be left out altogether.
    void* (*volatile allocate)(size_t) = std::malloc;
    watching = true;
    void* memory = allocate(10);
    void* block = ::operator new(16);
    watching = false;
    std::free(memory);
    ::operator delete(block);
    EXPECT_EQ(mallocs, 1);
    EXPECT_EQ(news, 1);
    mallocs = news = 0;
}

TEST(NoHeap, BuildingAndRenderingPagesCallNeitherMallocNorNew) {
    faults::Builder builder(64, 64);
    ASSERT_TRUE(builder.started()) << builder.errors.text;
    faults::Sheet sheet(builder, 160, 120);
    mallocs = news = 0;
    watching = true;
    bool ok = true;
    for (uint32_t page = 0; ok && page < 3; ++page) ok = sheet.page(page);
    watching = false;
    ASSERT_TRUE(ok) << sheet.error() << ": " << sheet.errors.text;
    EXPECT_EQ(mallocs, 0) << "calls of malloc, calloc, realloc or an aligned allocation";
    EXPECT_EQ(news, 0) << "calls of new";
    // The pages are real: the corner mark is there.
    const uint8_t* mark = &sheet.pixels()[((120 - 20) * 160 + (160 - 20)) * 3];
    EXPECT_EQ(mark[1], faults::Sheet::kMark[1]);
    EXPECT_TRUE(sheet.finish());
}

}  // namespace
