// The end of a loaded list's extensions.
#include "spool/spooler.h"

// A save holds the extension records once, so their callbacks run once, from the copy.
bool SOFA_release_display_list(SOFA_Instance* spooler) {
    if (!spooler) return false;
    if (!spooler->released) VELK_dl_delete_extended(spooler->loaded, VELK_DELETE_CALLBACKS);
    spooler->released = true;
    return true;
}
