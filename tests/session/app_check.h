/* The check of the application programs (C, beside the public header only): a failed condition
 * is printed with its place and counted in failures. */
#ifndef VOBRIN_TESTS_APP_CHECK_H
#define VOBRIN_TESTS_APP_CHECK_H
#include <stdio.h>

static int failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                             \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

#endif
