#pragma once
// tprint: the "%" formatter behind every log line and message text. Each '%' takes the next
// argument, so the system's message texts appear in the code exactly as they are logged.
// Safe from any thread (no shared state).
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/base.h"

namespace format_detail {

inline void append_arg(std::string& out, std::string_view v) { out.append(v); }
inline void append_arg(std::string& out, const std::string& v) { out.append(v); }
inline void append_arg(std::string& out, const char* v) { out.append(v ? v : "(null)"); }
inline void append_arg(std::string& out, char* v) { append_arg(out, static_cast<const char*>(v)); }
inline void append_arg(std::string& out, char v) { out.push_back(v); }
inline void append_arg(std::string& out, bool v) { out.append(v ? "true" : "false"); }

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append_arg(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <std::floating_point T>
void append_arg(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <typename T>
  requires std::is_enum_v<T>
void append_arg(std::string& out, T v) {
  append_arg(out, static_cast<std::underlying_type_t<T>>(v));
}

inline void append_arg(std::string& out, const void* p) {
  char buf[32];
  buf[0] = '0';
  buf[1] = 'x';
  auto r = std::to_chars(buf + 2, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
  out.append(buf, r.ptr);
}

// Types of other modules format themselves by declaring format_arg(std::string&, const T&)
// where argument-dependent lookup finds it.
template <typename T>
concept Has_Format_Arg = requires(std::string& s, const T& v) { format_arg(s, v); };

template <typename T>
void append_any(std::string& out, const T& v) {
  if constexpr (Has_Format_Arg<T>) {
    format_arg(out, v);
  } else {
    append_arg(out, v);
  }
}

inline void format_rest(std::string& out, std::string_view fmt) { out.append(fmt); }

template <typename First, typename... Rest>
void format_rest(std::string& out, std::string_view fmt, const First& first, const Rest&... rest) {
  // A plain scan: with find() inlined here GCC 12 warns, wrongly, that memchr may read past
  // the view.
  size_t at = 0;
  while (at < fmt.size() && fmt[at] != '%') at++;
  if (at == fmt.size()) {
    out.append(fmt);  // more arguments than placeholders: the extras are dropped
    return;
  }
  out.append(fmt.substr(0, at));
  append_any(out, first);
  format_rest(out, fmt.substr(at + 1), rest...);
}

}  // namespace format_detail

template <typename... Args>
void tprint_append(std::string& out, std::string_view fmt, const Args&... args) {
  format_detail::format_rest(out, fmt, args...);
}

template <typename... Args>
std::string tprint(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  format_detail::format_rest(out, fmt, args...);
  return out;
}
