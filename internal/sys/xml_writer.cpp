/*
 * Produces XML text: AppendEscaped turns arbitrary bytes into character data or attribute values,
 * replacing invalid UTF-8 and characters XML forbids with U+FFFD. XMLWriter appends to out_ and
 * keeps a stack of open elements whose has_children flag tells Close whether the end tag goes on
 * its own line. In the indented layout StartLine begins each child on a new line, two spaces per
 * open element; each Close must match an earlier Open.
 */
#include "internal/sys/xml_writer.hpp"

#include <algorithm>

#include "internal/base/text.hpp"

namespace tesk::sys {
namespace {

// Printable ASCII that needs no reference, copied as it is.
bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
}

}  // namespace

bool IsXMLChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Bytes needing no change are copied a run at a time; each other byte or UTF-8 sequence is written
// as a reference, copied, or replaced with U+FFFD.
void AppendEscaped(std::string& out, std::string_view s) {
  // Runs of plain characters are copied at once.
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // Quotes become numeric references so the result fits inside either kind of quote; tab, LF
        // and CR become references so a parser's attribute-value and line-end normalization gives
        // them back unchanged.
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default:
          if (IsXMLChar(c)) {
            out += static_cast<char>(c);
          } else {
            base::AppendRune(out, base::kReplacementChar);
          }
      }
      ++i;
      continue;
    }
    size_t size = 0;
    const char32_t r = base::DecodeRune(s, i, &size);
    // Replacing one byte at a time keeps the scan moving, so a lone byte 0xC3 yields one U+FFFD.
    if (r == base::kReplacementChar && size == 1) {
      base::AppendRune(out, base::kReplacementChar);  // an invalid byte
    } else if (!IsXMLChar(r)) {
      base::AppendRune(out, base::kReplacementChar);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s);
  return out;
}

void XMLWriter::Declaration() {
  out_ += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  if (layout_ == Layout::kIndented) out_ += '\n';
}

// Marks the parent as having children before indenting, which makes Close put the parent's end tag
// on its own line; in the compact layout nothing else happens.
void XMLWriter::StartLine() {
  if (!stack_.empty()) stack_.back().has_children = true;
  if (layout_ != Layout::kIndented) return;
  if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void XMLWriter::Open(std::string_view name, const XMLAttrs& attrs) {
  StartLine();
  out_ += '<';
  out_ += name;
  for (const auto& [key, value] : attrs) {
    out_ += ' ';
    out_ += key;
    out_ += "=\"";
    AppendEscaped(out_, value);
    out_ += '"';
  }
  out_ += '>';
  stack_.push_back({std::string(name), false});
}

void XMLWriter::Close() {
  // Needs an element still open from Open; one that received no child through StartLine or Leaf
  // keeps its end tag on the same line, as in <a></a>.
  Open_ top = std::move(stack_.back());
  stack_.pop_back();
  if (top.has_children && layout_ == Layout::kIndented) {
    if (out_.back() != '\n') out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
  }
  out_ += "</";
  out_ += top.name;
  out_ += '>';
  if (layout_ == Layout::kIndented && stack_.empty()) {
    // The caller adds the document's final line feed.
  }
}

void XMLWriter::Leaf(std::string_view name, std::string_view text) {
  // Any byte 0x80 or above, control byte or markup character sends the text to the escaping path
  // below, which produces the same layout.
  if (std::ranges::all_of(text, [](char c) { return plain(static_cast<unsigned char>(c)); })) {
    // Text without references: the line is written in one step.
    if (!stack_.empty()) stack_.back().has_children = true;
    const bool indented = layout_ == Layout::kIndented;
    const bool newline = indented && !out_.empty() && out_.back() != '\n';
    const size_t indent = indented ? stack_.size() * 2 : 0;
    const size_t at = out_.size();
    // For name "id", text "42", indent 4 and no line feed, size grows by 4 + 2*2 + 2 + 5 = 15 for
    // "    <id>42</id>", the 5 being the bytes < > < / >.
    const size_t size = at + (newline ? 1 : 0) + indent + 2 * name.size() + text.size() + 5;
    out_.resize_and_overwrite(size, [&](char* p, size_t) {
      p += at;
      if (newline) *p++ = '\n';
      p = std::fill_n(p, indent, ' ');
      *p++ = '<';
      p = std::ranges::copy(name, p).out;
      *p++ = '>';
      p = std::ranges::copy(text, p).out;
      *p++ = '<';
      *p++ = '/';
      p = std::ranges::copy(name, p).out;
      *p = '>';
      return size;
    });
    return;
  }
  StartLine();
  out_ += '<';
  out_ += name;
  out_ += '>';
  AppendEscaped(out_, text);
  out_ += "</";
  out_ += name;
  out_ += '>';
}

// Writes without StartLine, so it neither indents nor marks the parent as having children. Each
// "]]>" in text is split across two sections: "a]]>b" becomes <![CDATA[a]]]]><![CDATA[>b]]>, which
// a parser reads back as a]]>b.
void XMLWriter::CData(std::string_view text) {
  out_ += "<![CDATA[";
  for (size_t end; (end = text.find("]]>")) != std::string_view::npos; text.remove_prefix(end + 3)) {
    out_ += text.substr(0, end);
    out_ += "]]]]><![CDATA[>";
  }
  out_ += text;
  out_ += "]]>";
}

}  // namespace tesk::sys
