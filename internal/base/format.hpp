// Go-style formatting: Format("%s: %w", what, err) with the verbs the
// system's messages are written in, so that a message text can be pasted
// as it stands. Supported: %s %d %q %v %w %T %% %f %g %x %X %c %t, flags
// '-', '0', '+', ' ', '#', width and precision (also '*'), and indexed
// arguments (%[1]s). Widths and precisions of strings count characters
// (code points), never bytes. Independent of the process locale.
//
// Errorf makes an Error whose message is the formatted text and which wraps
// every Error given to a %w verb.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"

namespace tesk::base {

// One formatting argument. Borrowed: it must not outlive the call.
class Arg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kSentinel, kStrings, kChar };

  Arg(std::string_view s) : kind_(Kind::kString), str_(s), type_("string") {}
  Arg(const std::string& s) : kind_(Kind::kString), str_(s), type_("string") {}
  Arg(const char* s) : kind_(Kind::kString), str_(s ? s : ""), type_("string") {}
  Arg(bool b) : kind_(Kind::kBool), bool_(b), type_("bool") {}
  Arg(char c) : kind_(Kind::kChar), int_(static_cast<unsigned char>(c)), type_("uint8") {}
  Arg(char32_t c) : kind_(Kind::kChar), int_(static_cast<int64_t>(c)), type_("int32") {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kInt), int_(v), type_("int") {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char32_t>)
  Arg(T v) : kind_(Kind::kUint), uint_(v), type_("uint") {}
  Arg(double v) : kind_(Kind::kFloat), float_(v), type_("float64") {}
  Arg(float v) : kind_(Kind::kFloat), float_(v), type_("float32") {}
  Arg(const Error& e) : kind_(Kind::kError), error_(&e), str_(e.message()), type_("error") {}
  Arg(const Sentinel& s) : kind_(Kind::kSentinel), sentinel_(&s), str_(s.text()), type_("error") {}
  Arg(const std::vector<std::string>& v) : kind_(Kind::kStrings), strings_(&v), type_("[]string") {}
  // Anything with a String() method formats as that text (Go's Stringer).
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Arg(const T& v) : kind_(Kind::kString), owned_(v.String()), type_(TypeNameOf<T>()) {
    str_ = owned_;
  }
  // Enumerations format as their integer value.
  template <class T>
    requires std::is_enum_v<T>
  Arg(T v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)), type_("int") {}

  Arg(const Arg& o) { *this = o; }
  Arg& operator=(const Arg& o) {
    kind_ = o.kind_; int_ = o.int_; uint_ = o.uint_; float_ = o.float_; bool_ = o.bool_;
    error_ = o.error_; sentinel_ = o.sentinel_; strings_ = o.strings_; owned_ = o.owned_; type_ = o.type_;
    str_ = o.str_.data() == o.owned_.data() ? std::string_view(owned_) : o.str_;
    return *this;
  }

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  bool bool_value() const { return bool_; }
  const Error* error() const { return error_; }
  const Sentinel* sentinel() const { return sentinel_; }
  const std::vector<std::string>* strings() const { return strings_; }
  std::string_view type_name() const { return type_; }

 private:
  template <class T>
  static std::string_view TypeNameOf() {
    if constexpr (requires { T::kTypeName; }) {
      return T::kTypeName;
    } else {
      return "value";
    }
  }

  Kind kind_ = Kind::kString;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  bool bool_ = false;
  const Error* error_ = nullptr;
  const Sentinel* sentinel_ = nullptr;
  const std::vector<std::string>* strings_ = nullptr;
  std::string owned_;
  std::string_view str_;
  std::string_view type_;
};

// Formats `args` by `format`. `wrapped`, when given, receives the
// arguments (errors or named errors) that %w verbs consumed, in order. Bad verbs and missing or extra
// arguments are written into the text as Go writes them (%!d(string=x),
// %!s(MISSING), %!(EXTRA ...)).
std::string FormatArgs(std::string_view format, std::span<const Arg> args,
                       std::vector<const Arg*>* wrapped = nullptr);

// The error Errorf makes from a formatted message and its %w arguments.
Error WrapArgs(std::string message, const std::vector<const Arg*>& wrapped);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return FormatArgs(format, list);
  }
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::vector<const Arg*> wrapped;
  if constexpr (sizeof...(A) == 0) {
    return Error(FormatArgs(format, {}, &wrapped));
  } else {
    const Arg list[] = {Arg(args)...};
    std::string msg = FormatArgs(format, list, &wrapped);
    return WrapArgs(std::move(msg), wrapped);
  }
}

// Go's strconv.Quote: double-quoted, printable Unicode kept, everything else
// escaped (\n, \t, \", \\, \xff for an invalid byte, \u00a0, \U0001f600).
std::string Quote(std::string_view s);

// `s` as it is, but for its control characters (C0, DEL, C1) and invalid
// UTF-8 bytes, which are escaped as Quote escapes them ("\x1b", "\a",
// "\u009b", "\xff"): outside text made safe to print on a terminal.
std::string EscapeControls(std::string_view s);

// Text of several lines from outside: each line as EscapeControls makes it,
// the line feeds between them kept.
std::string EscapeControlLines(std::string_view text);

// A count and its noun: "1 problem", "0 problems", "3 problems" (`one` for
// exactly 1, `many` otherwise).
std::string Count(int64_t n, std::string_view one, std::string_view many);

}  // namespace tesk::base
