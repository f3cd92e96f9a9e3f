/*
 * test_name.cpp -- the confinement rule for names joined below a directory,
 * in its plain form (script names) and with whole components (the archive
 * tool's output names).
 */
#include <gtest/gtest.h>

#include "vellum/name/name.h"

namespace {

// Runs a table of names through VNameIsConfined twice, without flags and with
// VNAME_WHOLE_COMPONENTS, and compares the answers with the row's two columns. The rows go from
// names both forms accept, through names that only the plain form accepts, to names both refuse.
// No row is refused plain and accepted whole, so the flag can only narrow the rule.
TEST(NameRule, RefusesEveryWayOutAndEveryDevice)
{
    struct Case {
        const char *name;
        bool plain;  /* VNameIsConfined(name, 0) */
        bool whole;  /* with VNAME_WHOLE_COMPONENTS */
    } cases[] = {
        {"a.txt", true, true},
        {"dir\\sub/file.dat", true, true},
        {"...x", true, true},
        {"COM0", true, true},
        {"COM\xB4", true, true},
        {"CONOUT", true, true},
        {"\\lead.txt", true, false},
        {"/lead.txt", true, false},
        {"a\\\\b", true, false},
        {"a/", true, false},
        {".\\a", true, false},
        {"", true, false},
        {"tab\there", true, false},
        {"esc\x1b[2J", true, false},
        {"..", false, false},
        {"../evil", false, false},
        {"a/../../../../evil", false, false},
        {"x\\..\\..\\var\\f", false, false},
        {"x/ .. /y", false, false},
        {"C:\\x", false, false},
        {"c:x", false, false},
        {"\\\\?\\C:\\x", false, false},
        {"file:stream", false, false},
        {"NUL", false, false},
        {"aux.txt", false, false},
        {"dir/CON/x", false, false},
        {"COM1", false, false},
        {"LPT9.log", false, false},
        {"COM\xB9", false, false},
        {"lpt\xB2", false, false},
        {"com\xB3.dat", false, false},
        {"CONIN$", false, false},
        {"conout$ .", false, false},
    };
    for (const Case &c : cases) {
        // Comparing with FALSE turns the BOOL into a bool, so any nonzero answer matches true.
        EXPECT_EQ(VNameIsConfined(c.name, 0) != FALSE, c.plain) << c.name;
        EXPECT_EQ(VNameIsConfined(c.name, VNAME_WHOLE_COMPONENTS) != FALSE, c.whole) << c.name;
    }
    // A null name is refused even in the plain form, which accepts the empty string.
    EXPECT_FALSE(VNameIsConfined(NULL, 0));
}

} // namespace
