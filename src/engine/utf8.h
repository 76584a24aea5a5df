#pragma once
// UTF-8 checks for text that arrives from outside. Pure functions, safe from any thread.
#include <string_view>

#include "engine/base.h"

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool utf8_valid(std::string_view text);
// The longest prefix of at most max_bytes that does not end inside a multi-byte character.
s64 utf8_prefix_length(std::string_view text, s64 max_bytes);
