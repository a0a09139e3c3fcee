// parseBanFile reads the ban file at start-up and at a reload, which an operator may
// have edited by hand or a disk may have damaged. The input is the file. Whatever it
// holds, the list stays within MAX_BANS, every loaded ban is live, its line reads back
// as the same ban, every comment, blank and unreadable line is written back verbatim,
// and the file the server would write from it reads back as the same list and the
// same file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "operator/bans.h"

namespace {

constexpr int64_t NOW = 1797667200;  // 2026-12-19T08:00:00Z

[[noreturn]] void fail(const char* what, const std::string& line) {
    fprintf(stderr, "parseBanFile: %s: '%.200s'\n", what, line.c_str());
    abort();
}

BanList list, again;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    BanFileReport report = parseBanFile(text, NOW, list);
    if (list.count < 0 || list.count > MAX_BANS || report.loaded != list.count) fail("count out of range", "");
    for (int i = 0; i < list.count; ++i) {
        const Ban& ban = list.entries[i];
        std::string line = banLine(ban);
        if (!banLive(ban, NOW)) fail("an ended ban was loaded", line);
        if (line.find('\n') != std::string::npos) fail("a line feed inside a line", line);
        Ban back;
        if (!parseBanLine(line, back) || banLine(back) != line) fail("its line does not read back", line);
    }
    std::string written = banFileText(list);
    // Every line the server does not write itself is there as it was, in order.
    std::string_view rest = written;
    int kept = 0;
    for (const BanFileLine& line : list.layout) {
        if (line.ban) continue;
        bool found = false;
        while (!found && !rest.empty()) {
            size_t end = rest.find('\n');
            found = rest.substr(0, end) == line.text;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        if (!found) fail("a line was lost", line.text);
        ++kept;
    }
    if (kept < report.ignored) fail("an unreadable line was not kept", "");
    BanFileReport reread = parseBanFile(written, NOW, again);
    if (reread.ignored != report.ignored || again.count != list.count) fail("the written file does not read back", written);
    for (int i = 0; i < list.count; ++i)
        if (banLine(again.entries[i]) != banLine(list.entries[i])) fail("a ban changed on the way", banLine(list.entries[i]));
    if (banFileText(again) != written) fail("the file changes when written again", written);
    return 0;
}
