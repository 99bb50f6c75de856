// A host disk for the spooler's tests: a SODA table on a temporary file that can run full, read short, refuse a
// seek or be cut, and a log that keeps every line.
#pragma once

#include <gtest/gtest.h>
#include <revorav/error.h>
#include <vym_velk/spool.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace test {

class TemporaryDisk {
public:
    TemporaryDisk(uint32_t read_block, uint32_t write_block)
        : read_block_(read_block), write_block_(write_block), file_(std::tmpfile()) {}
    TemporaryDisk(const TemporaryDisk&) = delete;
    TemporaryDisk& operator=(const TemporaryDisk&) = delete;
    ~TemporaryDisk() { std::fclose(file_); }

    const SODA_CallbackTable* table() const { return &kTable; }

    // The disk holds no byte at or past `bytes`: a write that reaches there fails as a full disk does.
    void set_capacity(uint64_t bytes) { capacity_ = bytes; }
    // The next read that covers `position` stops just before it, without an error.
    void read_short_at(int64_t position) { short_at_ = position; }
    void fail_seeks(bool fail) { fail_seeks_ = fail; }

    size_t reads() const { return reads_; }
    size_t writes() const { return writes_; }
    size_t seeks() const { return seeks_; }
    std::vector<uint8_t> contents() const;
    void overwrite(int64_t position, const std::vector<uint8_t>& bytes);
    void cut(int64_t length);

private:
    static TemporaryDisk& self(void* access) { return *static_cast<TemporaryDisk*>(access); }
    int read(void* destination, uint64_t bytes, uint64_t* read);
    int write(const void* source, uint64_t bytes, uint64_t* written);
    int seek(int64_t position, int64_t* reached);

    static const SODA_CallbackTable kTable;

    uint32_t read_block_;
    uint32_t write_block_;
    std::FILE* file_;
    uint64_t capacity_ = UINT64_MAX;
    int64_t short_at_ = -1;
    bool fail_seeks_ = false;
    size_t reads_ = 0;
    size_t writes_ = 0;
    size_t seeks_ = 0;
};

// Every line the spooler logs, with its level and category.
struct LogLines {
    GIO_Log log{&LogLines::keep, this, 4};
    std::vector<std::string> lines;

    bool has(const std::string& text) const;
    void clear() { lines.clear(); }

private:
    static void keep(void* context, int level, int category, const char* line);
};

// A spooler on a temporary disk, acquired.
struct SpoolerOnDisk {
    explicit SpoolerOnDisk(uint32_t read_block = 512, uint32_t write_block = 4096, uint32_t page_height = 1000,
                           uint32_t bucket_count = 8, uint32_t strip_height = 64, uint32_t image_width = 96);
    ~SpoolerOnDisk() {
        SOFA_release(spooler);
        SOFA_delete(spooler);
    }

    SOFA_Config config() const;

    TemporaryDisk disk;
    LogLines log;
    TestAllocator allocator;
    TestArena blocks{4096};
    uint32_t page_height;
    uint32_t bucket_count;
    uint32_t strip_height;
    uint32_t image_width;
    SOFA_Instance* spooler = nullptr;
};

}  // namespace test
