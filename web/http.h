#pragma once
// HTTP/1.1 heads as text: building request, tunnel and response heads, growing header lines,
// parsing a received head and looking its headers up. No I/O.
// Every text returned here is released by the caller with free (ZVK_Free).
#include <stdint.h>

constexpr int32_t HTTP_E_NO_OUT = -50001;    // a query without an out-pointer
constexpr int32_t HTTP_E_NO_STATUS = -52000; // no status in the first line
constexpr int32_t HTTP_E_NO_NUMBER = -52001; // the header's value has no digits
constexpr int32_t HTTP_E_NO_HEADER = -52004; // no such header

struct http_pair {
    char *name; // lower-cased
    char *value;
};

struct http_header {
    char *first_line; // NULL when the head had no line at all
    http_pair *pairs;
    uint32_t count;
};

char *http_request(const char *method, const char *host, const char *path, const char *lines);
char *http_connect(const char *host, uint16_t port, const char *lines);
char *http_response(const char *code, const char *reason, const char *lines);
// kind 0: value points to an int32_t; kind 1: value is a text. Returns the grown lines;
// the old pointer is no longer valid.
char *http_set_header(char *lines, const char *name, int32_t kind, const void *value);
char *http_lower(char *text);
// Cuts text up in place.
http_header *http_parse_header(char *text);
void http_header_destroy(http_header *header);
int32_t http_get_header(http_header *header, const char *name, int32_t *number, const char **text);
int32_t http_get_status_code(http_header *header, int32_t *out);
