/*
 * Exercises the error record and the log it reports to. GER_init stores a prefix in the record's
 * text, GER_error_set writes its message behind that prefix, and GER_error_clear logs the error
 * and cuts the text back to the prefix. CapturedLog collects log lines in memory so that the tests
 * can compare them.
 */
#include <gtest/gtest.h>
#include <revorav/error.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The log keeps a pointer to this object as its context, so a CapturedLog must stay where it was
// built: in a copy, the log would still write to the first one.
struct CapturedLog {
    std::vector<std::string> lines;
    GIO_Log log{write, this, 4};

    static void write(void* context, int, int, const char* line) {
        static_cast<CapturedLog*>(context)->lines.emplace_back(line);
    }
};

// Steps over the prefix by its stored length, leaving the message alone.
std::string message_of(const GER_Inst& errors) {
    return errors.text + errors.prefix_length;
}

TEST(ErrorRecord, StartsEmptyWithItsPrefix) {
    GER_Inst errors;
    GER_init(&errors, nullptr, "GCM in KWVL: ");
    EXPECT_EQ(errors.level, GER_LEVEL_NONE);
    EXPECT_EQ(errors.log_category, -1);
    EXPECT_EQ(errors.log_level, 3);
    EXPECT_EQ(errors.prefix_length, 13u);
    EXPECT_STREQ(errors.text, "GCM in KWVL: ");

    GER_init(&errors, nullptr, nullptr);
    EXPECT_STREQ(errors.text, "");
}

TEST(ErrorRecord, KeepsTheFirstCauseUnlessALaterOneIsGraver) {
    struct Set {
        int level, error_class;
        uint32_t code;
    };
    struct Case {
        std::vector<Set> sets;
        Set kept;
    };
    // Only a strictly higher level replaces what is held. In the third case level 2 is set first,
    // so neither the later level 1 nor the second level 2 gets in, and code 30 stays.
    const Case cases[] = {
        {{{1, 1, 10}, {1, 2, 20}}, {1, 1, 10}},
        {{{1, 1, 10}, {2, 4, 30}}, {2, 4, 30}},
        {{{2, 4, 30}, {1, 1, 10}, {2, 7, 40}}, {2, 4, 30}},
        // Class 0 is a real class: its error is pending like any other.
        {{{1, 0, 5}, {1, 1, 6}}, {1, 0, 5}},
    };
    for (const Case& c : cases) {
        GER_Inst errors;
        GER_init(&errors, nullptr, "P: ");
        for (const Set& set : c.sets) GER_error_set(&errors, set.level, set.error_class, set.code, "code %u", set.code);
        EXPECT_EQ(errors.level, c.kept.level);
        EXPECT_EQ(errors.error_class, c.kept.error_class);
        EXPECT_EQ(errors.code, c.kept.code);
        EXPECT_EQ(message_of(errors), "code " + std::to_string(c.kept.code));
        EXPECT_STREQ(errors.text, ("P: code " + std::to_string(c.kept.code)).c_str());
    }
}

TEST(ErrorRecord, CutsTheTextToItsCapacityAfterThePrefix) {
    GER_Inst errors;
    GER_init(&errors, nullptr, "KWVL: ");
    const std::string long_text(1000, 'x');
    GER_error_set(&errors, 1, 1, 1, "%s", long_text.c_str());
    // One byte goes to the terminator and six to the prefix; the rest is message.
    EXPECT_EQ(std::string(errors.text), "KWVL: " + std::string(GER_TEXT_CAPACITY - 1 - 6, 'x'));

    // A record set up by hand with a smaller capacity, and one that claims more room than it has.
    for (uint32_t capacity : {16u, 100000u}) {
        GER_Inst small{};
        small.text_capacity = capacity;
        small.prefix_length = 13;
        std::snprintf(small.text, sizeof small.text, "GCM in KWVL: ");
        GER_error_set(&small, 1, 6, 2, "%s", long_text.c_str());
        // A stated capacity of 16 leaves 15 characters, 13 of prefix and 2 of message. 100000 must
        // be held to the real size of the array, or the write would run past it.
        const size_t room = std::min<size_t>(capacity, GER_TEXT_CAPACITY) - 1;
        EXPECT_EQ(std::string(small.text), "GCM in KWVL: " + std::string(room - 13, 'x'));
    }
}

TEST(ErrorRecord, ANewTextMayQuoteTheOneItReplaces) {
    GER_Inst errors;
    GER_init(&errors, nullptr, "KWVL: ");
    GER_error_set(&errors, 1, 1, 7, "Insufficient render memory.");
    // The argument points into the very buffer being rewritten, so the new text has to be
    // formatted elsewhere before it is copied in.
    GER_error_set(&errors, 2, 1, 7, "%s - %s", errors.text + errors.prefix_length, "error level increased");
    EXPECT_STREQ(errors.text, "KWVL: Insufficient render memory. - error level increased");
}

TEST(ErrorRecord, ClearingLogsTheErrorAndKeepsThePrefix) {
    CapturedLog captured;
    GER_Inst errors;
    GER_init(&errors, &captured.log, "KWVL: ");
    GER_error_set(&errors, 1, 7, 14706027, "Drawing Context is in an unexpected state.");
    GER_error_clear(&errors);
    // The three numbers are level, class and code, taken before they are reset.
    ASSERT_EQ(captured.lines, std::vector<std::string>{"GER Error Cleared:1:7:14706027"});
    EXPECT_EQ(errors.level, GER_LEVEL_NONE);
    EXPECT_EQ(errors.error_class, 0);
    EXPECT_EQ(errors.code, 0u);
    EXPECT_STREQ(errors.text, "KWVL: ");

    // Cleared, any level may be set again.
    GER_error_set(&errors, 1, 2, 3, "again");
    EXPECT_STREQ(errors.text, "KWVL: again");

    GER_error_set(nullptr, 1, 1, 1, "ignored");
    GER_error_clear(nullptr);
}

TEST(Log, WritesLinesUpToItsLevel) {
    CapturedLog captured;
    captured.log.max_level = 3;
    GIO_log(&captured.log, 1, 0, "failure %d", 1);
    GIO_log(&captured.log, 3, 0, "note");
    GIO_log(&captured.log, 4, 0, "progress");
    EXPECT_EQ(captured.lines, (std::vector<std::string>{"failure 1", "note"}));
    GIO_log(nullptr, 1, 0, "silent");

    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    GIO_Log to_file = GIO_log_to_file(file, 3);
    GIO_log(&to_file, 1, -1, "KWIC: Cannot lock Semaphore.");
    GIO_log(&to_file, 4, -1, "dropped");
    std::rewind(file);
    char read[64] = {};
    // 28 characters plus the newline the file writer adds; the level 4 line is above the limit of
    // 3 and leaves no bytes.
    EXPECT_EQ(std::fread(read, 1, sizeof read - 1, file), 29u);
    EXPECT_STREQ(read, "KWIC: Cannot lock Semaphore.\n");
    std::fclose(file);
}

TEST(Log, FormatsIntoABoundedBuffer) {
    char buffer[8];
    // The result is the full length, 9 for "abcdef-42", even though only 7 characters and the
    // terminator fit. With no buffer the call just measures.
    EXPECT_EQ(GIO_snprintf(buffer, sizeof buffer, "%s-%d", "abcdef", 42), 9);
    EXPECT_STREQ(buffer, "abcdef-");
    EXPECT_EQ(GIO_snprintf(nullptr, 0, "%d", 12345), 5);
}

}  // namespace
