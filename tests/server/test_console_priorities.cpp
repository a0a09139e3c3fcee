// The journal priority of every console line the server prints: a fault of the
// server's own is a warning or an error, so that `journalctl -p warning` shows each
// of them; an error told to one player, and what players did, is info. The table
// names every format the sources hand to logLine, read from the sources themselves,
// so a new line cannot arrive without a priority chosen for it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "operator/bans.h"
#include "operator/lifecycle.h"
#include "server/accept.h"
#include "server/console.h"

namespace {

// The literal (adjacent literals joined) that follows each "logLine(" in `text`.
void collectFormats(const std::string& text, std::set<std::string>& out) {
    // The next search starts one character after this match, so no call is passed over. A call
    // whose first argument is not a literal, such as logLine(text), adds nothing, while logLine("a
    // " "b") adds the one format "a b".
    for (size_t at = text.find("logLine("); at != std::string::npos; at = text.find("logLine(", at + 1)) {
        // 8 is the length of "logLine(", so i starts at the first argument.
        size_t i = at + 8;
        std::string format;
        // Tells an empty literal from no literal at all: logLine("") still counts as a format, a
        // variable does not.
        bool any = false;
        for (;;) {
            while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
            // Anything but a quote, usually the comma or closing parenthesis after the format,
            // ends the run of adjacent literals.
            if (i >= text.size() || text[i] != '"') break;
            any = true;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                format += text[i];
            }
            // Steps over the closing quote so that the next round can find a literal that
            // continues this one, on the same line or a later one.
            ++i;
        }
        if (any) out.insert(format);
    }
}

// Gathers the formats of the .cpp files that lie directly in the listed folders. Headers and
// subfolders are not read, so a new source folder has to be added here before its lines are
// checked. A format printed from several places is kept once.
std::set<std::string> formatsInSources() {
    std::set<std::string> formats;
    for (const char* folder : {"server", "rooms", "connectivity", "uploads", "operator", "wiring"}) {
        std::string path = std::string(QORN_SOURCE_DIR) + "/" + folder;
        DIR* dir = opendir(path.c_str());
        // A folder that cannot be opened is skipped without a word. The loss shows up in the test,
        // either as too few formats or as table rows that no source prints.
        if (!dir) continue;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The length is tested first because the directory also lists "." and "..": for them
            // size() - 4 would wrap round to a huge offset and substr would throw.
            if (name.size() < 4 || name.substr(name.size() - 4) != ".cpp") continue;
            std::ifstream in(path + "/" + name);
            std::stringstream text;
            text << in.rdbuf();
            collectFormats(text.str(), formats);
        }
        closedir(dir);
    }
    return formats;
}

// A format with sample values: each conversion becomes a plausible value.
std::string sampleOf(const std::string& format) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        // j runs over width digits and the l and z modifiers to the conversion letter: "%04o"
        // stops at o, "%llu" at u. Other modifiers are not known here; in "%.1f" the dot would be
        // taken for the conversion and "1f" left in the sample.
        size_t j = i + 1;
        while (j < format.size() && strchr("0123456789lz", format[j])) ++j;
        // A lone % at the end of the format is treated like %% and gives a plain percent sign.
        char conversion = j < format.size() ? format[j] : '%';
        out += conversion == 's' ? "x" : conversion == '%' ? "%" : conversion == 'o' ? "0660" : "7";
        // Leaves i on the conversion letter; the loop's own ++i then moves past it.
        i = j;
    }
    return out;
}

constexpr int ERR = PRIORITY_FAILURE, WARN = PRIORITY_WARNING, NOTE = PRIORITY_NOTICE, INFO = PRIORITY_INFO;

// One row of the table. The format alone settles the priority of many lines, and then both lists
// are empty. Where the values decide it, as with the reason an upload was abandoned, examples[i]
// is a full line and priorities[i] the priority expected for it.
struct LineCase {
    // Compared with the sources character for character, so rewording a line there means rewording
    // it here too.
    const char* format;
    int priority;                       // of the sample
    std::vector<std::string> examples;  // other texts of this format, with theirs below
    std::vector<int> priorities;
};

const std::vector<LineCase>& lineCases() {
    // Built on the first call, because some examples come from functions such as drainLine and
    // refusalLine that run then. The "%s" row shows why examples are needed: its sample "x" is
    // info, yet a refusal line is a warning as soon as it counts newcomers turned away by a full
    // server, as {2, 1, 1} does, and info when it counts only the other two reasons, as {0, 4, 1}
    // does.
    static const std::vector<LineCase> cases = {
        // The server's own faults.
        {"!! select failed (error %d)", ERR, {}, {}},
        {"!! no random source for relay tokens", ERR, {}, {}},
        {"!! the bans could not be saved to %s (error %d)", ERR, {}, {}},
        {"!! out of descriptors (limit %d) -- %llu new connection(s) told the server is full", WARN, {}, {}},
        {"!! slot %d: a socket option did not take (error %d)", WARN, {}, {}},
        {"!! SO_REUSEADDR failed on the listening socket (error %d)", WARN, {}, {}},
        {"!! the log folder %s cannot be made or written (error %d): uploads from players will be refused", WARN, {}, {}},
        {"!! ban file %s %s -- ignored", WARN, {}, {}},
        {"!! bans cannot be changed until it is fixed and the server reloaded (systemctl reload, or SIGHUP)", WARN, {}, {}},
        {"!! ban file %s is damaged: %d line(s) ignored, the first is line %d", WARN, {}, {}},
        {"!! ban file %s is missing -- the %d ban(s) in force are kept (to lift them all, leave an empty file)", WARN, {}, {}},
        {"!! no --logdir was given, and a server run from %s keeps no store there: give --logdir PATH", WARN, {}, {}},
        {"!!   %s -- kept in the file as it is", WARN, {}, {}},
        {"!!   and %d more", WARN, {}, {}},
        {"!! %s holds bans of an earlier version and is not read: start with --bans-file %s to keep them", WARN, {}, {}},
        {"!! the bans were not saved: %s", WARN, {}, {}},
        {"!! the bans were not saved: %s would pass %zu bytes", WARN, {}, {}},
        {"metrics are off: cannot listen on %s:%u (error %d)", WARN, {}, {}},
        {"LAN discovery is off: UDP port %u is taken (error %d)", WARN, {}, {}},
        {"reloaded: %s, %s",
         NOTE,
         {"reloaded: 1 ban(s) in force (1 new, 0 lifted, 1 connection(s) closed), 2 local network(s)",
          "reloaded: the ban file /var/lib/qorn_server/qorn_bans.txt cannot be read (error 13), so 2 ban(s) in force "
          "as before, LAN discovery off",
          "reloaded: the ban file /var/lib/qorn_server/qorn_bans.txt is missing, so 0 ban(s) in force as before, "
          "LAN discovery off"},
         {NOTE, WARN, WARN}},
        {"upload from '%s' (%s) abandoned: %s -- partial files deleted",
         INFO,
         {"upload from 'Ann' (203.0.113.7) abandoned: save failed -- partial files deleted",
          "upload from 'Ann' (203.0.113.7) abandoned: write failed -- partial files deleted",
          "upload from 'Ann' (203.0.113.7) abandoned: open failed -- partial files deleted",
          "upload from 'Ann' (203.0.113.7) abandoned: the peer disconnected -- partial files deleted",
          "upload from 'Ann' (203.0.113.7) abandoned: store full -- partial files deleted",
          // A name cannot lift a player's line into the errors.
          "upload from 'a (1) abandoned: save failed -- partial files deleted' (203.0.113.7) abandoned: bad chunk -- "
          "partial files deleted"},
         {ERR, ERR, ERR, INFO, INFO, INFO}},
        // What the operator did or asked for, and the server's life.
        {"admin: kicked '%s' (%s)%s", NOTE, {}, {}},
        {"admin: closed room %s '%s' (%d player(s))%s", NOTE, {}, {}},
        {"admin: banned %s %s (%d connection(s) closed)%s%s", NOTE, {}, {}},
        {"admin: lifted the ban on %s%s", NOTE, {}, {}},
        {"admin: dropped a connection that does not read its replies", NOTE, {}, {}},
        {"admin socket %s (mode %04o)", INFO, {}, {}},
        {"upgrading to %s (pid %d): %s",
         NOTE,
         {"upgrading to 1.1.0 (pid 4242): 37 connections, 5 rooms, 2 relay rooms, 1 upload"},
         {NOTE}},
        {"upgraded from %s: %s taken in %llu ms",
         NOTE,
         {"upgraded from 1.0.0: 1 connection, 0 rooms, 0 relay rooms, 0 uploads taken in 41 ms"},
         {NOTE}},
        {"upgrade already under way: signal %d ignored", NOTE, {}, {}},
        {"upgrade to %s given up: the server stops", NOTE, {}, {}},
        {"!! upgrade to %s failed: %s -- this server serves on",
         WARN,
         {"!! upgrade to /usr/sbin/qorn_server failed: the new process did not answer within 5 s -- this server "
          "serves on"},
         {WARN}},
        {"qorn signaling server listening on 0.0.0.0:%u", INFO, {}, {}},
        {"rooms hold up to %d players; up to %d rooms may use this server as the carrier (%d KB/s each)", INFO, {}, {}},
        {"stop with Ctrl+C (or SIGTERM)", INFO, {}, {}},
        {"metrics for Prometheus at http://%s:%u/metrics", INFO, {}, {}},
        {"game logs from players are stored in %s (%s)", INFO, {}, {}},
        {"the log folder %s can be written again: uploads from players are stored", INFO, {}, {}},
        {"deleted %d unfinished upload(s) left by an earlier run", INFO, {}, {}},
        {"%d ban(s) in force, kept in %s", INFO, {}, {}},
        {"0 ban(s) in force, not kept (no --bans-file): a ban lasts for this run only", INFO, {}, {}},
        {"ban on %s ended", INFO, {}, {}},
        // Players, their rooms and uploads.
        {"connection from %s (slot %d)", INFO, {}, {}},
        {"peer '%s' (%s) disconnected", INFO, {}, {}},
        {"peer '%s' (%s) is not reading -- dropped", INFO, {}, {}},
        {"peer '%s' (%s) said hello, would listen on %u", INFO, {"peer '!! x' (127.0.0.1) said hello, would listen on 1"}, {INFO}},
        {"room %s destroyed -- host '%s' left", INFO, {}, {}},
        {"room %s: '%s' left (%d remain)", INFO, {}, {}},
        {"room %s destroyed -- empty", INFO, {}, {}},
        {"room %s %s by '%s'", INFO, {}, {}},
        {"room %s: '%s' is %s", INFO, {}, {}},
        {"too many wrong passwords from %s -- its joins to rooms with a password are refused for up to 10 minutes", INFO, {}, {}},
        {"room %s: wrong passwords from %s -- its joins with a password refused for %u min", INFO, {}, {}},
        {"'%s' wanted a relay room but %d/%d are in use -- refused", INFO, {}, {}},
        {"'%s' wanted a relay room but %s already hosts %d -- refused", INFO, {}, {}},
        {"room %s '%s' created by '%s'%s -- joiners will dial %s:%u",
         INFO,
         {"room K7QM 'the server is full' created by 'x' -- joiners will dial 1.2.3.4:5"},
         {INFO}},
        {"room %s: '%s' gave a %s password (%d/%d)", INFO, {}, {}},
        {"room %s: '%s' joined (%d/%d)", INFO, {}, {}},
        {"room %s: pipe %u up ('%s' <-> host)", INFO, {}, {}},
        {"room %s: '%s' asks for pipe %u", INFO, {}, {}},
        {"room %s: relayed %llu KB in total", INFO, {}, {}},
        {"  reach: %s:%u is %s from outside", INFO, {}, {}},
        {"room %s: '%s' asks the host to dial it over Steam (%s)", INFO, {}, {}},
        {"upload from '%s' (%s) saved: %s (%u bytes)", INFO, {}, {}},
        {"upload from '%s' (%s): %d file(s), %llu bytes -> %s", INFO, {}, {}},
        {"  !! further errors to '%s' (%s) not shown for 10 s", INFO, {}, {}},
        {"  !! further lines about %s not shown for 10 s", INFO, {}, {}},
        // Errors told to one peer: never the server's fault, whatever they say.
        {"  !! %s",
         INFO,
         {"  !! " + std::string(DRAINING_TEXT), "  !! " + std::string(BANNED_TEXT), "  !! the server's log storage is full",
          "  !! room K7QM: wrong password", "  !! the server cannot store logs right now", "  !! the server is full",
          "  !! too many wrong passwords for this room -- try again in a minute"},
         {INFO, INFO, INFO, INFO, INFO, INFO, INFO}},
        // Lines made elsewhere and printed whole.
        {"%s",
         INFO,
         {drainLine("signal 10", DrainWork{1, 2}, 600), drainLine("admin", DrainWork{}, 0),
          stopLine(stopCause(15, nullptr), 3, 1, 0), stopLine(stopCause(0, "drained"), 0, 0, 0),
          stopLine(stopCause(0, nullptr), 0, 0, 0),
          "!! the descriptor limit is 64, below the 404 the tables can use -- past it new connections are told the "
          "server is full",
          refusalLine({3, 0, 0}), refusalLine({0, 2, 0}), refusalLine({0, 0, 5}), refusalLine({0, 4, 1}),
          refusalLine({2, 1, 1})},
         {NOTE, NOTE, NOTE, NOTE, NOTE, WARN, WARN, INFO, INFO, INFO, WARN}},
    };
    return cases;
}

}  // namespace

// Checks the priorities first, then compares table and sources in both directions, so a line that
// is added, reworded or removed on one side alone fails.
TEST(ConsolePriorities, EveryLineTheServerPrintsHasItsPriority) {
    std::set<std::string> inSources = formatsInSources();
    // With no sources found, the check for lines missing from the table would pass without having
    // compared anything. The macro must be a string literal, as it is joined to the message at
    // compile time.
    ASSERT_GT(inSources.size(), 40u) << "the sources were not found under " QORN_SOURCE_DIR;
    std::set<std::string> inTable;
    for (const LineCase& c : lineCases()) {
        inTable.insert(c.format);
        EXPECT_EQ(linePriority(sampleOf(c.format)), c.priority) << sampleOf(c.format);
        // Stops the test here, since the loop below reads both lists with one index and would run
        // past the end of a shorter priorities list.
        ASSERT_EQ(c.examples.size(), c.priorities.size()) << c.format;
        for (size_t i = 0; i < c.examples.size(); ++i)
            EXPECT_EQ(linePriority(c.examples[i]), c.priorities[i]) << c.examples[i];
    }
    for (const std::string& format : inSources)
        EXPECT_TRUE(inTable.count(format)) << "a console line without a priority chosen in this table: " << format;
    for (const std::string& format : inTable)
        EXPECT_TRUE(inSources.count(format)) << "a line no source prints any more: " << format;
}

TEST(ConsolePriorities, ConsoleNotesAndTheRefusalLine) {
    // The console's own notes, written past logLine.
    EXPECT_EQ(linePriority("!! 12 console lines were lost while standard output was blocked"), WARN);
    // The marks raise a line only when they open it. Leading spaces, two here and one below, leave
    // it at info, which is how errors told to a peer stay out of the warnings.
    EXPECT_EQ(linePriority("  !! 40 console lines about peers not shown in the last 10 s"), INFO);
    EXPECT_EQ(linePriority(" !! one space"), INFO);
    EXPECT_EQ(linePriority(""), INFO);
    // The counts are given in the order full, too many from one address, banned. With a single
    // reason its count opens the line and is not repeated after the reason.
    EXPECT_EQ(refusalLine({3, 0, 0}), "3 connection(s) refused in the last 10 s: the server is full");
    EXPECT_EQ(refusalLine({0, 2, 0}), "2 connection(s) refused in the last 10 s: too many from one address");
    EXPECT_EQ(refusalLine({0, 0, 1}), "1 connection(s) refused in the last 10 s: banned");
    // With several reasons the line opens with their sum, 2 + 1 + 4 = 7, and each reason carries
    // its own count in brackets.
    EXPECT_EQ(refusalLine({2, 1, 4}),
              "7 connection(s) refused in the last 10 s: the server is full (2), too many from one address (1), "
              "banned (4)");
}

TEST(ConsolePriorities, Patterns) {
    // # takes a whole run of digits, here both of "12", and no other character.
    EXPECT_TRUE(matchesPattern("12 connection(s)", "# connection(s)"));
    EXPECT_FALSE(matchesPattern("x connection(s)", "# connection(s)"));
    EXPECT_TRUE(matchesPattern("abc", "a*"));
    EXPECT_TRUE(matchesPattern("abc", "*c"));
    // A pattern has to cover the text to its end: *c matches "abc", but in "abcd" the d is left
    // over.
    EXPECT_FALSE(matchesPattern("abcd", "*c"));
    EXPECT_TRUE(matchesPattern("", "*"));
    // Unlike *, which may stand for nothing, # needs at least one digit.
    EXPECT_FALSE(matchesPattern("", "#"));
}

// One line in any 10 s, from the first refusal of a quiet spell; at a stop at once.
TEST(RefusalLine, OnePer10SecondsWhileNewcomersAreRefused) {
    // The tally carries the state from one call to the next. The totals only grow, as running
    // counters do, and out receives what was added since the last line.
    RefusalTally tally;
    uint64_t out[NEWCOMER_REFUSALS] = {};
    uint64_t totals[NEWCOMER_REFUSALS] = {};
    // A call with nothing refused does not start the 10 s; otherwise the line below would be due
    // at 11000 and not at 12000.
    EXPECT_FALSE(takeRefusals(tally, totals, 1000, false, out));
    totals[NEWCOMER_FULL] = 5;
    // The first refusal is noticed at 2000, which makes the line due at 2000 + 10000 = 12000.
    EXPECT_FALSE(takeRefusals(tally, totals, 2000, false, out));
    // A refusal that arrives during the wait joins the pending line and does not move its due
    // time.
    totals[NEWCOMER_BANNED] = 2;
    // One millisecond short: 11999 - 2000 = 9999.
    EXPECT_FALSE(takeRefusals(tally, totals, 11999, false, out));
    ASSERT_TRUE(takeRefusals(tally, totals, 12000, false, out));
    EXPECT_EQ(out[NEWCOMER_FULL], 5u);
    EXPECT_EQ(out[NEWCOMER_PER_ADDRESS], 0u);
    EXPECT_EQ(out[NEWCOMER_BANNED], 2u);
    // Nothing new: no line, however long.
    EXPECT_FALSE(takeRefusals(tally, totals, 90000, false, out));
    // After a long quiet spell a new refusal still waits: 90001 begins another 10 s, even though
    // the last line was printed 78 s before.
    totals[NEWCOMER_PER_ADDRESS] = 1;
    EXPECT_FALSE(takeRefusals(tally, totals, 90001, false, out));
    // The fourth argument stands for a stop: the pending refusal is given out after 1 ms, as there
    // will be no later turn to print it.
    ASSERT_TRUE(takeRefusals(tally, totals, 90002, true, out));
    EXPECT_EQ(out[NEWCOMER_PER_ADDRESS], 1u);
    // The five were given out at 12000, so the growth is 5 - 5 = 0. The array is overwritten on
    // each line, not added to.
    EXPECT_EQ(out[NEWCOMER_FULL], 0u);
}
