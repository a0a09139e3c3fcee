#include "server/console.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "server/config.h"

LocalTime localNow() {
    time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

uint64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void logLine(const char* format, ...) {
    if (config.quiet) return;
    LocalTime t = localNow();
    char stamp[16];
    snprintf(stamp, sizeof stamp, "%02u:%02u:%02u", unsigned(t.hour), unsigned(t.minute),
             unsigned(t.second));
    // Write errors are ignored: a vanished console must not stop the server.
    printf("[%s] ", stamp);
    static std::string text;
    va_list args;
    va_start(args, format);
    formatConsoleText(text, format, args);
    va_end(args);
    fputs(text.c_str(), stdout);
    fputs("\n", stdout);
    fflush(stdout);
}

void formatConsoleText(std::string& out, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    if (out.capacity() < 255) out.reserve(255);
    out.resize(out.capacity());
    int n = vsnprintf(out.data(), out.size() + 1, format, args);
    if (n > 0 && size_t(n) > out.size()) {
        out.resize(size_t(n));
        vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    out.resize(n > 0 ? size_t(n) : 0);
    maskControlBytes(out.data(), out.size());
}

void maskControlBytes(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 32 || byte == 127) text[i] = '?';
    }
}
