#include <revorav/error.h>

#include <algorithm>
#include <cstring>

namespace {

// A record set up by hand may claim more room than it has, or a prefix longer than its room.
uint32_t capacity_of(const GER_Inst& errors) {
    return std::clamp<uint32_t>(errors.text_capacity, 1, GER_TEXT_CAPACITY);
}

uint32_t prefix_of(const GER_Inst& errors) {
    return std::min(errors.prefix_length, capacity_of(errors) - 1);
}

void cut_to_prefix(GER_Inst& errors) {
    errors.text[prefix_of(errors)] = '\0';
}

}  // namespace

void GER_init(GER_Inst* errors, GIO_Log* log, const char* prefix) {
    *errors = GER_Inst{};
    errors->log = log;
    errors->log_category = -1;
    errors->log_level = 3;
    errors->text_capacity = GER_TEXT_CAPACITY;
    const size_t length = prefix ? std::min<size_t>(std::strlen(prefix), GER_TEXT_CAPACITY - 1) : 0;
    if (length) std::memcpy(errors->text, prefix, length);
    errors->prefix_length = static_cast<uint32_t>(length);
    cut_to_prefix(*errors);
}

void GER_error_set(GER_Inst* errors, int level, int error_class, uint32_t code, const char* format, ...) {
    if (!errors || (errors->level != GER_LEVEL_NONE && level <= errors->level)) return;
    // The arguments may point into the record's own text (a message that repeats the one it replaces), so the new
    // text is formatted aside before it overwrites the old.
    char message[GER_TEXT_CAPACITY];
    va_list arguments;
    va_start(arguments, format);
    GIO_vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);

    const uint32_t prefix = prefix_of(*errors);
    const size_t length = std::min<size_t>(std::strlen(message), capacity_of(*errors) - 1 - prefix);
    std::memcpy(errors->text + prefix, message, length);
    errors->text[prefix + length] = '\0';
    errors->level = level;
    errors->error_class = error_class;
    errors->code = code;
}

void GER_error_clear(GER_Inst* errors) {
    if (!errors) return;
    GIO_log(errors->log, errors->log_level, errors->log_category, "GER Error Cleared:%d:%d:%d", errors->level,
            errors->error_class, static_cast<int>(errors->code));
    errors->level = GER_LEVEL_NONE;
    errors->error_class = 0;
    errors->code = 0;
    cut_to_prefix(*errors);
}
