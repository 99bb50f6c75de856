// What the image module's files share: the sources its errors name, the grey states, and the steps of storing a
// fragment (image_fragments.cpp), of telling grey images (grey_detection.cpp) and of sharing fragments through the
// cache (fragment_cache.cpp) that the handle's making in image_module.cpp calls.
#pragma once

#include "builder/kwim/image_module.h"

namespace velk::images::parts {

inline constexpr char kInstance[] = "builder/builder/kwim/kwim-instnce";
inline constexpr char kAdd[] = "builder/builder/kwim/kwim-add";
inline constexpr char kFragments[] = "builder/builder/kwim/kwim-frgment";
inline constexpr char kUtilities[] = "builder/builder/kwim/kwim-utils";

// The transcode buffer of a stream passed through in several fragments, which also bounds each fragment's data.
inline constexpr uint64_t kTranscodeBufferBytes = 0x100000;

inline constexpr uint32_t kGrey = 1, kNotGrey = 0, kUndecided = 2;

inline const velk::FillMemory& memory_of(const KWIM_Instance& instance) {
    return *instance.owner->memory;
}

// ---- Storing fragments (image_fragments.cpp) ------------------------------------------------------------------------

// A passed-through stream is cut along its 8 x 8 blocks: a size taken over from another image is rounded down to
// whole blocks, so that every fragment but the last of a row or column starts and ends on them.
KWIM_FragmentSize stream_fragment_size(KWIM_FragmentSize size);

void kwim_frgment_configure(KWIM_ImageStruct& image);

void release_fragment_data(KWIM_Instance* instance, KWIM_FragDesc& fragment);

// A compressed fragment's decompression buffer, in the list that will render it: shared by fragments whose page
// lines do not meet, and made when a fill first uses it when the image is divided.
bool kwim_cmpress_setup_decomp_buffer(KWIM_Instance* instance, const KWIM_ImageStruct& image, KWIM_FragDesc& fragment);

// Puts the fragment's stored block into the list's page table.
bool kwim_link_fragment_memory(KWIM_Instance* instance, KWIM_FragDesc& fragment, uint32_t index,
                               const velk::FillMemory* into = nullptr);

// How far a fragment got. A lost fragment fails its image for good, since no later list could make it again: a later
// list takes over only memory that this list has linked, and a passed-through stream's blocks are read once.
enum class Processed { ready, failed, lost };

Processed process_fragment(KWIM_Instance* instance, KWIM_ImageStruct& image, uint32_t index);

// Ends the host's reading once, if it began; false when the host says its reading failed.
bool finish_source(KWIM_ImageRead& read);

// ---- Grey images (grey_detection.cpp) -------------------------------------------------------------------------------

// Grey before any pixel is seen: one channel, a host that classes the colours as grey, or a grey colour space.
uint32_t kwim_util_image_is_gray(const KWIM_ImageParams& p, const GOP_ImageRecord& operand);

// Whether a fragment's pixels are grey, row by row over its own width: the padding of its rows is not written yet.
// The host's answer, when it gave one, decides; encoded bytes passed through have no pixels to test.
uint32_t kwim_util_frgment_gray_alpha_detect(const KWIM_Instance& instance, const KWIM_ImageStruct& image,
                                             const uint8_t* data, uint64_t palette_bytes, uint64_t line_bytes,
                                             const KWIM_FragmentPlace& place);

// ---- The fragment cache (fragment_cache.cpp) ------------------------------------------------------------------------

// Whether the fragments of an image may be shared through the cache. A fragment taken from the cache moves the read
// position past its rows but keeps the rows it shares with the next one unread, so that the next reads them itself:
// the strips must be full width and tall enough to hold both overlaps.
bool kwim_cache_image_disabled(const KWIM_Owner& owner, const KWIM_ImageStruct& image);

}  // namespace velk::images::parts
