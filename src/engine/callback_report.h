#pragma once
// How callbacks report, in every variant. Each callback can produce two texts,
// both starting with its name and ": ":
//  - a trace text (arguments, " -> ", results), built only while the trace
//    flag is set; it goes to the scan unit's trace line and to the Debug log;
//  - an error text for a failure, built only when someone will read it: the
//    scan unit (trace flag set and a unit installed) or the Debug log.
// Texts are built by a function object so that nothing is composed when
// nobody reads it. Building and delivering never throw, and the caller's
// errno survives both.

#include <cerrno>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace nv::cb {

bool tracing() noexcept;
bool errors_wanted() noexcept;
void deliver_trace(const std::string& text) noexcept;
void deliver_error(const std::string& text) noexcept;

template <class Build>
void trace(Build&& build) noexcept {
  if (!tracing()) return;
  int saved = errno;
  try {
    deliver_trace(build());
  } catch (...) {
    // Out of memory while tracing: the engine still gets its result.
  }
  errno = saved;
}

template <class Build>
void error(Build&& build) noexcept {
  if (!errors_wanted()) return;
  int saved = errno;
  try {
    deliver_error(build());
  } catch (...) {
  }
  errno = saved;
}

// The system's text for an errno value.
std::string sys_text(int err);
// Addresses as "0x" and lower-case hex.
std::string pointer_text(const void* p);
inline std::string pointer_text(uint64_t p) {
  return pointer_text(reinterpret_cast<const void*>(static_cast<uintptr_t>(p)));
}
// A text from the engine; null reads "(null)".
inline std::string_view engine_text(const char* s) { return s ? std::string_view(s) : "(null)"; }

// Builds "Name: label=value label=value -> label=value".
class text_t {
 public:
  explicit text_t(std::string_view name) {
    text_.reserve(96);
    text_.append(name).append(": ");
  }
  text_t& field(std::string_view label, std::string_view value) {
    separate();
    text_.append(label).append(value);
    return *this;
  }
  template <std::integral T>
  text_t& field(std::string_view label, T value) {
    return field(label, std::string_view(std::to_string(value)));
  }
  text_t& pointer(std::string_view label, const void* p) {
    return field(label, std::string_view(pointer_text(p)));
  }
  text_t& fd_field(int fd) { return field("hFile=", fd); }
  // Between arguments and results.
  text_t& arrow() {
    text_.append(fields_ ? " -> " : "-> ");
    fields_ = false;
    return *this;
  }
  // Text appended as is, after a separating space when fields precede it.
  text_t& raw(std::string_view text) {
    text_.append(text);
    fields_ = true;
    return *this;
  }
  // Takes the text out; the builder is spent afterwards.
  std::string str() { return std::move(text_); }

 private:
  void separate() {
    if (fields_) text_.push_back(' ');
    fields_ = true;
  }
  std::string text_;
  bool fields_ = false;
};

// "Name: what: <system text>".
inline std::string sys_error(std::string_view name, std::string_view what, int err) {
  std::string text;
  text.append(name).append(": ").append(what).append(": ").append(sys_text(err));
  return text;
}
// "Name: what".
inline std::string plain_error(std::string_view name, std::string_view what) {
  std::string text;
  text.append(name).append(": ").append(what);
  return text;
}

}  // namespace nv::cb
