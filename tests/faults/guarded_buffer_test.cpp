// The host buffers of the tests end at a guard page: the last byte is theirs, the next one stops the program.
#include "host/guarded_buffer.h"

#include <gtest/gtest.h>

namespace {

TEST(GuardedBuffer, TheByteAfterTheLastStopsTheProgram) {
    for (size_t size : {size_t{1}, size_t{100}, size_t{4096}, size_t{5000}}) {
        host::GuardedBuffer buffer(size);
        volatile uint8_t* bytes = buffer.data();
        bytes[0] = 1;
        bytes[size - 1] = 2;
        EXPECT_EQ(bytes[size - 1], 2);
        EXPECT_DEATH(bytes[size] = 3, "") << size;
    }
}

}  // namespace
