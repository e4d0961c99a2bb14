#pragma once

#include <cstddef>

// Appends text to the zero-terminated dst of capacity n: 0, 22 (dst or text
// none) or 34 (no room for text and terminator).
int str_append_checked(char* dst, size_t n, const char* text);

// Copies source into a fixed text field and zeroes the rest; a source longer
// than the field leaves the field untouched. Length -1 copies exactly the
// field size.
void fixed_field_copy(char* field, size_t fieldSize, const char* source, long long sourceLength);
