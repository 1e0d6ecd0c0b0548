#include "internal/monthly/zip.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace tesk::monthly {
namespace {

constexpr uint16_t kVersion = 20;             // 2.0: deflate, folders
constexpr uint16_t kFlagDescriptor = 0x0008;  // CRC and sizes follow the data
constexpr uint16_t kFlagUTF8 = 0x0800;        // the name is UTF-8
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr size_t kLocalHeader = 30, kDescriptor = 16, kDirectoryRecord = 46, kEnd = 22;

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool nonASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Appends `data` as raw deflate (no zlib header) at level 5, in slices, so
// that no buffer of the input's size is needed beside the archive; false,
// with `out` as it was, when `out` would pass `limit` bytes. `data` is below
// 4 GiB. deflateInit2 and deflate fail otherwise only on bad arguments or
// lack of memory, which abort like any other allocation.
bool appendDeflated(std::string& out, std::string_view data, uint64_t limit) {
  z_stream zs{};
  if (deflateInit2(&zs, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  const size_t start = out.size();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char slice[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(slice);
    zs.avail_out = sizeof slice;
    rc = ::deflate(&zs, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
    const size_t n = sizeof slice - zs.avail_out;
    if (out.size() + n > limit) {
      deflateEnd(&zs);
      out.resize(start);
      return false;
    }
    out.append(slice, n);
  }
  deflateEnd(&zs);
  return true;
}

uint32_t crc(std::string_view data) {
  return static_cast<uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace

base::Status ZipWriter::Deflated(std::string_view name, std::string_view data) {
  return add(name, data, kDeflated);
}

base::Status ZipWriter::Stored(std::string_view name, std::string_view data) { return add(name, data, kStored); }

base::Status ZipWriter::add(std::string_view name, std::string_view data, uint16_t method) {
  if (entries_.size() >= kMaxEntries) return base::Fail(ErrZipTooManyEntries);
  if (name.size() > 0xFFFF) {
    return base::Fail(base::Errorf("a ZIP entry name of %d bytes is too long", name.size()));
  }
  const uint64_t offset = out_.size();
  const uint64_t header = kLocalHeader + name.size();
  // Checked before the work of compressing where it can be.
  if (data.size() > max_bytes_ || offset + header + kDescriptor > max_bytes_) return base::Fail(ErrZipTooLarge);
  if (method == kStored && offset + header + data.size() + kDescriptor > max_bytes_) {
    return base::Fail(ErrZipTooLarge);
  }

  entry e{std::string(name), kFlagDescriptor, method, crc(data), 0, data.size(), offset};
  if (nonASCII(name) && base::ValidUTF8(name)) e.flags |= kFlagUTF8;
  put32(out_, 0x04034b50);
  put16(out_, kVersion);
  put16(out_, e.flags);
  put16(out_, e.method);
  put16(out_, 0);  // time
  put16(out_, 0);  // date
  put32(out_, 0);  // CRC-32, compressed and uncompressed size: in the descriptor
  put32(out_, 0);
  put32(out_, 0);
  put16(out_, static_cast<uint16_t>(name.size()));
  put16(out_, 0);  // extra field
  out_ += name;
  if (method == kStored) {
    out_ += data;
  } else if (!appendDeflated(out_, data, max_bytes_ - kDescriptor)) {
    out_.resize(offset);
    return base::Fail(ErrZipTooLarge);
  }
  e.compressed = out_.size() - offset - header;
  put32(out_, 0x08074b50);
  put32(out_, e.crc);
  put32(out_, e.compressed);
  put32(out_, e.size);
  entries_.push_back(std::move(e));
  return base::Ok();
}

base::Result<std::string> ZipWriter::Finish() {
  size_t directory = 0;
  for (const entry& e : entries_) directory += kDirectoryRecord + e.name.size();
  const uint64_t start = out_.size();
  if (start + directory + kEnd > max_bytes_) {
    out_.clear();
    entries_.clear();
    return base::Fail(ErrZipTooLarge);
  }
  std::string out = std::move(out_);
  out_.clear();
  for (const entry& e : entries_) {
    put32(out, 0x02014b50);
    put16(out, kVersion);  // made by: MS-DOS attributes (upper byte 0), version 2.0
    put16(out, kVersion);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);  // time
    put16(out, 0);  // date
    put32(out, e.crc);
    put32(out, e.compressed);
    put32(out, e.size);
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, 0);  // extra field
    put16(out, 0);  // comment
    put16(out, 0);  // disk number
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, e.offset);
    out += e.name;
  }
  put32(out, 0x06054b50);
  put16(out, 0);  // this disk
  put16(out, 0);  // the directory's disk
  put16(out, static_cast<uint16_t>(entries_.size()));
  put16(out, static_cast<uint16_t>(entries_.size()));
  put32(out, directory);
  put32(out, start);
  put16(out, 0);  // comment
  entries_.clear();
  return out;
}

}  // namespace tesk::monthly
