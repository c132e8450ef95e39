/*
 * Checks UTF-8 validation and repair against one shared table, then runs quoted text through a
 * real shell to see that it comes back byte for byte.
 */
#include "platform/text_forms.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace vorn::platform;

TEST(TextForms, Utf8CheckAndRepairAgree)
{
    // The input, whether it is well formed, and its repaired form.
    struct Case {
        std::string input;
        bool valid;
        std::string repaired;
    };
    // Repair emits one U+FFFD per longest prefix that could still start a valid sequence. E6 B2 is
    // such a prefix, so it yields one; E0 cannot be followed by 80, so E0 80 AF yields three.
    const Case cases[] = {
        {"plain ascii", true, "plain ascii"},
        {"", true, ""},
        {"\xe6\xb2\x83\xe6\x81\xa9", true, "\xe6\xb2\x83\xe6\x81\xa9"},
        {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},          // U+10FFFF
        {"\xc0\xaf", false, "\uFFFD\uFFFD"},                     // overlong
        {"\xe0\x80\xaf", false, "\uFFFD\uFFFD\uFFFD"},           // overlong, three bytes
        {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},           // surrogate
        {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xe6\xb2x", false, "\uFFFDx"},                         // a cut-off sequence is one replacement
        {"\xf0\x9f\x98", false, "\uFFFD"},
        {"\x80", false, "\uFFFD"},
        {"Wi-Fi\xff", false, "Wi-Fi\uFFFD"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isValidUtf8(c.input), c.valid) << c.input;
        EXPECT_EQ(repairUtf8(c.input), c.repaired) << c.input;
    }
}

TEST(TextForms, ShellQuoteGivesTheTextBackThroughAShell)
{
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
    // reopens: 'it' then \' then 's'.
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    for (const std::string text : {"", "two words", "it's", "'", "$HOME `id` $(id) \\ \" ; | &", "沃恩 \n line"}) {
        // printf prints the word as the shell handed it over.
        const std::string command = "printf %s " + shellQuote(text);
        FILE *pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[256];
        // Reads until end of file before pclose, appending by count because the buffer is not
        // null-terminated.
        while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0) << text;
        EXPECT_EQ(out, text);
    }
}
