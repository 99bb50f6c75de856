// An arena for tests: it checks every give-back, can fail a chosen request, and insists on getting everything back.
#pragma once

#include <revorav/memory.h>

#include <map>
#include <mutex>

namespace test {

class TestArena : public GAM_Inst {
public:
    explicit TestArena(size_t block_size = 16384);
    TestArena(const TestArena&) = delete;
    TestArena& operator=(const TestArena&) = delete;
    ~TestArena();

    // Counting from now and from 0, request `n` fails, and with `and_later` so does every one after it.
    void fail_request(size_t n, bool and_later = false);
    void stop_failing();
    void set_limit(size_t blocks) { limit_ = blocks; }

    bool has_failed() const { return has_failed_; }
    size_t requests() const { return requests_; }
    size_t blocks_out() const { return blocks_.size(); }
    size_t peak_blocks() const { return peak_; }
    size_t block_size() const { return block_size_; }

private:
    bool take(void** first, uint32_t count);
    void give(void* first, uint32_t count);

    std::mutex mutex_;
    size_t block_size_;
    std::map<char*, char*> blocks_;  // each block that is out, and its run
    std::map<char*, size_t> runs_;   // each run, and how many of its blocks are out
    size_t requests_ = 0;
    size_t first_failure_ = SIZE_MAX;
    size_t last_failure_ = SIZE_MAX;
    size_t limit_ = SIZE_MAX;
    size_t peak_ = 0;
    bool has_failed_ = false;
};

}  // namespace test
