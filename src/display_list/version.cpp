/*
 * Defines one version, 2.7, as text and as a number; change both together.
 */
#include <vym_velk/version.h>

const char vym_velkVersionString[] = "@(#)PROGRAM:vym_velk  PROJECT:fendle-2.7\n";
const double vym_velkVersionNumber = 2.7;
