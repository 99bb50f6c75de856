#include "display_list/errors.h"

namespace velk {

void report_v(GER_Inst* errors, const Error& error, va_list arguments) {
    if (!errors) return;
    // The record cuts its text to its capacity, so no message needs more room than that.
    char text[GER_TEXT_CAPACITY];
    GIO_vsnprintf(text, sizeof text, error.message, arguments);
    const int32_t error_class = static_cast<int32_t>(error.error_class);
    if (const char* source = source_of(error)) {
        GER_error_set(errors, error.level, error_class, error.code, "%s: %s %s L:%u", text, source, kRevision,
                      static_cast<unsigned>(line_of(error)));
    } else {
        GER_error_set(errors, error.level, error_class, error.code, "%s", text);
    }
}

namespace detail {

void report_formatted(GER_Inst* errors, const Error* error, ...) {
    va_list arguments;
    va_start(arguments, error);
    report_v(errors, *error, arguments);
    va_end(arguments);
}

}  // namespace detail

}  // namespace velk
