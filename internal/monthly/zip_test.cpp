/*
 * Checks ZipWriter from outside. It builds archives and has them read by an unzip test and by a
 * reader that reports each entry's name, flags, method and size. It then reads raw header fields
 * at fixed offsets. It pushes the writer to its entry count and byte limits and checks that a
 * refused entry leaves the archive unchanged.
 */
#include "internal/monthly/zip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/monthly/testing.hpp"

namespace tesk::monthly {
namespace {

// Reads a little-endian 32-bit value, folding bytes in from the highest (at+3) down to at; the
// caller keeps at+3 inside the string.
uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
// Reads a little-endian 16-bit value at `at`, low byte first.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

TEST(Zip, IndependentReadersAcceptDeflatedAndStoredEntries) {
  const std::string text(5000, 'x');
  const std::string binary("\0\x01\xff%PDF", 7);
  ZipWriter zip;
  ASSERT_TRUE(zip.Deflated("a/text.xml", text));
  ASSERT_TRUE(zip.Stored("1-A-2.pdf", binary));
  ASSERT_TRUE(zip.Deflated("empty", ""));
  ASSERT_TRUE(zip.Stored("año.pdf", "ñ"));
  auto bytes = zip.Finish();
  ASSERT_TRUE(bytes);

  const testing::UnzipResult unzip = testing::UnzipTest(*bytes);
  EXPECT_EQ(unzip.exit_status, 0) << unzip.output;

  auto read = testing::ReadZip(*bytes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->Find("bad")->is_null());
  const auto& entries = read->Find("entries")->items();
  ASSERT_EQ(entries.size(), 4u);
  struct want {
    const char* name;
    int flags, method;
    size_t size;
  };
  // "año.pdf" adds the UTF-8 name flag 0x0800 to 0x0008, giving 0x0808; its size 2 is the two
  // UTF-8 bytes of "ñ".
  const want wants[] = {{"a/text.xml", 0x0008, 8, 5000}, {"1-A-2.pdf", 0x0008, 0, 7}, {"empty", 0x0008, 8, 0},
                        {"año.pdf", 0x0808, 0, 2}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].Find("name")->text(), wants[i].name);
    EXPECT_EQ(entries[i].Find("flags")->text(), std::to_string(wants[i].flags)) << wants[i].name;
    EXPECT_EQ(entries[i].Find("method")->text(), std::to_string(wants[i].method)) << wants[i].name;
    EXPECT_EQ(entries[i].Find("size")->text(), std::to_string(wants[i].size)) << wants[i].name;
  }
  EXPECT_EQ(entries[0].Find("content")->text(), text);

  // The first local header: version 20, flag 0x0008, deflate, zero time,
  // date, CRC and sizes; its data descriptor follows the data.
  const std::string& b = *bytes;
  EXPECT_EQ(U32(b, 0), 0x04034b50u);
  EXPECT_EQ(U16(b, 4), 20);
  EXPECT_EQ(U16(b, 6), 0x0008);
  EXPECT_EQ(U16(b, 8), 8);
  // Offsets 10 and 12 hold the time and date, zero so that equal input gives equal bytes.
  for (size_t at : {10, 12}) EXPECT_EQ(U16(b, at), 0);
  // CRC, compressed and uncompressed sizes stay zero here because flag 0x0008 puts them in the
  // data descriptor.
  for (size_t at : {14, 18, 22}) EXPECT_EQ(U32(b, at), 0u);
  // The name length, 10 bytes for "a/text.xml"; offset 28 is the extra field length.
  EXPECT_EQ(U16(b, 26), 10);
  EXPECT_EQ(U16(b, 28), 0);
  // The end record: no comment, four entries on disk 0.
  const size_t end = b.size() - 22;
  EXPECT_EQ(U32(b, end), 0x06054b50u);
  // Entries on this disk at +8 and in total at +10 must both count all four.
  EXPECT_EQ(U16(b, end + 8), 4);
  EXPECT_EQ(U16(b, end + 10), 4);
  EXPECT_EQ(U16(b, end + 20), 0);
  // The central directory: made by version 20 (upper byte 0).
  const size_t directory = U32(b, end + 16);
  EXPECT_EQ(U32(b, directory), 0x02014b50u);
  EXPECT_EQ(U16(b, directory + 4), 20);
  // Offset 42 of a central header is its entry's local header offset; the first entry starts the
  // archive.
  EXPECT_EQ(U32(b, directory + 42), 0u);  // the first entry's offset
}

TEST(Zip, EmptyArchiveIsTheEndRecordAlone) {
  ZipWriter zip;
  auto bytes = zip.Finish();
  ASSERT_TRUE(bytes);
  // With no entries every count, size and offset is zero, so the 22 bytes are the signature and 18
  // zeros.
  EXPECT_EQ(*bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto read = testing::ReadZip(*bytes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->Find("entries")->items().empty());
}

TEST(Zip, RefusesWhatZip32CannotCount) {
  ZipWriter many;
  for (size_t i = 0; i < ZipWriter::kMaxEntries; ++i) ASSERT_TRUE(many.Stored("f", ""));
  auto refused = many.Stored("f", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrZipTooManyEntries));
  auto bytes = many.Finish();
  ASSERT_TRUE(bytes);
  // After the refusal the total-entries field still holds exactly 65535.
  EXPECT_EQ(U16(*bytes, bytes->size() - 22 + 10), 0xFFFF);

  // A small limit stands for 4 GiB: an entry that would pass it is refused
  // and leaves the archive as it was; so is a directory that would.
  ZipWriter small(200);
  ASSERT_TRUE(small.Stored("a", std::string(100, 'a')));  // 30 + 1 + 100 + 16 = 147 bytes
  // "b" needs 30 + 1 + 60 + 16 = 107 more bytes, and 147 + 107 = 254 passes 200.
  auto big = small.Stored("b", std::string(60, 'b'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrZipTooLarge));
  EXPECT_EQ(small.entries(), 1u);
  // The directory entry is 46 + 1 name byte = 47, and the end record is 22 bytes.
  auto fits = small.Finish();  // 147 + 47 + 22 > 200
  ASSERT_FALSE(fits);
  EXPECT_TRUE(base::Is(fits.error(), ErrZipTooLarge));

  // Deflated data that does not shrink passes the limit too.
  std::string noise(300, '\0');
  uint32_t x = 1;
  // Pseudo-random bytes that deflate cannot shrink enough to leave the 300 bytes, plus header and
  // descriptor, under 350.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 23);
  ZipWriter deflated(350);
  auto refused_deflate = deflated.Deflated("n", noise);
  ASSERT_FALSE(refused_deflate);
  EXPECT_TRUE(base::Is(refused_deflate.error(), ErrZipTooLarge));
  EXPECT_EQ(deflated.entries(), 0u);
  auto empty = deflated.Finish();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 22u);

  // The limit equals the total of 216 exactly, so a size equal to max_bytes is still accepted.
  ZipWriter exact(147 + 47 + 22);
  ASSERT_TRUE(exact.Stored("a", std::string(100, 'a')));
  auto done = exact.Finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size(), 216u);
}

}  // namespace
}  // namespace tesk::monthly
