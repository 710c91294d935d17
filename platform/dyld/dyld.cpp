#include "dyld/dyld.h"

#include <unistd.h>

int _NSGetExecutablePath(char *buf, uint32_t *bufsize) {
    if (*bufsize == 0) return -1;
    ssize_t n = readlink("/proc/self/exe", buf, *bufsize);
    // readlink cuts silently: a result that fills the buffer may have been cut.
    if (n < 0 || static_cast<uint64_t>(n) >= *bufsize) return -1;
    buf[n] = '\0';
    return 0;
}
