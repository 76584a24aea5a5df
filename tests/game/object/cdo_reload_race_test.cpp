// Readers copy default objects without a lock while the main thread reloads them: every copy must
// be one whole published object. Built a second time under ThreadSanitizer (QUORLS_TSAN).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "game/object/default_objects.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace {

TEST(Cdo_Reload_Race, ReadersSeeWholeObjectsWhileReloadsPublish) {
  Temporary_Game_Root root;
  Captured_Log log;
  reset_cdo_registries_for_testing();
  register_block_cdos();  // at start-up, before any worker runs
  std::string path = root.path("data/CDO/Bed.cdo");

  std::atomic<bool> done{false};
  std::atomic<s64> torn{0}, copies{0}, reloaded_copies{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        // Copied member by member as spawning does; a block copy may be expanded inline by the
        // compiler, where the sanitizer would not see the reads.
        const auto* published = reinterpret_cast<const Bed*>(block_cdo(&type_info_Bed));
        Bed copy;
        copy.block.health = published->block.health;
        copy.block.owner_id = published->block.owner_id;
        copy.block.footprint = published->block.footprint;
        // Each file sets the two members to the same number.
        if (u64(copy.block.health) != copy.block.owner_id) torn.fetch_add(1);
        copies.fetch_add(1, std::memory_order_relaxed);
        if (copy.block.health > 0) reloaded_copies.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  s32 reloaded = 0;
  for (s32 i = 1; i <= 200; i++) {
    std::ofstream(path, std::ios::trunc) << tprint(R"({"health": %, "owner_id": %})", i, i);
    reloaded += reload_cdo_file(path) ? 1 : 0;
  }
  done = true;
  for (auto& reader : readers) reader.join();
  reset_cdo_registries_for_testing();
  EXPECT_EQ(reloaded, 200);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(copies.load(), 0);
  EXPECT_GT(reloaded_copies.load(), 0) << "the readers never saw a reloaded object";
}

}  // namespace
