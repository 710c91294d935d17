/*
 * Formats HTTP/1.1 heads into newly allocated texts and turns a received head back into a table of
 * name and value pairs. Header lines grow in one CR LF terminated text, which the head builders
 * place between the first line and the blank line that ends a head. Parsing copies what it keeps
 * and lower-cases the names, so a lookup lower-cases the wanted name and compares plainly. The
 * parser relies on ZVK_Alloc handing out zeroed memory.
 */
#include "web/http.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/memory.h"

namespace {

// ASCII only, so that an application's locale cannot change header matching.
char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A new text of exactly the room the format needs.
__attribute__((format(printf, 1, 2))) char *print_alloc(const char *format, ...) {
    // Formatting twice, first to measure and then to write, needs the argument list started anew,
    // because vsnprintf uses it up.
    va_list args;
    va_start(args, format);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) n = 0;
    char *out = static_cast<char *>(ZVK_Alloc(static_cast<uint64_t>(n) + 1, 1));
    va_start(args, format);
    vsnprintf(out, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    return out;
}

const char *or_empty(const char *text) {
    return text ? text : "";
}

} // namespace

char *http_request(const char *method, const char *host, const char *path, const char *lines) {
    // The closing CR LF is the blank line that ends the head, so lines must be NULL or end in CR
    // LF itself.
    return print_alloc("%s %s HTTP/1.1\r\nHost: %s\r\n%s\r\n", or_empty(method), or_empty(path),
                       or_empty(host), or_empty(lines));
}

char *http_connect(const char *host, uint16_t port, const char *lines) {
    return print_alloc("CONNECT %s:%u HTTP/1.1\r\n%s\r\n", or_empty(host),
                       static_cast<unsigned>(port), or_empty(lines));
}

char *http_response(const char *code, const char *reason, const char *lines) {
    return print_alloc("HTTP/1.1 %s %s\r\n%s\r\n", or_empty(code), or_empty(reason),
                       or_empty(lines));
}

char *http_set_header(char *lines, const char *name, int32_t kind, const void *value) {
    if ((kind != 0 && kind != 1) || value == nullptr) return lines;
    char number[16];
    const char *text;
    if (kind == 0) {
        snprintf(number, sizeof number, "%d", *static_cast<const int32_t *>(value));
        text = number;
    } else {
        text = static_cast<const char *>(value);
    }
    size_t old_len = lines ? strlen(lines) : 0;
    // Name, colon and space, value, CR LF: "Age" with 5 takes 3 + 2 + 1 + 2 = 8 bytes, and one
    // more holds the terminator.
    size_t add = strlen(or_empty(name)) + 2 + strlen(text) + 2;
    char *out = static_cast<char *>(ZVK_Realloc(lines, old_len + add + 1, 1));
    snprintf(out + old_len, add + 1, "%s: %s\r\n", or_empty(name), text);
    return out;
}

char *http_lower(char *text) {
    if (text == nullptr) return nullptr;
    for (char *p = text; *p; ++p)
        *p = lower_ascii(*p);
    return text;
}

http_header *http_parse_header(char *text) {
    http_header *header = static_cast<http_header *>(ZVK_Alloc(1, sizeof(http_header)));
    if (text == nullptr) return header;
    char *save = nullptr;
    // strtok_r treats a run of CR and LF as one separator, so the blank line at the end yields no
    // line.
    char *line = strtok_r(text, "\r\n", &save);
    if (line == nullptr) return header;
    header->first_line = ZVK_Strdup(line);
    while ((line = strtok_r(nullptr, "\r\n", &save)) != nullptr) {
        // A name ends at the first colon or space: "Content-Length: 42" gives a 14-byte name, and
        // skipping the separators leaves "42". A line with neither is dropped.
        char *stop = strpbrk(line, ": ");
        if (stop == nullptr) continue;
        size_t name_len = static_cast<size_t>(stop - line);
        char *name = static_cast<char *>(ZVK_Alloc(name_len + 1, 1));
        for (size_t i = 0; i < name_len; ++i)
            name[i] = lower_ascii(line[i]);
        while (*stop == ':' || *stop == ' ')
            ++stop;
        header->pairs = static_cast<http_pair *>(ZVK_Realloc(
            header->pairs, static_cast<uint64_t>(header->count) + 1, sizeof(http_pair)));
        header->pairs[header->count].name = name;
        header->pairs[header->count].value = ZVK_Strdup(stop);
        header->count++;
    }
    return header;
}

void http_header_destroy(http_header *header) {
    if (header == nullptr) return;
    for (uint32_t i = 0; i < header->count; ++i) {
        ZVK_Free(header->pairs[i].name);
        ZVK_Free(header->pairs[i].value);
    }
    ZVK_Free(header->pairs);
    ZVK_Free(header->first_line);
    ZVK_Free(header);
}

// The first of several equal names wins. A non-NULL text takes precedence over number and receives
// a pointer into header, which the caller must not free and which dies with http_header_destroy.
int32_t http_get_header(http_header *header, const char *name, int32_t *number, const char **text) {
    if (header == nullptr || name == nullptr) return HTTP_E_NO_HEADER;
    char *wanted = http_lower(ZVK_Strdup(name));
    const http_pair *found = nullptr;
    for (uint32_t i = 0; i < header->count && found == nullptr; ++i)
        if (strcmp(header->pairs[i].name, wanted) == 0) found = &header->pairs[i];
    ZVK_Free(wanted);
    if (found == nullptr) return HTTP_E_NO_HEADER;
    if (text != nullptr) {
        *text = found->value;
        return 0;
    }
    if (number == nullptr) return HTTP_E_NO_OUT;
    char *end = nullptr;
    long value = strtol(found->value, &end, 10);
    // With no digits consumed, end stays at the start of the value. Trailing text is accepted, so
    // "12 x" gives 12.
    if (end == found->value) return HTTP_E_NO_NUMBER;
    *number = static_cast<int32_t>(value);
    return 0;
}

int32_t http_get_status_code(http_header *header, int32_t *out) {
    if (out == nullptr) return HTTP_E_NO_OUT;
    if (header == nullptr || header->first_line == nullptr) return HTTP_E_NO_STATUS;
    char *copy = ZVK_Strdup(header->first_line);
    char *save = nullptr;
    // The code is the second word: "HTTP/1.1 200 OK" gives 200. Cutting up a copy leaves
    // first_line whole for later calls.
    char *token = strtok_r(copy, " ", &save);
    if (token != nullptr) token = strtok_r(nullptr, " ", &save);
    int32_t result = HTTP_E_NO_STATUS;
    if (token != nullptr) {
        *out = static_cast<int32_t>(strtol(token, nullptr, 10));
        result = 0;
    }
    ZVK_Free(copy);
    return result;
}
