/*
 * Formats a message into a fixed stack buffer and hands the finished line to the log's write
 * callback, so logging needs no heap memory of its own.
 */
#include <revorav/error.h>

#include <cstdio>

namespace {

// A longer line is cut; a log line is a sentence, not a dump.
constexpr size_t kLineCapacity = 1024;

void write_to_file(void* context, int, int, const char* line) {
    std::fprintf(static_cast<FILE*>(context), "%s\n", line);
}

}  // namespace

// A null file yields a log without a callback, which GIO_log ignores. The file stays the caller's
// to close, after the last use of the log.
GIO_Log GIO_log_to_file(FILE* file, int max_level) {
    return GIO_Log{file ? write_to_file : nullptr, file, max_level};
}

void GIO_log(GIO_Log* log, int level, int category, const char* format, ...) {
    if (!log || !log->write || level > log->max_level) return;
    char line[kLineCapacity];
    va_list arguments;
    va_start(arguments, format);
    GIO_vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    log->write(log->context, level, category, line);
}

int GIO_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = GIO_vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

int GIO_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments) {
    // A null buffer turns the call into a measurement: nothing is written and the full length is
    // returned.
    return std::vsnprintf(buffer, buffer ? size : 0, format, arguments);
}
