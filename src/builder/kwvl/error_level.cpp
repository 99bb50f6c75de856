// Clearing an error the builder recovers from, and raising one that leaves a drawing context unusable.
#include "builder/kwvl/kwvl.h"

#include <cstdio>
#include <cstring>

namespace {

// What a re-set error keeps of the old text: the part after the record's prefix, at most 199 characters.
struct SavedError {
    int32_t error_class = 0;
    uint32_t code = 0;
    char text[200] = {};
};

SavedError save(const GER_Inst* errors) {
    SavedError saved;
    if (errors->level == GER_LEVEL_NONE) return saved;
    saved.error_class = errors->error_class;
    saved.code = errors->code;
    const uint32_t prefix = errors->prefix_length < GER_TEXT_CAPACITY ? errors->prefix_length : 0;
    std::snprintf(saved.text, sizeof saved.text, "%s", errors->text + prefix);
    return saved;
}

void reset_with(GER_Inst* errors, int32_t level, const char* note) {
    const SavedError saved = save(errors);
    kwvl_clear_error(errors);
    GER_error_set(errors, level, saved.error_class, saved.code, "%s - %s", saved.text, note);
}

}  // namespace

void kwvl_clear_error(GER_Inst* errors) {
    GER_error_clear(errors);
}

void kwvl_set_primary_error_at_least(bool ok, int32_t level, GER_Inst* errors) {
    if (ok || !errors || errors->level >= level) return;
    reset_with(errors, level, "error level increased");
}

// A failed context start must not leave the caller's record at the level that marks a context as unusable.
void kwvl_lower_error_after_failed_start(GER_Inst* errors) {
    if (!errors || errors->level != GER_LEVEL_FATAL) return;
    reset_with(errors, GER_LEVEL_ERROR, "error level adjusted");
}
