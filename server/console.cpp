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
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fputs("\n", stdout);
    fflush(stdout);
}
