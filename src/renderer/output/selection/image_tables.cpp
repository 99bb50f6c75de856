// The top tables of the image writers: per destination format code, the table of writers by source slot that the
// image writer families provide for it. A code without one has no image writer, so such a level is composited, and a
// stack format without one cannot take an image.
#include "renderer/output/output.h"

const SOUT_OutputFn* const SOUT_output_from_bitmap[SO_FORMAT_CODE_COUNT] = {};
