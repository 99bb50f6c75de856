// A run filled at once holds the bytes of the same run put as pixel 0 and replicated, over the layouts a store meets.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "renderer/output/store/store.h"

namespace {

using velk::output::Layout;
using velk::output::Store;

struct Case {
    int colours;
    bool opacity;
    bool padded;  // a compositing node: groups of four samples
    bool planar;  // one buffer a sample, dealt through the temp line
    int offset;   // samples before the run in each buffer
    int32_t count;
};

// The buffers of a case, filled with the same noise for both routes.
template <class T>
struct Buffers {
    std::vector<std::vector<T>> memory;
    std::vector<SO_OutBufDesc> descs;
    std::vector<T> temp;
    SO_OutBufs out{};
    SO_RenderSlot slot{};

    Buffers(const Case& c, uint32_t noise) {
        const int components = c.colours + (c.opacity ? 1 : 0);
        const int buffers = c.planar ? components : 1;
        const int step = c.planar ? 1 : c.padded ? (components + 3) & ~3 : components;
        std::mt19937 random(noise);
        memory.resize(static_cast<size_t>(buffers));
        descs.resize(static_cast<size_t>(buffers));
        for (int b = 0; b < buffers; ++b) {
            auto& m = memory[static_cast<size_t>(b)];
            m.resize(static_cast<size_t>(c.offset + c.count + 4) * static_cast<size_t>(step));
            for (T& sample : m) sample = static_cast<T>(random());
            SO_OutBufDesc& d = descs[static_cast<size_t>(b)];
            d.data = reinterpret_cast<uint8_t*>(m.data() + static_cast<size_t>(c.offset) * static_cast<size_t>(step));
            d.size = static_cast<uint32_t>(m.size() * sizeof(T));
            d.channels = c.planar ? 1 : components;
        }
        temp.resize(static_cast<size_t>(c.count + 1) * static_cast<size_t>(components));
        out.pad_to_four = c.padded;
        out.buffer_count = buffers;
        out.buffers = descs.data();
        slot.temp_line = reinterpret_cast<uint8_t*>(temp.data());
        slot.temp_size = temp.size() * sizeof(T);
    }
};

// How a run of one pixel is written: put and replicated, filled with one value, or filled with the pixel.
enum class Route { put, value, pixel };

template <class T>
bool fill_or_put(const Case& c, const std::vector<T>& pixel, Buffers<T>& buffers, Route route) {
    const Layout layout{c.colours, c.opacity};
    Store<T> store(buffers.slot, buffers.out, layout, 0, c.count);
    if (!store.ok()) return false;
    if (route == Route::value && store.fill_with(pixel[0])) return true;
    if (route == Route::pixel && store.fill_with_pixel(pixel.data())) return true;
    store.run().put_samples(0, pixel.data());
    store.commit_constant();
    return false;
}

template <class T>
void hold_fill_to_plain(uint32_t seed) {
    std::mt19937 random(seed);
    int filled = 0, filled_pixels = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const bool planar = random() % 4 == 0;
        const Case c{
            1 + static_cast<int>(random() % 4), random() % 2 == 0,
            !planar && random() % 3 == 0,       planar,
            static_cast<int>(random() % 7),     1 + static_cast<int32_t>(random() % (trial % 5 == 0 ? 3000 : 40))};
        const T full = static_cast<T>(~T{0});
        const T values[] = {T{0}, full, static_cast<T>(random()), static_cast<T>(0x0101u * (random() % 256))};
        const T value = values[random() % 4];
        const uint32_t noise = static_cast<uint32_t>(random());
        std::vector<T> pixel(static_cast<size_t>(c.colours + (c.opacity ? 1 : 0)), value);
        Buffers<T> fast(c, noise), plain(c, noise);
        filled += fill_or_put(c, pixel, fast, Route::value) ? 1 : 0;
        fill_or_put(c, pixel, plain, Route::put);
        ASSERT_EQ(fast.memory, plain.memory)
            << "colours " << c.colours << " opacity " << c.opacity << " padded " << c.padded << " planar " << c.planar
            << " offset " << c.offset << " count " << c.count << " value " << +value;

        // The pixel of that value throughout fills alike; with one sample apart it is put.
        const bool apart = pixel.size() > 1 && trial % 3 == 0;
        if (apart) pixel[random() % pixel.size()] ^= T{1};
        Buffers<T> by_pixel(c, noise), plain_pixel(c, noise);
        const bool pixel_filled = fill_or_put(c, pixel, by_pixel, Route::pixel);
        EXPECT_FALSE(apart && pixel_filled) << "a pixel of unequal samples filled as one value";
        filled_pixels += pixel_filled ? 1 : 0;
        fill_or_put(c, pixel, plain_pixel, Route::put);
        ASSERT_EQ(by_pixel.memory, plain_pixel.memory)
            << "pixel of colours " << c.colours << " opacity " << c.opacity << " padded " << c.padded << " planar "
            << c.planar << " count " << c.count << " apart " << apart;
    }
    EXPECT_GT(filled, 300);
    EXPECT_GT(filled_pixels, 200);
}

// The same for a pixel of N samples of any values, filled from words or put and replicated.
template <class T, size_t N>
void hold_pixel_fill_to_plain(std::mt19937& random) {
    int filled = 0;
    for (int trial = 0; trial < 800; ++trial) {
        const bool opacity = random() % 2 == 0;
        const bool planar = random() % 4 == 0;
        const Case c{static_cast<int>(N) - (opacity ? 1 : 0),
                     opacity,
                     !planar && random() % 3 == 0,
                     planar,
                     static_cast<int>(random() % 7),
                     1 + static_cast<int32_t>(random() % (trial % 5 == 0 ? 3000 : 40))};
        std::array<T, N> pixel{};
        for (T& sample : pixel) sample = static_cast<T>(random() % 3 == 0 ? random() % 4 : random());
        const uint32_t noise = static_cast<uint32_t>(random());
        Buffers<T> fast(c, noise), plain(c, noise);
        for (Buffers<T>* buffers : {&fast, &plain}) {
            Store<T> store(buffers->slot, buffers->out, Layout{c.colours, c.opacity}, 0, c.count);
            ASSERT_TRUE(store.ok());
            if (buffers == &fast && store.fill_with(pixel)) {
                ++filled;
                continue;
            }
            store.run().put(0, pixel);
            store.commit_constant();
        }
        ASSERT_EQ(fast.memory, plain.memory)
            << "samples " << N << " opacity " << c.opacity << " padded " << c.padded << " planar " << c.planar
            << " offset " << c.offset << " count " << c.count;
    }
    EXPECT_GT(filled, 100) << N;
}

TEST(StoreFill, APixelFilledFromWordsHoldsWhatThePutPixelReplicatedHolds) {
    std::mt19937 random(1603);
    hold_pixel_fill_to_plain<uint8_t, 1>(random);
    hold_pixel_fill_to_plain<uint8_t, 2>(random);
    hold_pixel_fill_to_plain<uint8_t, 3>(random);
    hold_pixel_fill_to_plain<uint8_t, 4>(random);
    hold_pixel_fill_to_plain<uint16_t, 1>(random);
    hold_pixel_fill_to_plain<uint16_t, 2>(random);
    hold_pixel_fill_to_plain<uint16_t, 3>(random);
    hold_pixel_fill_to_plain<uint16_t, 4>(random);
}

// A run of one value, given as that value or as a pixel of it in every sample.
TEST(StoreFill, OneFillHoldsWhatThePutPixelReplicatedHolds) {
    hold_fill_to_plain<uint8_t>(1601);
    hold_fill_to_plain<uint16_t>(1602);
}

}  // namespace
