// UTF-8 checks. Pure functions, safe from any thread.
#include "engine/utf8.h"

// Checks, cuts and decodes UTF-8. The checker and the decoder share their rules: the lead byte
// sets the length and the second byte's range, which excludes overlong forms, surrogates and
// values above U+10FFFF. utf8_valid stops at the first breach, while utf8_decode_next returns
// U+FFFD and lets the caller go on.
bool utf8_valid(std::string_view text) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      i++;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must precede the reads below; n - i cannot wrap because i < n.
    if (n - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (size_t k = 2; k < length; k++) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

s64 utf8_prefix_length(std::string_view text, s64 max_bytes) {
  if (max_bytes <= 0) return 0;
  s64 size = static_cast<s64>(text.size());
  if (size <= max_bytes) return size;
  // text[cut] is the first byte left out. For 'a' and E2 82 AC with max_bytes 3, cut steps from 3
  // to 1, leaving 'a'.
  s64 cut = max_bytes;
  // Step back over continuation bytes so the cut lands before the character they belong to.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return cut;
}

s32 utf8_decode_next(std::string_view text, s64* index) {
  constexpr s32 REPLACEMENT = 0xFFFD;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  s64 n = static_cast<s64>(text.size());
  s64 i = *index;
  // The caller keeps *index below the size; each call moves it on by at least one byte.
  unsigned char lead = bytes[i];
  if (lead < 0x80) {
    *index = i + 1;
    return lead;
  }
  s64 length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte, as in utf8_valid
  s32 code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *index = i + 1;
    return REPLACEMENT;
  }
  for (s64 k = 1; k < length; k++) {
    if (i + k >= n) {
      *index = i + k;
      return REPLACEMENT;
    }
    unsigned char b = bytes[i + k];
    bool fits = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    // The misfit is not skipped, since it may start a character: E2 82 41 gives U+FFFD and leaves
    // the index at 41.
    if (!fits) {
      *index = i + k;
      return REPLACEMENT;
    }
    code = (code << 6) | (b & 0x3F);
  }
  *index = i + length;
  return code;
}
