// A ZIP archive written in memory in one pass, without ZIP64: the month's
// workbook (deflated entries) and the archive of a month's printed CFE
// (stored entries). Every entry has a local header with zero CRC and sizes
// (flag 0x0008), its data, and a data descriptor; then the central directory
// and its end record. Times and dates are zero, so equal input gives equal
// bytes. A writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tesk::monthly {

inline constexpr base::Sentinel ErrZipTooManyEntries{"a ZIP archive without ZIP64 holds at most 65535 entries"};
inline constexpr base::Sentinel ErrZipTooLarge{"a ZIP archive without ZIP64 must stay under 4 GiB"};

class ZipWriter {
 public:
  // The largest size or offset a field of the archive may hold; 0xFFFFFFFF
  // itself would tell readers to look for ZIP64 records.
  static constexpr uint64_t kMaxBytes = 0xFFFFFFFEu;
  static constexpr size_t kMaxEntries = 0xFFFF;

  // `max_bytes` is lowered only by tests, to reach the limit cheaply.
  explicit ZipWriter(uint64_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // Adds an entry compressed as raw deflate at level 5. A name with
  // non-ASCII characters in valid UTF-8 is marked as UTF-8. Fails with
  // ErrZipTooManyEntries past 65535 entries and with ErrZipTooLarge when a
  // size or offset would pass the limit; the archive is then unchanged.
  base::Status Deflated(std::string_view name, std::string_view data);
  // Adds an entry stored as it is (method 0); fails as Deflated.
  base::Status Stored(std::string_view name, std::string_view data);
  // The archive: the entries so far, their central directory and its end
  // record. An archive without entries is the end record alone. Fails with
  // ErrZipTooLarge when the directory would pass the limit. The writer is
  // left empty, ready for another archive, either way.
  base::Result<std::string> Finish();

  size_t entries() const { return entries_.size(); }

 private:
  struct entry {
    std::string name;
    uint16_t flags;
    uint16_t method;
    uint32_t crc;
    uint64_t compressed;
    uint64_t size;
    uint64_t offset;
  };
  base::Status add(std::string_view name, std::string_view data, uint16_t method);

  uint64_t max_bytes_;
  std::string out_;
  std::vector<entry> entries_;
};

}  // namespace tesk::monthly
