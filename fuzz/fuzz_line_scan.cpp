// Differential: the one-pass line reader against the JSON library's decoder on the same
// bytes. Both must agree whether the line is one JSON object, and on the members the
// reader finds: whether "t" and "d" are strings, and their values with escapes
// resolved; and a line pruned below the third level must decode to the library's
// document with every container below that level replaced by null. The library's side is taken as the server took it before the reader, with
// one deliberate difference: the library stops at a NUL byte, so a line holding one is
// refused whatever the library says of the bytes before it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/line_scan.h"
#include "server/slots.h"

namespace {

using json = nlohmann::json;

[[noreturn]] void disagree(const char* what, std::string_view text) {
    fprintf(stderr, "line reader and library disagree: %s\ninput (%zu bytes): %s\n", what, text.size(),
            json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace).c_str());
    abort();
}

void compareMember(const json& document, const char* key, const MemberText& found, std::string_view text) {
    auto it = document.find(key);
    bool isString = it != document.end() && it->is_string();
    if (isString != (found.at != nullptr)) disagree(isString ? "a string member was missed" : "a member is not a string", text);
    if (!isString) return;
    static char value[MAX_LINE + 8];
    size_t length = memberValue(found, value, sizeof value);
    const std::string& expected = it->get_ref<const std::string&>();
    if (length > sizeof value || std::string_view(value, length) != expected) disagree("a member's value", text);
    // A buffer one byte too small must say so rather than cut the value.
    if (!expected.empty() && memberValue(found, value, expected.size() - 1) != expected.size())
        disagree("a value that does not fit", text);
}

// The library's document with every array and object below `keep` levels as null.
json pruned(const json& value, int level, int keep) {
    if (!value.is_array() && !value.is_object()) return value;
    if (level > keep) return nullptr;
    json copy = value.is_array() ? json::array() : json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (value.is_array()) copy.push_back(pruned(*it, level + 1, keep));
        else copy[it.key()] = pruned(it.value(), level + 1, keep);
    }
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(MAX_LINE)) return 0;  // framing never hands on a longer line
    std::string_view text(reinterpret_cast<const char*>(data), size);
    LineScan scan;
    bool object = scanLine(text, scan);
    bool hasNul = memchr(data, 0, size) != nullptr;
    json document = json::parse(text.begin(), text.end(), nullptr, false, false);
    bool libraryObject = !document.is_discarded() && document.is_object();
    if (hasNul) {
        if (object) disagree("a line with a NUL byte was accepted", text);
        return 0;
    }
    if (object != libraryObject) disagree(object ? "accepted what the library refuses" : "refused an object", text);
    if (!object) return 0;
    compareMember(document, "t", scan.type, text);
    compareMember(document, "d", scan.data, text);
    static char prunedText[2 * MAX_LINE + 8];
    for (int keep = 1; keep <= 3; ++keep) {
        size_t length = pruneDeepValues(text, uint32_t(keep), prunedText);
        json cut = json::parse(prunedText, prunedText + length, nullptr, false, false);
        if (cut.is_discarded() || cut != pruned(document, 1, keep)) disagree("the pruned line", text);
    }
    return 0;
}
