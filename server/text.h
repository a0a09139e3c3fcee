// The small text helpers every subsystem uses on the tables' fixed fields.
#pragma once

#include <cstddef>
#include <string>

// Copies at most capacity-1 bytes and a NUL; a UTF-8 sequence split by the cut is
// dropped whole.
void copyToFixed(char* destination, size_t capacity, const char* text, size_t length);
void copyToFixed(char* destination, size_t capacity, const char* text);
inline void copyToFixed(char* destination, size_t capacity, const std::string& text) {
    copyToFixed(destination, capacity, text.data(), text.size());
}

// Equality that looks at every byte of the shorter text whatever it finds, so the
// time taken tells nothing about where a guess (a password, a token) went wrong.
bool constantTimeEqual(const char* a, size_t aLength, const char* b, size_t bLength);
