// copyToFixed fills every fixed text field from what peers send. First byte: the
// capacity (0 to 80); the rest: the text. The destination is a heap block of exactly
// that capacity, so a write past it is caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/slots.h"
#include "server/text.h"

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

size_t sequenceLength(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "copyToFixed: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t capacity = data[0] % 81;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;

    std::vector<char> destination(capacity, '\x5a');
    copyToFixed(destination.data(), capacity, text, length);
    if (capacity == 0) return 0;

    const char* stored = destination.data();
    const void* terminator = memchr(stored, '\0', capacity);
    if (!terminator) fail("no NUL within the capacity");
    size_t k = size_t(static_cast<const char*>(terminator) - stored);
    if (k > capacity - 1) fail("longer than capacity - 1");
    if (memcmp(stored, text, k) != 0) fail("not a prefix of the text");

    bool fits = length <= capacity - 1 && !memchr(text, '\0', length);
    if (fits && k != length) fail("a text that fits was changed");
    if (k == length) return 0;

    // Shorter than the text: the last sequence kept must not be one the cut split,
    // i.e. an incomplete sequence whose next byte in the text would continue it.
    size_t j = k;
    while (j > 0 && isContinuation(static_cast<unsigned char>(stored[j - 1]))) --j;
    if (j == 0) return 0;  // only continuation bytes: no sequence start to judge
    --j;
    bool incomplete = j + sequenceLength(static_cast<unsigned char>(stored[j])) > k;
    if (incomplete && isContinuation(static_cast<unsigned char>(text[k])))
        fail("ends in a UTF-8 sequence cut in half");

    // The NUL-terminated form must agree with the counted one.
    std::vector<char> terminated(text, text + length);
    terminated.push_back('\0');
    std::vector<char> again(capacity, '\x5a');
    copyToFixed(again.data(), capacity, terminated.data());
    if (strlen(terminated.data()) == length && memcmp(again.data(), stored, k + 1) != 0)
        fail("the two forms differ");
    return 0;
}
