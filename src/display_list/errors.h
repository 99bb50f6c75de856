// The one way the library reports a failure. An error is a named constant beside the code that raises it:
//
//     constexpr Error kFaceTooLarge{ErrorClass::unsupported, 14704745,
//                                   "KWVL: Face is too large for VELK coordinate system"};
//     if (too_large) return fail(errors, kFaceTooLarge);
//
// A builder code is its source file's number times 100,000 plus the line, and its message is followed by the source
// file's path, the revision and the line; the number names the path unless the error gives its own source. A
// renderer code is a small number and its message a plain sentence. A message may be a printf format, whose arguments
// follow the error in fail().
#pragma once

#include <revorav/error.h>

#include <cstdarg>
#include <cstdint>

namespace velk {

enum class ErrorClass : int32_t {
    renderer = 0,     // the renderer's memory or data
    no_memory = 1,    // cannot allocate or create; while building, this starts the fallback
    unsupported = 2,  // or over a limit
    missing_argument = 3,
    system = 4,  // the operating system or a sub-module
    component = 6,
    invalid = 7,  // data or state
};

struct Error {
    ErrorClass error_class;
    uint32_t code;
    const char* message;
    int32_t level = GER_LEVEL_ERROR;  // GER_LEVEL_FATAL where the error must outrank an earlier one
    const char* source = nullptr;     // where the code does not name the source file
};

inline constexpr char kRevision[] = "2.7";

// Sources that their codes do not name: a private header reports under the number of the file that includes it,
// some files share a number, and some pass the line alone as their code.
inline constexpr char kSourcePrivate[] = "builder/builder/kwvl/kwvl-priv";
inline constexpr char kSourceGroups[] = "builder/builder/kwvl/kwvl-vym-group";
inline constexpr char kSourceIdioms[] = "builder/builder/kwvl/kwvl-idiom";
inline constexpr char kSourceFontLayer[] = "builder/builder/kwfl/kwfl";
inline constexpr char kSourceImageTools[] = "builder/common/velk-utilities/vu-gop-tools";

inline constexpr uint32_t kFileNumberScale = 100'000;

struct SourceFile {
    uint32_t number;
    const char* path;
};

inline constexpr SourceFile kSourceFiles[] = {
    {103, "builder/builder/kwcl/kwcl"},
    {106, "builder/builder/kwet/kwet-draw-hw"},
    {107, "builder/builder/kwet/kwet-draw-sw"},
    {108, "builder/builder/kwet/kwet-draw"},
    {109, "builder/builder/kwet/kwet-edge-record"},
    {110, "builder/builder/kwet/kwet-edge-type-palette"},
    {111, "builder/builder/kwet/kwet-glyph-hw"},
    {112, "builder/builder/kwet/kwet-glyph-sw"},
    {113, "builder/builder/kwet/kwet-glyph"},
    {116, "builder/builder/kwet/kwet-segment"},
    {117, "builder/builder/kwet/kwet-skip-list"},
    {120, "builder/builder/kwet/kwet-stroke"},
    {122, "builder/builder/kwet/kwet"},
    {123, "builder/builder/kwfa/kwfa-flatfill"},
    {124, "builder/builder/kwfa/kwfa-imagefill"},
    {126, "builder/builder/kwfa/kwfa-rampfill"},
    {127, "builder/builder/kwfa/kwfa"},
    {128, "builder/builder/kwim/kwim-add"},
    {130, "builder/builder/kwim/kwim-cmpress"},
    {132, "builder/builder/kwim/kwim-frgment"},
    {133, "builder/builder/kwim/kwim-instnce"},
    {134, "builder/builder/kwim/kwim-link"},
    {135, "builder/builder/kwim/kwim-utils"},
    {136, "builder/builder/kwlg/kwlg-addlevel"},
    {137, "builder/builder/kwlg/kwlg-clip"},
    {139, "builder/builder/kwlg/kwlg-level"},
    {140, "builder/builder/kwlg/kwlg-region"},
    {141, "builder/builder/kwlg/kwlg"},
    {143, "builder/builder/kwvl/kwvl-fill"},
    {145, "builder/builder/kwvl/kwvl-velk"},
    {146, "builder/builder/kwvl/kwvl-vym-doc-control"},
    {147, "builder/builder/kwvl/kwvl-vym-drawing-control"},
    {148, "builder/builder/kwvl/kwvl-vym-painting"},  // which the idioms and the font layer share
    {149, "builder/builder/kwvl/kwvl-vym-resource"},
    {200, "builder/builder/kwfa/kwfa-radialblendfill"},
    {201, "builder/builder/kwfa/kwfa-multistopblendfill"},
    {203, "builder/builder/kwet/kwet-shape"},
    {209, "builder/builder/kwfa/kwfa-utils"},
    {220, "builder/builder/kwgc/kwgc"},
    {221, "builder/builder/kwgc/kwgc-util"},
    {556, "builder/builder/kwvl/kwvl-hr"},
    {565, "builder/builder/kwic/kwic"},
    {689, "builder/builder/kwet/kwet-track"},
    {692, "builder/builder/kwvl/kwvl-vym-paint-stroke"},
    {749, "receptor/rp/rp"},
};

// The source path that follows the message, or null for a plain sentence.
constexpr const char* source_of(const Error& error) {
    if (error.source) return error.source;
    if (error.code < kFileNumberScale) return nullptr;
    for (const SourceFile& file : kSourceFiles) {
        if (file.number == error.code / kFileNumberScale) return file.path;
    }
    return nullptr;
}

constexpr uint32_t line_of(const Error& error) {
    return error.code >= kFileNumberScale ? error.code % kFileNumberScale : error.code;
}

// What fail() returns: false, 0 or null, whatever the caller returns.
struct Failure {
    constexpr operator bool() const { return false; }
    template <class T>
    constexpr operator T*() const {
        return nullptr;
    }
};

// Records `error` in `errors` (which may be null), its message formatted with `arguments`.
void report_v(GER_Inst* errors, const Error& error, va_list arguments);

namespace detail {
void report_formatted(GER_Inst* errors, const Error* error, ...);
}

// Records `error`, its message formatted with the arguments that follow.
template <class... Args>
void report(GER_Inst* errors, const Error& error, Args... arguments) {
    detail::report_formatted(errors, &error, arguments...);
}

// report(), then a value that reads as failure.
template <class... Args>
[[nodiscard]] Failure fail(GER_Inst* errors, const Error& error, Args... arguments) {
    detail::report_formatted(errors, &error, arguments...);
    return {};
}

}  // namespace velk
