/*
 * Fills a caller's buffer from /dev/urandom through one shared descriptor, reading on after short
 * reads until the whole length is there.
 */
#include "server/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool drawRandom(void* out, size_t length) {
    static const int source = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (source < 0) return false;
    char* at = static_cast<char*>(out);
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(source, at + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // End of file sets no errno, so EIO is supplied.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}
