// A small BER reader and DER writer for the PKCS#12 files emisores upload.
// Certification authorities and Windows export PKCS#12 in BER (indefinite
// lengths, strings in pieces, long-form lengths), which OpenSSL's decoder
// does not accept everywhere we need it to; pkcs12_ber.cpp uses these to
// rewrite such files into DER. Internal to package sign; pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace tesk::sign {

// Deepest nesting the reader accepts: the outermost element is at depth 0.
inline constexpr int maxBERDepth = 40;

// Identifier classes (the top two bits of the identifier octet).
inline constexpr int kUniversal = 0;
inline constexpr int kContextSpecific = 2;

// Universal tags used by the PKCS#12 code.
inline constexpr uint32_t kTagInteger = 2;
inline constexpr uint32_t kTagOctetString = 4;
inline constexpr uint32_t kTagNull = 5;
inline constexpr uint32_t kTagOID = 6;
inline constexpr uint32_t kTagSequence = 16;
inline constexpr uint32_t kTagSet = 17;

// One parsed element. A primitive element keeps its contents in `value`; a
// constructed one its elements in `children`. Strings that arrived in pieces
// are joined into one primitive element while reading.
struct berElement {
  int cls = kUniversal;
  uint32_t tag = 0;
  bool constructed = false;
  std::string value;
  std::vector<berElement> children;

  bool Is(int c, uint32_t t) const { return cls == c && tag == t; }
  // The element's DER encoding: children in their order (a SET is not
  // re-sorted), lengths in the fewest octets.
  std::string der() const;
};

struct berRead {
  berElement element;
  std::string_view rest;  // the bytes after the element
};

// Reads one element from the front of `in` at nesting `depth`. Sets
// `sawBER` whenever it meets a form that DER does not allow (an indefinite
// length, a non-minimal length, a string in pieces); never clears it.
base::Result<berRead> readBER(std::string_view in, int depth, bool& sawBER);

// Builders for the DER that this package writes itself.
berElement berSequence(std::vector<berElement> children);
berElement berSet(std::vector<berElement> children);
// A constructed context-specific [n] holding `children` (EXPLICIT tagging).
berElement berExplicit(uint32_t n, std::vector<berElement> children);
berElement berPrimitive(int cls, uint32_t tag, std::string value);
berElement berOctets(std::string value);
berElement berInteger(int64_t v);
berElement berNull();
// An OBJECT IDENTIFIER from its dotted form ("1.2.840.113549.1.7.1"); the
// text must be a valid identifier (these are constants of the code).
berElement berOID(std::string_view dotted);

// The contents octets of an OBJECT IDENTIFIER in dotted form.
std::string oidContents(std::string_view dotted);
// Decodes an element as an OBJECT IDENTIFIER into dotted form.
base::Result<std::string> decodeOID(const berElement& e);
// Decodes an element as an INTEGER that fits in a signed 64-bit number
// (DER rules: not empty, minimally encoded).
base::Result<int64_t> decodeInt64(const berElement& e);

}  // namespace tesk::sign
