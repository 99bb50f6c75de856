/*
 * Backs the spooler with a temporary file, collects its log lines and builds an acquired spooler
 * on both. The spooler reaches the disk through the callback table, whose context and access
 * handle are the same TemporaryDisk pointer, so one cast serves every callback that needs the
 * disk. Reads and writes start at the file's current position, so the helpers that move it to
 * inspect or alter the bytes put it back.
 */
#include "spool_fixture.h"

#include <unistd.h>

#include <algorithm>

namespace test {

const SODA_CallbackTable TemporaryDisk::kTable{
    .get_information =
        [](void* context, uint32_t* read_block, uint32_t* write_block, SODA_ReadFn* read, SODA_WriteFn* write,
           SODA_SeekFn* seek) {
            TemporaryDisk& disk = self(context);
            *read_block = disk.read_block_;
            *write_block = disk.write_block_;
            *read = [](void* access, void* to, uint64_t n, uint64_t* got) { return self(access).read(to, n, got); };
            *write = [](void* access, const void* from, uint64_t n, uint64_t* put) {
                return self(access).write(from, n, put);
            };
            *seek = [](void* access, int64_t position, int32_t, int64_t* reached) {
                // The unnamed origin argument is ignored: a position always counts from the start
                // of the file.
                return self(access).seek(position, reached);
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

int TemporaryDisk::read(void* destination, uint64_t bytes, uint64_t* read) {
    ++reads_;
    const int64_t at = std::ftell(file_);
    // With short_at_ at 1000, a 512-byte read from 768 is cut to 232 bytes and still returns 0. A
    // read that starts right at the mark gets 0 bytes.
    if (short_at_ >= at && short_at_ < at + static_cast<int64_t>(bytes)) {
        bytes = static_cast<uint64_t>(short_at_ - at);
        // Disarmed after one use, so a retry from the same place reads on normally.
        short_at_ = -1;
    }
    *read = std::fread(destination, 1, bytes, file_);
    return 0;
}

int TemporaryDisk::write(const void* source, uint64_t bytes, uint64_t* written) {
    ++writes_;
    const auto at = static_cast<uint64_t>(std::ftell(file_));
    // A write is refused whole, never in part: with a capacity of 100, 8 bytes at 96 fail, while 4
    // bytes just fit.
    if (at + bytes > capacity_) return ENOSPC;
    *written = std::fwrite(source, 1, bytes, file_);
    return 0;
}

int TemporaryDisk::seek(int64_t position, int64_t* reached) {
    ++seeks_;
    if (fail_seeks_ || position < 0) return EINVAL;
    if (std::fseek(file_, position, SEEK_SET) != 0) return errno;
    *reached = position;
    return 0;
}

std::vector<uint8_t> TemporaryDisk::contents() const {
    const long at = std::ftell(file_);
    std::fflush(file_);
    std::fseek(file_, 0, SEEK_END);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(file_)));
    std::fseek(file_, 0, SEEK_SET);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file_));
    std::fseek(file_, at, SEEK_SET);
    return bytes;
}

// Goes straight to the file, so neither the capacity nor the write count applies.
void TemporaryDisk::overwrite(int64_t position, const std::vector<uint8_t>& bytes) {
    const long at = std::ftell(file_);
    std::fseek(file_, position, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::fflush(file_);
    std::fseek(file_, at, SEEK_SET);
}

void TemporaryDisk::cut(int64_t length) {
    // ftruncate works beneath stdio's buffer; bytes still buffered could otherwise be written
    // after the cut and lengthen the file again.
    std::fflush(file_);
    ASSERT_EQ(ftruncate(fileno(file_), length), 0);
}

bool LogLines::has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line == text; });
}

void LogLines::keep(void* context, int level, int category, const char* line) {
    EXPECT_EQ(level, 1);
    EXPECT_EQ(category, -1);
    static_cast<LogLines*>(context)->lines.emplace_back(line);
}

SpoolerOnDisk::SpoolerOnDisk(uint32_t read_block, uint32_t write_block, uint32_t page_height_, uint32_t bucket_count_,
                             uint32_t strip_height_, uint32_t image_width_)
    : disk(read_block, write_block),
      page_height(page_height_),
      bucket_count(bucket_count_),
      strip_height(strip_height_),
      image_width(image_width_) {
    // config() reads the members set above, so they must be initialised before this call.
    const SOFA_Config made = config();
    spooler = SOFA_new(&made);
    EXPECT_NE(spooler, nullptr);
    EXPECT_TRUE(SOFA_acquire(spooler, nullptr, nullptr));
}

// The result points into this fixture and must not outlive it. The casts are needed because the
// method is const while the spooler takes mutable pointers.
SOFA_Config SpoolerOnDisk::config() const {
    SOFA_Config made{};
    made.codecs = GCD_default_services();
    made.allocator = const_cast<TestAllocator*>(&allocator);
    made.soda_context = const_cast<TemporaryDisk*>(&disk);
    made.soda = disk.table();
    made.log = const_cast<GIO_Log*>(&log.log);
    made.area_limit = SOFA_NO_AREA_LIMIT;
    made.page_height = page_height;
    made.bucket_count = bucket_count;
    made.strip_height = strip_height;
    made.image_width = image_width;
    made.block_allocator = const_cast<TestArena*>(&blocks);
    return made;
}

}  // namespace test
