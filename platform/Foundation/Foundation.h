#pragma once
// Foundation's strings and errors, as far as the library's Metal code uses them: strings made
// from UTF-8 text and read back, errors with a localised description.
#include "objc/runtime.h"

// For the stand-in's own frameworks: an error (autoreleased) whose localised description is text.
id ns_error_with_description(const char *text);
// The text of a string object (NULL for nil).
const char *ns_string_text(id string);
