/*
 * Encodes and decodes standard base64 and encodes base32 without padding. The encoder packs each
 * three bytes into 24 bits and writes four 6-bit indices into kAlphabet, padding a short tail with
 * "=". The decoder reverses this through kDecode one four-character quantum at a time, skips CR
 * and LF, checks where the padding falls, and reports the input offset of the first fault. Base32
 * streams the bits through a small buffer, five at a time.
 */
#include "internal/base/base64.hpp"

#include <array>
#include <cstdint>

#include "internal/base/format.hpp"

namespace tesk::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0xFF marks every byte outside the alphabet, including "=", CR and LF, which the decoder then
// handles one by one.
constexpr std::array<uint8_t, 256> kDecode = [] {
  std::array<uint8_t, 256> m{};
  m.fill(0xFF);
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}();

// The offset counts input bytes, including any skipped line ends.
Error corrupt(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

bool lineEnd(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  // The exact output size: for 5 bytes, (5+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<unsigned char>(data[i])} << 16 |
                 uint32_t{static_cast<unsigned char>(data[i + 1])} << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // A 1-byte tail gives two characters and "==", and a 2-byte tail gives three characters and "=".
  // For example, "fo" encodes to "Zm8=".
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view src) {
  std::string out;
  // This is only an estimate: line ends make the input longer than the data it holds.
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    // One quantum of up to four characters; `n` of them before any padding.
    uint8_t q[4] = {0, 0, 0, 0};
    int n = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends on a quantum boundary, including empty input, is complete.
        if (j == 0) return out;
        // The offset is the quantum's first character: "Zm8" fails at byte 0.
        return Fail(corrupt(si - static_cast<size_t>(j)));  // a quantum cut short without its padding
      }
      const char in = src[si++];
      const uint8_t v = kDecode[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        q[j] = v;
        continue;
      }
      if (lineEnd(in)) {
        // Retrying the same slot keeps line ends from counting toward the quantum.
        --j;
        continue;
      }
      if (in != '=') return Fail(corrupt(si - 1));
      // Padding after fewer than two data characters cannot complete a byte: "Z===" fails at byte
      // 1.
      if (j < 2) return Fail(corrupt(si - 1));
      if (j == 2) {  // "==" expected; the first is consumed
        while (si < src.size() && lineEnd(src[si])) ++si;
        if (si == src.size()) return Fail(corrupt(src.size()));
        // "Zg=\n=" decodes to "f"; "Zg=" fails at byte 3, the end of the input, and "Zg=x" at byte
        // 2.
        if (src[si] != '=') return Fail(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && lineEnd(src[si])) ++si;
      // Nothing may follow the padding: "Zm8=Zm8=" fails at byte 4.
      if (si < src.size()) return Fail(corrupt(si));  // data after the padding
      // Two data characters give one byte and three give two.
      n = j;
      end = true;
      break;
    }
    // The low bits of the last character that form no whole byte are dropped unchecked, so "Zm9="
    // decodes to "fo".
    const uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    out += static_cast<char>(v >> 16);
    if (n >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (n == 4) out += static_cast<char>(v & 0xFF);
    if (end) return out;
  }
}

std::string EncodeBase32(std::string_view data, bool lower) {
  const char* alphabet = lower ? "abcdefghijklmnopqrstuvwxyz234567" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Rounds up to whole characters: 1 byte takes 2.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : data) {
    // Only the low `bits` bits are still pending; older bits are masked off by "& 31" and drop out
    // of the top of the unsigned buffer.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Remaining bits are padded on the right with zeros: "f" leaves 3 bits, which give the "Y" of
  // "MY".
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace tesk::base
