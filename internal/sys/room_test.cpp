#include "internal/sys/room.hpp"

#include <gtest/gtest.h>

#include "internal/sys/files.hpp"
#include "internal/testing/small_disk.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::sys {
namespace {

// Under the margin the send is refused as a full disk naming the file;
// at the margin and above, or where the room cannot be read, it passes.
TEST(RoomToRecordTest, RefusesUnderTheMarginAsAFullDisk) {
  testing::TempDir dir;
  const std::string file = dir.Join("ledger.sqlite");
  struct Case {
    std::optional<uint64_t> room;
    bool refused;
  };
  for (const Case& c : {Case{0, true}, Case{kRoomToRecord - 1, true}, Case{kRoomToRecord, false},
                        Case{uint64_t{1} << 40, false}}) {
    testing::FreeRoomGuard guard([&](const std::string&) { return c.room; });
    auto st = RoomToRecord(file);
    ASSERT_EQ(!st, c.refused) << *c.room;
    if (!st) {
      auto fault = DiskFaultOf(st.error());
      ASSERT_TRUE(fault.has_value()) << st.error().message();
      EXPECT_EQ(fault->kind, DiskFault::Kind::kFull);
      EXPECT_EQ(fault->path, file);
      EXPECT_NE(st.error().message().find("nothing was sent"), std::string::npos) << st.error().message();
    }
  }
  EXPECT_TRUE(RoomToRecord(dir.Join("no/such/folder/x.sqlite"))) << "a disk whose room cannot be read passes";
}

// On a real small disk: room before it fills, none once it is full, and
// room again once the filler is gone.
TEST(RoomToRecordTest, ReadsTheDisksOwnRoom) {
  auto disk = testing::SmallDisk::Mount(4 * kRoomToRecord);
  if (!disk) GTEST_SKIP() << disk.error().message();
  const std::string file = disk->Join("ledger.sqlite");
  EXPECT_TRUE(RoomToRecord(file));
  disk->Fill();
  EXPECT_FALSE(RoomToRecord(file));
  disk->Free();
  EXPECT_TRUE(RoomToRecord(file));
}

}  // namespace
}  // namespace tesk::sys
