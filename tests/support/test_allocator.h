// An allocator for tests: it can fail a chosen request, and a block never freed, or one freed that it does not hold,
// fails the test.
#pragma once

#include <gtest/gtest.h>

#include "support/counting_allocator.h"

#include <cstdint>

namespace test {

class FailingRequests {
public:
    // Counting from now and from 0.
    void fail_request(size_t n) {
        failing_ = requests_ + n;
        has_failed_ = false;
    }
    void stop_failing() { failing_ = SIZE_MAX; }
    bool has_failed() const { return has_failed_; }

protected:
    bool refuse(size_t) {
        if (requests_++ != failing_) return false;
        has_failed_ = true;
        return true;
    }
    static void leaked(size_t blocks) { ADD_FAILURE() << blocks << " allocations were never freed"; }
    static bool foreign() {
        ADD_FAILURE() << "freed what this allocator does not hold";
        return false;
    }

private:
    size_t requests_ = 0;
    size_t failing_ = SIZE_MAX;
    bool has_failed_ = false;
};

using TestAllocator = support::CountingAllocator<FailingRequests>;

}  // namespace test
