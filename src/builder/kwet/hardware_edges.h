// The nodes that hold a hardware list's edges until its job is written: one LEAR node per start row on the
// list's start lists, and under it the edges that start on that row, in x order, each with its edge record. The edge
// module makes them; the command-list module turns each LEAR node into the instruction that loads its records.
//
// Both live in the builder's working memory (kind 10) and are gone once the list's memory manager is; the job is
// written before that, and the start lists are emptied once it is.
#pragma once

#include <revorav/utility.h>

#include <cstdint>

// An edge of a hardware list, keyed by its stored start x in 1/16 pixel.
struct KWET_HardwareEdge {
    int32_t key;
    uint8_t height;
    KWET_HardwareEdge* next;
    uint32_t* record;         // the edge record's first word
    const uint8_t* segments;  // the edge's segment data
    uint16_t segment_length;
    uint16_t record_words;
    uint8_t reversed;  // the segment data run backward
};

// The edges that start on one row, keyed by the row.
struct KWET_LearNode {
    int32_t key;
    uint8_t height;
    KWET_LearNode* next;
    GUT_SkipList edges;     // of KWET_HardwareEdge
    uint32_t record_words;  // of every record committed to the node
};
