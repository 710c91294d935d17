/*
 * Prints the failed condition and its source position to stderr, then aborts.
 */
#include <stdio.h>
#include <stdlib.h>

#include "fuzz/fuzz_input.h"

void fuzz_fail(const char *what, const char *file, int line) {
    fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    abort();
}
