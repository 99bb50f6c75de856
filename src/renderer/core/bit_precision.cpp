/*
 * Tabulates SO_depth_class for each index from 0 to 19, so that a class is read by indexing
 * instead of being worked out again.
 */
#include <vym_velk/renderer.h>

const int32_t SO_bit_precision[SO_BIT_PRECISION_ENTRIES] = {
    SO_depth_class(0),  SO_depth_class(1),  SO_depth_class(2),  SO_depth_class(3),  SO_depth_class(4),
    SO_depth_class(5),  SO_depth_class(6),  SO_depth_class(7),  SO_depth_class(8),  SO_depth_class(9),
    SO_depth_class(10), SO_depth_class(11), SO_depth_class(12), SO_depth_class(13), SO_depth_class(14),
    SO_depth_class(15), SO_depth_class(16), SO_depth_class(17), SO_depth_class(18), SO_depth_class(19),
};
