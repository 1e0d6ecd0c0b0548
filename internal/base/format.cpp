// A port of Go's fmt.Sprintf (print.go, format.go), restricted to the kinds
// of value an Arg can hold. Comments name the Go functions each piece
// follows, so that the behaviour can be checked against them.
#include "internal/base/format.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/internal.hpp"
#include "internal/base/text.hpp"

namespace tesk::base {

namespace {

// ---------------------------------------------------------------------------
// fmt.

constexpr int kTooLarge = 1000000;

// Widths, precisions and argument indexes beyond ±1e6 are rejected, which keeps the int arithmetic
// in ParseNum from overflowing.
bool TooLarge(int64_t x) { return x > kTooLarge || x < -kTooLarge; }

// fmt.parsenum.
void ParseNum(std::string_view s, size_t start, size_t end, int* num, bool* isnum, size_t* newi) {
  *num = 0;
  *isnum = false;
  // An empty range yields no number and moves the index to end.
  if (start >= end) {
    *newi = end;
    return;
  }
  size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The check comes before each multiply: once the value exceeds 1e6 and another digit follows,
    // the number is dropped and the index jumps to end, so the rest of the format counts as
    // consumed.
    if (TooLarge(*num)) {
      *num = 0;
      *isnum = false;
      *newi = end;
      return;
    }
    *num = *num * 10 + (s[i] - '0');
    *isnum = true;
  }
  *newi = i;
}

// The flags of one verb, reset before each. wid_present and prec_present tell an absent width or
// precision from an explicit 0; sharp_v and plus_v receive '#' and '+' for %v and %w.
struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  bool sharp_v = false;
  int wid = 0;
  int prec = 0;
};

// Accumulates the output of one DoPrintf in buf_; Take moves it out, so it is called once, after
// DoPrintf.
class Printer {
 public:
  Printer(std::span<const Arg> args, std::vector<const Arg*>* wrapped)
      : args_(args), wrapped_(wrapped) {}

  void DoPrintf(std::string_view format);
  std::string Take() { return std::move(buf_); }

 private:
  // -- fmt.fmt (format.go)
  void WritePadding(int n) {
    if (n <= 0) return;
    // Callers that already placed their own zeros turn f_.zero off around Pad, so this pads with
    // spaces for them.
    buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      buf_ += s;
      return;
    }
    // Width counts code points, not bytes; '-' moves the padding to the right.
    int width = f_.wid - static_cast<int>(RuneCount(s));
    if (!f_.minus) {
      WritePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      WritePadding(width);
    }
  }
  std::string_view Truncate(std::string_view s) const {
    if (f_.prec_present) return TruncateRunes(s, static_cast<size_t>(f_.prec));
    return s;
  }
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }
  void FmtSx(std::string_view s, std::string_view digits);
  void FmtQ(std::string_view s);
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloat(double v, int size, char verb, int prec);

  // -- fmt.pp (print.go)
  void PrintArg(const Arg& arg, char32_t verb);
  void FmtBool(bool v, char32_t verb);
  void FmtIntegerP(uint64_t v, bool is_signed, char32_t verb);
  void FmtFloatP(double v, int size, char32_t verb);
  void FmtString(std::string_view v, char32_t verb);
  void PrintStrings(const std::vector<std::string>& v, char32_t verb);
  void BadVerb(char32_t verb);
  void ArgNumber(int* arg_num, std::string_view format, size_t* i, bool* found);
  void IntFromArg(int* arg_num, int* num, bool* is_int);

  std::span<const Arg> args_;
  // Null except under Errorf, where %w of a non-error is a bad verb.
  std::vector<const Arg*>* wrapped_;
  std::string buf_;
  Flags f_;
  // arg_ and element_ tell BadVerb what value to show inside %!verb(...).
  const Arg* arg_ = nullptr;                  // the argument being printed
  const std::string* element_ = nullptr;      // the list element being printed
  // Set while BadVerb prints the offending value, so an error argument then prints its text
  // plainly.
  bool erroring_ = false;
  // Set once any [n] index appears, even a bad one; it suppresses the EXTRA report.
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

// fmt.fmtSbx for strings.
void Printer::FmtSx(std::string_view s, std::string_view digits) {
  // Precision here caps bytes, not code points.
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  // Each byte is two hex digits; ' ' separates the bytes, and with '#' as well each byte gets its
  // own two-character prefix. "ab" under "% #x" takes 4 × 2 + 1 = 9 columns.
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input prints only the padding.
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

// fmt.fmtQ.
void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    Pad(q);
    return;
  }
  std::string q;
  AppendQuoted(q, s, '"', f_.plus);
  Pad(q);
}

// fmt.fmtInteger.
void Printer::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb,
                         std::string_view digits) {
  // ~u + 1 is the magnitude of a negative two's-complement value, also for the most negative
  // int64, whose magnitude 2^63 still fits in uint64.
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 with value 0 prints no digits, only width spaces: "%.0d" of 0 is empty.
    if (prec == 0 && u == 0) {
      bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    // '0' without a precision becomes a digit count filling the width less one column for a sign:
    // "%05d" of -42 builds 0042 and then -0042.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }
  // Digits are built least significant first, so the prefixes below are pushed reversed ("b0" ends
  // up as 0b) and the whole string is reversed at the end.
  std::string rev;  // the number written right to left
  auto ubase = static_cast<uint64_t>(base);
  while (u >= ubase) {
    rev.push_back(digits[u % ubase]);
    u /= ubase;
  }
  rev.push_back(digits[u]);
  while (prec > static_cast<int>(rev.size())) rev.push_back('0');
  if (f_.sharp) {
    switch (base) {
      case 2: rev += "b0"; break;
      case 8:
        // '#' in octal adds a leading 0 only when the number does not already begin with one.
        if (rev.back() != '0') rev.push_back('0');
        break;
      case 16:
        rev.push_back(digits[16]);
        rev.push_back('0');
        break;
      default: break;
    }
  }
  if (verb == 'O') rev += "o0";
  if (negative) {
    rev.push_back('-');
  } else if (f_.plus) {
    rev.push_back('+');
  } else if (f_.space) {
    rev.push_back(' ');
  }
  std::reverse(rev.begin(), rev.end());
  bool old_zero = f_.zero;
  // Zeros are already in the digits, so Pad pads with spaces: "%08.3d" of 5 gives five spaces and
  // 005.
  f_.zero = false;
  Pad(rev);
  f_.zero = old_zero;
}

// fmt.fmtUnicode.
void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  // At least four hex digits, more when the precision asks, so 0x41 gets two leading zeros.
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string tail;
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    tail = " '";
    AppendRune(tail, static_cast<char32_t>(u));
    tail += "'";
  }
  std::string rev;
  while (u >= 16) {
    rev.push_back(kUpperDigits[u & 0xF]);
    --prec;
    u >>= 4;
  }
  rev.push_back(kUpperDigits[u]);
  --prec;
  for (; prec > 0; --prec) rev.push_back('0');
  rev += "+U";
  std::reverse(rev.begin(), rev.end());
  rev += tail;
  bool old_zero = f_.zero;
  f_.zero = false;
  Pad(rev);
  f_.zero = old_zero;
}

// fmt.fmtC.
void Printer::FmtC(uint64_t c) {
  char32_t r = c > kMaxRune ? kReplacementChar : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  Pad(s);
}

// fmt.fmtQc.
void Printer::FmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kReplacementChar : static_cast<char32_t>(c);
  std::string s;
  AppendQuotedRune(s, r, f_.plus);
  Pad(s);
}

// fmt.fmtFloat.
void Printer::FmtFloat(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // The leading '+' makes num always start with a sign: it is dropped when AppendFloat wrote its
  // own ("-1.5", "+Inf") and kept otherwise ("+1.5", "+NaN").
  std::string num = "+";
  AppendFloat(num, v, verb, prec, size);
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  } else {
    num[0] = '+';
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Inf and NaN are never zero-padded, and NaN loses its sign unless ' ' or '+' was given.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  // '#' keeps a decimal point and, for %v, %g, %G and %x, pads with zeros up to prec significant
  // digits, 6 when unset. Digits count from the first nonzero one; the exponent is split off and
  // put back after.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
      case 'x':
        digits = prec == -1 ? 6 : prec;
        break;
      default: break;
    }
    std::string tail;
    bool has_decimal_point = false;
    bool saw_nonzero_digit = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_decimal_point = true;
        continue;
      }
      // In hex output 'e' is a digit, so only 'p' ends the mantissa there.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero_digit = true;
      if (saw_nonzero_digit) --digits;
    }
    if (!has_decimal_point) {
      // A lone 0 counts as one digit: 0 under "%#g" becomes 0.00000.
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    for (; digits > 0; --digits) num.push_back('0');
    num += tail;
  }
  // A sign prints when '+' was given or when it is '-' or the ' ' set above; with '0' the zeros go
  // between sign and digits: 3.14159 under "%+08.2f" gives +0003.14.
  if (f_.plus || num[0] != '+') {
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

// fmt.(*pp).badVerb.
void Printer::BadVerb(char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_.push_back('(');
  // Inside a []string the element is shown as a string; otherwise the argument's type and %v text:
  // "%d" of "x" gives %!d(string=x).
  if (element_ != nullptr) {
    buf_ += "string=";
    FmtS(*element_);
  } else if (arg_ != nullptr) {
    buf_ += arg_->type_name();
    buf_.push_back('=');
    // PrintArg reassigns arg_, so it is restored after the nested print.
    const Arg* a = arg_;
    PrintArg(*a, 'v');
    arg_ = a;
  } else {
    buf_ += "<nil>";
  }
  buf_.push_back(')');
  erroring_ = false;
}

void Printer::FmtBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    FmtBoolean(v);
  } else {
    BadVerb(verb);
  }
}

// fmt.(*pp).fmtInteger.
void Printer::FmtIntegerP(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v of an unsigned prints it in hex with the '#' prefix; a signed value stays decimal. The
      // caller's '#' is restored afterwards.
      if (f_.sharp_v && !is_signed) {
        bool sharp = f_.sharp;
        f_.sharp = true;
        FmtInteger(v, 16, false, 'v', kLowerDigits);
        f_.sharp = sharp;
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      }
      break;
    case 'd': FmtInteger(v, 10, is_signed, verb, kLowerDigits); break;
    case 'b': FmtInteger(v, 2, is_signed, verb, kLowerDigits); break;
    case 'o':
    case 'O': FmtInteger(v, 8, is_signed, verb, kLowerDigits); break;
    case 'x': FmtInteger(v, 16, is_signed, verb, kLowerDigits); break;
    case 'X': FmtInteger(v, 16, is_signed, verb, kUpperDigits); break;
    // %c, %q and %U take the integer as a code point.
    case 'c': FmtC(v); break;
    case 'q': FmtQc(v); break;
    case 'U': FmtUnicode(v); break;
    default: BadVerb(verb); break;
  }
}

// fmt.(*pp).fmtFloat.
void Printer::FmtFloatP(double v, int size, char32_t verb) {
  switch (verb) {
    // Verbs without a precision print the shortest digits (-1); %f, %e and %E default to 6, and %F
    // is %f.
    case 'v': FmtFloat(v, size, 'g', -1); break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloat(v, size, static_cast<char>(verb), -1); break;
    case 'f':
    case 'e':
    case 'E': FmtFloat(v, size, static_cast<char>(verb), 6); break;
    case 'F': FmtFloat(v, size, 'f', 6); break;
    default: BadVerb(verb); break;
  }
}

// fmt.(*pp).fmtString.
void Printer::FmtString(std::string_view v, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      break;
    case 's': FmtS(v); break;
    case 'x': FmtSx(v, kLowerDigits); break;
    case 'X': FmtSx(v, kUpperDigits); break;
    case 'q': FmtQ(v); break;
    default: BadVerb(verb); break;
  }
}

// fmt.(*pp).printValue for a []string.
void Printer::PrintStrings(const std::vector<std::string>& v, char32_t verb) {
  // arg_ is cleared so a bad verb reports the element, not the list; both are restored at the end.
  const Arg* saved = arg_;
  arg_ = nullptr;
  // %#v quotes each element, giving []string{"a", "b"}; otherwise [a b]. An empty list prints []
  // or []string{}.
  if (f_.sharp_v) {
    buf_ += "[]string{";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) buf_ += ", ";
      element_ = &v[i];
      FmtString(v[i], verb);
    }
    buf_.push_back('}');
  } else {
    buf_.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) buf_.push_back(' ');
      element_ = &v[i];
      FmtString(v[i], verb);
    }
    buf_.push_back(']');
  }
  element_ = nullptr;
  arg_ = saved;
}

// fmt.(*pp).printArg (with handleMethods for errors and Stringers).
void Printer::PrintArg(const Arg& arg, char32_t verb) {
  arg_ = &arg;
  element_ = nullptr;
  // %T prints the type name for every kind.
  if (verb == 'T') {
    FmtS(arg.type_name());
    return;
  }
  if (verb == 'w') {
    // Errorf wraps only errors; elsewhere %w is %v.
    bool is_error = arg.kind() == Arg::Kind::kError || arg.kind() == Arg::Kind::kSentinel;
    if (wrapped_ != nullptr && !is_error) {
      BadVerb(verb);
      return;
    }
    verb = 'v';
  }
  switch (arg.kind()) {
    case Arg::Kind::kBool: FmtBool(arg.bool_value(), verb); break;
    case Arg::Kind::kFloat:
      // float32 arguments are formatted at 32 bits so their shortest digits are those of the
      // float.
      FmtFloatP(arg.float_value(), arg.type_name() == "float32" ? 32 : 64, verb);
      break;
    case Arg::Kind::kInt: FmtIntegerP(static_cast<uint64_t>(arg.int_value()), true, verb); break;
    case Arg::Kind::kUint: FmtIntegerP(arg.uint_value(), false, verb); break;
    case Arg::Kind::kChar:
      // A rune is Go's int32, a byte its uint8.
      FmtIntegerP(static_cast<uint64_t>(arg.int_value()), arg.type_name() != "uint8", verb);
      break;
    case Arg::Kind::kString: FmtString(arg.str(), verb); break;
    case Arg::Kind::kError:
    case Arg::Kind::kSentinel:
      if (erroring_) {
        FmtS(arg.str());
        break;
      }
      // Errors take only the string verbs.
      switch (verb) {
        case 'v':
        case 's':
        case 'x':
        case 'X':
        case 'q': FmtString(arg.str(), verb); break;
        default: BadVerb(verb); break;
      }
      break;
    case Arg::Kind::kStrings:
      if (arg.strings() == nullptr) {
        buf_ += "[]";
      } else {
        PrintStrings(*arg.strings(), verb);
      }
      break;
  }
}

// fmt.(*pp).argNumber with fmt.parseArgNumber.
void Printer::ArgNumber(int* arg_num, std::string_view format, size_t* i, bool* found) {
  *found = false;
  // No '[' at i: nothing is consumed and found stays false.
  if (format.size() <= *i || format[*i] != '[') return;
  reordered_ = true;
  std::string_view rest = format.substr(*i);
  int index = 0;
  size_t wid = 1;
  bool ok = false;
  // "[n]" needs at least three characters; the scan stops at the first ']' and the text between
  // must be digits only.
  if (rest.size() >= 3) {
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        int width = 0;
        bool isnum = false;
        size_t newi = 0;
        ParseNum(rest, 1, k, &width, &isnum, &newi);
        // Non-digits: the brackets are skipped but the index is bad. Without any ']' only the '['
        // is skipped.
        if (!isnum || newi != k) {
          wid = k + 1;
        } else {
          // Indexes in the format are 1-based, so [1] is args_[0] and [0] is out of range.
          index = width - 1;
          wid = k + 1;
          ok = true;
        }
        break;
      }
    }
  }
  // Out of range or malformed marks the verb BADINDEX; found still reports a well-formed number,
  // so "%[5]d" with two arguments prints %!d(BADINDEX).
  if (ok && 0 <= index && index < static_cast<int>(args_.size())) {
    *arg_num = index;
    *i += wid;
    *found = true;
    return;
  }
  good_arg_num_ = false;
  *i += wid;
  *found = ok;
}

// fmt.intFromArg.
void Printer::IntFromArg(int* arg_num, int* num, bool* is_int) {
  *num = 0;
  *is_int = false;
  // Past the last argument: no value, and arg_num is not advanced.
  if (*arg_num >= static_cast<int>(args_.size())) return;
  const Arg& a = args_[static_cast<size_t>(*arg_num)];
  // Only integer kinds that fit an int give a value; any other argument is still consumed.
  switch (a.kind()) {
    case Arg::Kind::kInt:
    case Arg::Kind::kChar:
      if (a.int_value() >= std::numeric_limits<int>::min() &&
          a.int_value() <= std::numeric_limits<int>::max()) {
        *num = static_cast<int>(a.int_value());
        *is_int = true;
      }
      break;
    case Arg::Kind::kUint:
      if (a.uint_value() <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        *num = static_cast<int>(a.uint_value());
        *is_int = true;
      }
      break;
    default: break;
  }
  ++*arg_num;
  // Values past ±1e6 are rejected too, so "%*d" with width 2000000 prints %!(BADWIDTH).
  if (TooLarge(*num)) {
    *num = 0;
    *is_int = false;
  }
}

// fmt.(*pp).doPrintf.
void Printer::DoPrintf(std::string_view format) {
  const size_t end = format.size();
  int arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  std::vector<const Arg*> wrapped;
  const int nargs = static_cast<int>(args_.size());
  for (size_t i = 0; i < end;) {
    good_arg_num_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_ += format.substr(lasti, i - lasti);
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // only allow zero padding to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        // '-' cancels an earlier '0', so padding on the right is never zeros.
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    // An index before '*' selects the width argument, as in "%[2]*[1]d".
    ArgNumber(&arg_num, format, &i, &after_index);

    if (i < end && format[i] == '*') {
      ++i;
      IntFromArg(&arg_num, &f_.wid, &f_.wid_present);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative '*' width means left-justify.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      ParseNum(format, i, end, &f_.wid, &f_.wid_present, &i);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      ArgNumber(&arg_num, format, &i, &after_index);
      if (i < end && format[i] == '*') {
        ++i;
        IntFromArg(&arg_num, &f_.prec, &f_.prec_present);
        // A negative '*' precision is treated as absent and reported as BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        ParseNum(format, i, end, &f_.prec, &f_.prec_present, &i);
        // A '.' with no digits means precision 0: "%.f" of 2.5 prints 2.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // An index after the width or precision, as in "%6.2[1]f", read only when an index just before
    // was not left unused.
    if (!after_index) ArgNumber(&arg_num, format, &i, &after_index);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    // A non-ASCII verb is decoded as a whole code point so the error text shows it intact.
    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) verb = DecodeRune(format, i, &size);
    i += size;

    // "%%" consumes no argument.
    if (verb == '%') {
      buf_.push_back('%');
    } else if (!good_arg_num_) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= nargs) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      const Arg& arg = args_[static_cast<size_t>(arg_num)];
      // For %v and %w, '#' and '+' move into sharp_v and plus_v so they do not act as the integer
      // and float flags.
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      // Only error arguments of %w are recorded for wrapping.
      if (verb == 'w' && wrapped_ != nullptr &&
          (arg.kind() == Arg::Kind::kError || arg.kind() == Arg::Kind::kSentinel)) {
        wrapped.push_back(&arg);
      }
      PrintArg(arg, verb);
      // arg_num moves on only after a value is printed.
      ++arg_num;
    }
  }

  // Extras are reported only when the format used no index, with flags cleared so they print
  // plainly: Format("%d", 1, "x") gives 1%!(EXTRA string=x).
  if (!reordered_ && arg_num < nargs) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (int k = arg_num; k < nargs; ++k) {
      if (k > arg_num) buf_ += ", ";
      const Arg& arg = args_[static_cast<size_t>(k)];
      buf_ += arg.type_name();
      buf_.push_back('=');
      PrintArg(arg, 'v');
    }
    buf_.push_back(')');
  }

  if (wrapped_ != nullptr) {
    // In argument order, each argument once (Go sorts the indexes when the
    // format reorders them). The arguments lie in one array.
    std::sort(wrapped.begin(), wrapped.end(), std::less<const Arg*>());
    // "%[1]w %[1]w" records the same argument twice; it is kept once.
    wrapped.erase(std::unique(wrapped.begin(), wrapped.end()), wrapped.end());
    wrapped_->insert(wrapped_->end(), wrapped.begin(), wrapped.end());
  }
}



}  // namespace

std::string FormatArgs(std::string_view format, std::span<const Arg> args,
                       std::vector<const Arg*>* wrapped) {
  Printer p(args, wrapped);
  p.DoPrintf(format);
  return p.Take();
}

Error WrapArgs(std::string message, const std::vector<const Arg*>& wrapped) {
  std::vector<Error> named;  // Errors made from Sentinels, kept alive for Wrapping
  // The reserve matters: emplace_back never outgrows it, so the pointers into named taken below
  // stay valid.
  named.reserve(wrapped.size());
  std::vector<const Error*> errors;
  errors.reserve(wrapped.size());
  // Arguments whose error or sentinel pointer is null are skipped.
  for (const Arg* a : wrapped) {
    if (a->kind() == Arg::Kind::kError && a->error() != nullptr) {
      errors.push_back(a->error());
    } else if (a->kind() == Arg::Kind::kSentinel && a->sentinel() != nullptr) {
      named.emplace_back(*a->sentinel());
      errors.push_back(&named.back());
    }
  }
  return Error::Wrapping(std::move(message), errors);
}

std::string Count(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace tesk::base
