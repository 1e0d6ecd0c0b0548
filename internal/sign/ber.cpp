/*
 * Reads BER into a tree of berElement values and writes such trees back as DER. readBER parses one
 * element and returns it with the unread rest, recursing into constructed contents. It sets sawBER
 * whenever the input uses a form DER does not allow (an open length, a non-minimal length, a
 * string split into pieces), and it joins such pieces into one primitive so that der() writes them
 * in DER form. The ber* builders make elements to encode, and decodeOID and decodeInt64 turn
 * primitive contents back into values, refusing malformed or non-minimal encodings.
 */
#include "internal/sign/internal.hpp"

#include <charconv>

namespace tesk::sign {
namespace {

using base::Error;
using base::Fail;

// Universal string types whose pieced (constructed) form is joined into one
// primitive string while reading.
bool joinedString(uint32_t tag) {
  switch (tag) {
    case 4: case 12: case 18: case 19: case 20: case 22: case 26: case 28: case 30:
      return true;
    default:
      return false;
  }
}

// Writes v in base 128, high group first, with the top bit set on every octet but the last, so 840
// becomes 0x86 0x48. Ten octets hold any 64-bit value.
void appendBase128(std::string& out, uint64_t v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  while (n > 0) {
    char c = buf[--n];
    if (n > 0) c = static_cast<char>(c | 0x80);
    out.push_back(c);
  }
}

void appendDER(std::string& out, const berElement& e) {
  std::string contents;
  const std::string* body = &e.value;
  // Children are encoded first because the length octets come before a body whose size is known
  // only after encoding.
  if (e.constructed) {
    for (const auto& c : e.children) appendDER(contents, c);
    body = &contents;
  }
  uint8_t id = static_cast<uint8_t>((e.cls << 6) | (e.constructed ? 0x20 : 0));
  // Tags up to 30 fit in the identifier octet; larger tags put 31 there and follow it with the tag
  // in base 128.
  if (e.tag <= 30) {
    out.push_back(static_cast<char>(id | e.tag));
  } else {
    out.push_back(static_cast<char>(id | 31));
    appendBase128(out, e.tag);
  }
  size_t len = body->size();
  // A length under 128 takes one octet. A longer length writes 0x80 plus the count of length
  // octets, then the length big-endian in the fewest octets, so 300 becomes 0x82 0x01 0x2C.
  if (len < 128) {
    out.push_back(static_cast<char>(len));
  } else {
    char octets[sizeof(size_t)];
    int n = 0;
    for (size_t l = len; l != 0; l >>= 8) octets[n++] = static_cast<char>(l & 0xff);
    out.push_back(static_cast<char>(0x80 | n));
    while (n > 0) out.push_back(octets[--n]);
  }
  out += *body;
}

}  // namespace

std::string berElement::der() const {
  std::string out;
  appendDER(out, *this);
  return out;
}

base::Result<berRead> readBER(std::string_view in, int depth, bool& sawBER) {
  // The depth limit bounds recursion on deeply nested input. Two octets, identifier and length,
  // are the least any element can take.
  if (depth > maxBERDepth) return Fail(Error("BER: nested too deep"));
  if (in.size() < 2) return Fail(Error("BER: truncated"));
  auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };

  berElement e;
  size_t pos = 0;
  uint8_t id = byte(pos++);
  e.cls = id >> 6;
  e.constructed = (id & 0x20) != 0;
  e.tag = id & 0x1f;
  if (e.tag == 0x1f) {
    e.tag = 0;
    // A long-form tag may take at most four octets (28 bits), and its last octet, with the top bit
    // clear, must lie within the input.
    for (int n = 0;; ++n) {
      if (pos >= in.size() || n == 4) return Fail(Error("BER: bad tag"));
      uint8_t b = byte(pos++);
      e.tag = (e.tag << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
  }
  if (pos >= in.size()) return Fail(Error("BER: truncated"));
  uint8_t l = byte(pos++);

  std::string_view rest;
  // An open length is allowed only on a constructed element. Children are read until the two zero
  // octets that end it; if the input runs out first, reading the remainder fails as truncated.
  if (l == 0x80) {
    if (!e.constructed) return Fail(Error("BER: a primitive element with an open length"));
    sawBER = true;
    rest = in.substr(pos);
    for (;;) {
      if (rest.size() >= 2 && rest[0] == 0 && rest[1] == 0) {
        rest.remove_prefix(2);
        break;
      }
      auto child = readBER(rest, depth + 1, sawBER);
      if (!child) return Fail(child.error());
      rest = child->rest;
      e.children.push_back(std::move(child->element));
    }
  } else {
    size_t len = l;
    if (l > 0x80) {
      size_t n = l & 0x7f;
      // At most four length octets are allowed, and all of them must be present in the input.
      if (n > 4 || n > in.size() - pos) return Fail(Error("BER: bad length"));
      // A leading zero octet, or the long form used for a length under 128, is valid BER but not
      // minimal, so it is flagged rather than refused.
      if (byte(pos) == 0) sawBER = true;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | byte(pos + i);
      if (len < 128) sawBER = true;
      pos += n;
    }
    // Written as a subtraction so that pos + len cannot overflow.
    if (in.size() - pos < len) return Fail(Error("BER: truncated"));
    std::string_view contents = in.substr(pos, len);
    rest = in.substr(pos + len);
    if (!e.constructed) {
      e.value.assign(contents);
    } else {
      while (!contents.empty()) {
        auto child = readBER(contents, depth + 1, sawBER);
        if (!child) return Fail(child.error());
        contents = child->rest;
        e.children.push_back(std::move(child->element));
      }
    }
  }

  // The children were already read, and joined if they were pieced themselves, so each must now be
  // a primitive with the same universal tag. Their values are joined in order.
  if (e.constructed && e.cls == kUniversal && joinedString(e.tag)) {
    std::string joined;
    for (const auto& c : e.children) {
      if (!c.Is(kUniversal, e.tag)) return Fail(Error("BER: a string in pieces of another type"));
      joined += c.value;
    }
    e.value = std::move(joined);
    e.children.clear();
    e.constructed = false;
    // A pieced string is never DER, so reading one always sets sawBER.
    sawBER = true;
  }
  return berRead{std::move(e), rest};
}

berElement berSequence(std::vector<berElement> children) {
  return berElement{kUniversal, kTagSequence, true, {}, std::move(children)};
}

berElement berSet(std::vector<berElement> children) {
  return berElement{kUniversal, kTagSet, true, {}, std::move(children)};
}

berElement berExplicit(uint32_t n, std::vector<berElement> children) {
  return berElement{kContextSpecific, n, true, {}, std::move(children)};
}

berElement berPrimitive(int cls, uint32_t tag, std::string value) {
  return berElement{cls, tag, false, std::move(value), {}};
}

berElement berOctets(std::string value) {
  return berPrimitive(kUniversal, kTagOctetString, std::move(value));
}

berElement berInteger(int64_t v) {
  // Two's complement, big-endian, in the fewest octets.
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
  size_t start = 0;
  // A leading 0x00 before a byte with its top bit clear, or 0xff before one with it set, only
  // repeats the sign and is dropped. So 128 keeps 00 80, -1 shrinks to ff, and 0 shrinks to 00.
  while (start + 1 < out.size()) {
    uint8_t a = static_cast<uint8_t>(out[start]), b = static_cast<uint8_t>(out[start + 1]);
    if ((a == 0x00 && (b & 0x80) == 0) || (a == 0xff && (b & 0x80) != 0)) {
      ++start;
    } else {
      break;
    }
  }
  return berPrimitive(kUniversal, kTagInteger, out.substr(start));
}

berElement berNull() { return berPrimitive(kUniversal, kTagNull, ""); }

berElement berOID(std::string_view dotted) {
  return berPrimitive(kUniversal, kTagOID, oidContents(dotted));
}

std::string oidContents(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view part = dotted.substr(0, dot);
    uint64_t v = 0;
    // from_chars leaves v at 0 when a part is not a number, so such a part becomes arc 0.
    std::from_chars(part.data(), part.data() + part.size(), v);
    arcs.push_back(v);
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  std::string out;
  if (arcs.size() < 2) return out;
  // The first two arcs share one value, 40·first + second, so "1.2.840" gives 42 (0x2A) followed
  // by 0x86 0x48.
  appendBase128(out, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) appendBase128(out, arcs[i]);
  return out;
}

base::Result<std::string> decodeOID(const berElement& e) {
  if (!e.Is(kUniversal, kTagOID) || e.constructed) return Fail(Error("not an OBJECT IDENTIFIER"));
  const std::string& v = e.value;
  // A last octet with its top bit set would leave an arc unfinished.
  if (v.empty() || (static_cast<uint8_t>(v.back()) & 0x80) != 0) {
    return Fail(Error("a malformed OBJECT IDENTIFIER"));
  }
  std::string out;
  uint64_t arc = 0;
  bool first = true, start = true;
  for (char ch : v) {
    uint8_t b = static_cast<uint8_t>(ch);
    // An arc that starts with 0x80 carries a needless leading zero group.
    if (start && b == 0x80) return Fail(Error("a malformed OBJECT IDENTIFIER"));
    // Refuses before the shift would push high bits out of a 64-bit arc.
    if (arc > (UINT64_MAX >> 7)) return Fail(Error("a malformed OBJECT IDENTIFIER"));
    arc = (arc << 7) | (b & 0x7f);
    start = false;
    if (b & 0x80) continue;
    if (first) {
      // The first value is split back into two arcs, and every value of 80 or more goes to top arc
      // 2, so 42 reads as 1.2.
      uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(arc - 40 * top);
      first = false;
    } else {
      out += "." + std::to_string(arc);
    }
    arc = 0;
    start = true;
  }
  return out;
}

base::Result<int64_t> decodeInt64(const berElement& e) {
  if (!e.Is(kUniversal, kTagInteger) || e.constructed) return Fail(Error("not an INTEGER"));
  const std::string& v = e.value;
  if (v.empty()) return Fail(Error("an empty INTEGER"));
  if (v.size() > 1) {
    uint8_t a = static_cast<uint8_t>(v[0]), b = static_cast<uint8_t>(v[1]);
    // The same rule on a repeated sign octet that berInteger applies when writing.
    if ((a == 0x00 && (b & 0x80) == 0) || (a == 0xff && (b & 0x80) != 0)) {
      return Fail(Error("an INTEGER not minimally encoded"));
    }
  }
  if (v.size() > 8) return Fail(Error("an INTEGER too large"));
  // A negative value starts from all ones so that its sign extends. With eight octets, the eight
  // shifts replace the fill entirely. For example, ff 7f gives -129.
  uint64_t u = (static_cast<uint8_t>(v[0]) & 0x80) ? UINT64_MAX : 0;
  for (char ch : v) u = (u << 8) | static_cast<uint8_t>(ch);
  return static_cast<int64_t>(u);
}

}  // namespace tesk::sign
