// The log (GIO) and error records (GER). Neither allocates.
#pragma once

#include <revorav/memory.h>
#include <stdarg.h>
#include <stdio.h>

typedef struct GIO_Log {
    void (*write)(void* context, int level, int category, const char* line);
    void* context;
    int max_level;  // 1 failures, 3 notes, 4 progress
} GIO_Log;

// A log that writes each line up to `max_level` to `file`, which the caller keeps open; a NULL file gives a silent
// log.
REVORAV_API GIO_Log GIO_log_to_file(FILE* file, int max_level);
// A null log is silent.
REVORAV_API void GIO_log(GIO_Log* log, int level, int category, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The C library's formatting, never past `size` and always ended; a NULL buffer writes nothing and gives the length
// that the text would take.
REVORAV_API int GIO_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
REVORAV_API int GIO_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments);

enum GER_Class {
    GER_CLASS_RENDERER = 0,  // the renderer's memory or data
    GER_CLASS_NO_MEMORY = 1,
    GER_CLASS_UNSUPPORTED = 2,  // or over a limit
    GER_CLASS_MISSING_ARGUMENT = 3,
    GER_CLASS_SYSTEM = 4,  // the operating system or a sub-module
    GER_CLASS_COMPONENT = 6,
    GER_CLASS_INVALID = 7,  // data or state
};

enum GER_Level { GER_LEVEL_NONE = 0, GER_LEVEL_ERROR = 1, GER_LEVEL_FATAL = 2 };
enum { GER_TEXT_CAPACITY = 256 };

// An error is pending while `level` is not 0; class 0 is a real class. One thread at a time.
typedef struct GER_Inst {
    GMM_Inst* allocator;  // the owner's, when the record was allocated
    GIO_Log* log;
    int32_t log_category;
    int32_t log_level;
    uint32_t text_capacity;
    uint32_t prefix_length;
    int32_t level;        // GER_Level
    int32_t error_class;  // GER_Class
    uint32_t code;
    char text[GER_TEXT_CAPACITY];
} GER_Inst;

// Nothing pending, log category -1, log level 3. `log` and `prefix` may be null.
REVORAV_API void GER_init(GER_Inst* errors, GIO_Log* log, const char* prefix);
// Replaces a pending error only at a higher level, so the first cause is the one that is kept. Accepts null.
REVORAV_API void GER_error_set(GER_Inst* errors, int level, int error_class, uint32_t code, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Logs "GER Error Cleared:level:class:code" and cuts the text back to its prefix.
REVORAV_API void GER_error_clear(GER_Inst* errors);
