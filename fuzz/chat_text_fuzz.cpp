// libFuzzer target: the checks on text a player chooses, the chat message rule and the login name
// rule, against a reference written apart from them (UTF-8 decoded code point by code point). A
// difference aborts. Input: the text itself.
#include <cstdlib>
#include <string_view>

#include "game/domain/chat_text.h"
#include "targets/server/adapters/sessions/login_rules.h"

namespace {

// Decodes each sequence and refuses cut or stray continuation bytes, overlong forms, surrogates and
// code points past U+10FFFF.
bool reference_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const u8 lead = u8(text[i]);
    size_t length = 0;
    u32 code = 0;
    if (lead < 0x80)
      length = 1, code = lead;
    else if ((lead & 0xE0) == 0xC0)
      length = 2, code = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
      length = 3, code = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
      length = 4, code = lead & 0x07;
    else
      return false;
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; k++) {
      const u8 next = u8(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const u32 smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

bool has_control_byte(std::string_view text) {
  for (char c : text)
    if (u8(c) < 32 || u8(c) == 127) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool well_formed = reference_utf8(text) && !has_control_byte(text);

  const bool visible = text.find_first_not_of(' ') != std::string_view::npos;
  const bool chat_expected = size >= 1 && s64(size) <= CHAT_MESSAGE_MAX_BYTES && visible && well_formed;
  if (chat_text_valid(text) != chat_expected) std::abort();

  // Names: the same shape, at most 20 bytes; a few four-byte names are reserved on top.
  const bool name_shape = size >= 1 && s64(size) <= LOGIN_NAME_MAX_BYTES && well_formed;
  const bool name_accepted = login_name_acceptable(text);
  if (name_accepted && !name_shape) std::abort();
  if (name_shape && size != 4 && !name_accepted) std::abort();
  return 0;
}
