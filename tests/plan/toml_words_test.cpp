// A cabinet file that is not TOML is named in the technician's words: its file, line and
// column, what is wrong there with the text as written, and what to do; never the reader's own.

#include "plan/Cabinet.h"
#include "plan/TomlWords.h"

#include <gtest/gtest.h>

namespace {

// Each case is one short file whose TOML fault must come back as a whole message: the path given
// to parseCabinet, the line, the column, what is wrong with the text found there quoted, and what
// to write instead.
TEST(CabinetSyntax, EachCommonFaultIsWordedWithItsPlaceAndWhatToDo) {
    const struct {
        const char* content;
        const char* expected; // the whole message
    } cases[] = {
        {"name = tc\n",
         "/site/cabinet.toml:1: column 9: a value that begins like true or false but is "
         "neither, at 'tc'; write true or false, or a text in double quotes"},
        {"name = \"Line 4\n",
         "/site/cabinet.toml:1: column 15: a text holds a control character or is not closed on "
         "its line, at '4'; close its quote on the same line"},
        {"name \"x\"\n", "/site/cabinet.toml:1: column 6: a key without '=' after it, at "
                         "'\"x\"'; write each setting as key = value"},
        {"[buses.s]\nconnection = \"tcp:127.0.0.1:502\"\n[buses.s]\n",
         "/site/cabinet.toml:3: column 1: a table or key given earlier in the file is given "
         "again; keep one of them"},
        {"name = \"x\"\n[[modules]]\noutputs = [1, 2\n",
         "/site/cabinet.toml:3: column 17: the file ends inside a value or a [table] heading, at "
         "'2'; close the quote or bracket left open"},
        {"name = \"x\"\n[[modules]]\ninputs = { AD0 = [1, 2] AD1 = [3, 4] }\n",
         "/site/cabinet.toml:3: column 25: an inline table not closed, or its entries not "
         "separated by commas, at 'AD1'; write it as { AD0 = [3800, 4200], AD1 = [0, 10] }"},
        {"name = \"x\" \"y\"\n", "/site/cabinet.toml:1: column 12: something follows on the "
                                 "line where only a comment may, at '\"y\"'; start a comment "
                                 "with #"},
        {"name = @\n", "/site/cabinet.toml:1: column 8: a value that is no number, text, true "
                       "or false, or list, at '@'; put a text in double quotes"},
        {"name = \"C:\\q\"\n",
         "/site/cabinet.toml:1: column 12: a backslash starts an escape that TOML does not know, "
         "at '\"C:\\q\"'; write \\\\ for a backslash, or put the text in single quotes"},
        {"[buses.s\n", "/site/cabinet.toml:1: column 9: a [table] heading not closed, at "
                       "'buses.s'; close it with ]"},
        // Any other fault of the reader's: its place, and where the file's form is shown.
        {"name = 2024-13-01\n",
         "/site/cabinet.toml:1: column 15: this is not valid TOML here, at '2024-13-01'; "
         "docs/cabinet-file.md shows how a cabinet file is written"},
    };
    // Each case is traced with its content, so a failure shows the file at fault.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const auto cabinet = plan::parseCabinet(c.content, "/site/cabinet.toml");
        // A file that parses fails its case, and the loop moves on to the next case without
        // comparing a message.
        if (cabinet) {
            ADD_FAILURE() << "parsed";
            continue;
        }
        // The whole text is compared, not a prefix, so the wording, the column and the quoted text
        // must all match exactly.
        EXPECT_EQ(cabinet.problem(), c.expected);
    }
}

} // namespace
