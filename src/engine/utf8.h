#pragma once
// UTF-8 checks for text that arrives from outside. Pure functions, safe from any thread.
#include <string_view>

#include "engine/base.h"

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool utf8_valid(std::string_view text);
// The longest prefix of at most max_bytes that does not end inside a multi-byte character.
s64 utf8_prefix_length(std::string_view text, s64 max_bytes);
// The code point that starts at byte *index, moving *index past it. An ill-formed or cut
// sequence gives U+FFFD and moves past its longest well-formed beginning (at least one byte), so
// the bytes after a broken character still decode. *index must be inside the text.
s32 utf8_decode_next(std::string_view text, s64* index);
