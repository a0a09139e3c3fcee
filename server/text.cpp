/*
 * Bounds-checked copying into fixed fields and a comparison whose loop has no early exit.
 */
#include "server/text.h"

#include <cstdint>
#include <cstring>

bool constantTimeEqual(const char* a, size_t aLength, const char* b, size_t bLength) {
    size_t shorter = aLength < bLength ? aLength : bLength;
    // Seeding with the length mismatch keeps a matching prefix from passing: "ab" against "abc"
    // starts at 1.
    unsigned difference = unsigned(aLength != bLength);
    for (size_t i = 0; i < shorter; ++i) difference |= unsigned(uint8_t(a[i]) ^ uint8_t(b[i]));
    return difference == 0;
}

void copyToFixed(char* destination, size_t capacity, const char* text, size_t length) {
    if (capacity == 0) return;
    size_t n = length < capacity - 1 ? length : capacity - 1;
    memcpy(destination, text, n);
    destination[n] = '\0';
    size_t k = strlen(destination);
    if (k == length || k == 0) return;
    // Cut, or stopped at a NUL: drop a trailing sequence that lost its tail.
    size_t j = k;
    while (j > 0 && (static_cast<unsigned char>(destination[j - 1]) & 0xC0) == 0x80) --j;
    if (j == 0) return;
    --j;
    unsigned char lead = static_cast<unsigned char>(destination[j]);
    size_t sequence = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // With capacity 3, "a\xC3\xA9" is first cut to "a\xC3"; the lead at index 1 needs two bytes, 1
    // + 2 > 2, so "a" remains.
    if (j + sequence > k) destination[j] = '\0';
}

void copyToFixed(char* destination, size_t capacity, const char* text) {
    copyToFixed(destination, capacity, text, strlen(text));
}
