// The six default-object registries: once-only registration, accessors that answer only for
// their own family's kinds, and hot reload publishing a new object beside the old one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "game/object/default_objects.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace default_object_registries_test {

namespace {

// Truncation replaces an earlier file completely, which the reload tests rely on when they write
// Bed.cdo twice. The stream closes on return, so the text is on disk before the next call reads
// it.
void write_bytes(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The registries outlive a single test, so they are reset on both sides of each one. As a member,
// the temporary root exists before SetUp and is destroyed after TearDown.
class Cdo_Registries : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_cdo_registries_for_testing();
    std::filesystem::create_directories(root.path("data/CDO"));
  }
  void TearDown() override { reset_cdo_registries_for_testing(); }
  Temporary_Game_Root root;
};

TEST_F(Cdo_Registries, FirstAccessLoadsTheFamilyInOrderAndTheSecondReadsNoFile) {
  Captured_Log log;
  const Block* bed = block_cdo(&type_info_Bed);
  ASSERT_NE(bed, nullptr);
  std::vector<std::string> lines = log.texts();
  // One line per block kind, in the order of block_type_kinds: asking for Bed alone loads the
  // whole family.
  ASSERT_EQ(lines.size(), 10u);
  for (s32 i = 0; i < 10; i++) {
    EXPECT_NE(lines[size_t(i)].find(tprint("Missing CDO data/CDO/%.cdo,", block_type_kinds[i]->name)), std::string::npos) << lines[size_t(i)];
  }
  // Files that would now fail are never looked at again.
  write_bytes(root.path("data/CDO/Bed.cdo"), "not json");
  // Bed.cdo is now unreadable and Flag.cdo is gone, so another load would have to log something or
  // write Flag.cdo again. The checks below rule out both.
  std::filesystem::remove(root.path("data/CDO/Flag.cdo"));
  log.clear();
  EXPECT_EQ(block_cdo(&type_info_Bed), bed);
  EXPECT_NE(block_cdo(&type_info_Flag), nullptr);
  register_block_cdos();
  EXPECT_TRUE(log.texts().empty());
  EXPECT_FALSE(std::filesystem::exists(root.path("data/CDO/Flag.cdo")));
}

TEST_F(Cdo_Registries, RegistrationTwiceLoadsOnce) {
  Captured_Log log;
  register_task_cdos();
  register_task_cdos();
  // One line for each of the 19 task kinds; a second load would add to the count.
  EXPECT_EQ(log.count_containing("Missing CDO"), 19u);
}

TEST_F(Cdo_Registries, AccessorsAnswerOnlyForTheirOwnKinds) {
  Captured_Log log;
  struct Case {
    const char* name;
    const Type_Info* type;
  };
  // Each row must give null rather than a default from some other family, including the null
  // reference itself.
  const Case nones[] = {{"Empty", &type_info_Empty}, {"no reference", nullptr}, {"the base record", &type_info_Block},
                        {"another family's kind", &type_info_Cow}, {"a record that is no kind", &type_info_vec2l}};
  for (const auto& c : nones) EXPECT_EQ(block_cdo(c.type), nullptr) << c.name;
  EXPECT_EQ(entity_cdo(&type_info_Entity), nullptr);
  EXPECT_EQ(item_cdo(&type_info_Bed), nullptr);
  EXPECT_EQ(task_cdo(&type_info_Empty), nullptr);
  EXPECT_EQ(order_cdo(&type_info_Order), nullptr);
  EXPECT_EQ(object_cdo(&type_info_Bed), nullptr);

  // The base record that block_cdo refuses is answered here: object_cdo holds the base kinds, and
  // refuses Bed in turn.
  const Object* block_base = object_cdo(&type_info_Block);
  ASSERT_NE(block_base, nullptr);
  EXPECT_EQ(block_base->object_type, &type_info_Block);
  EXPECT_NE(order_cdo(&type_info_BidOrder), nullptr);
  EXPECT_NE(task_cdo(&type_info_TradeRunTask), nullptr);
  const Item* axe = item_cdo(&type_info_Axe);
  ASSERT_NE(axe, nullptr);
  EXPECT_EQ(axe->item_type, &type_info_Axe);
}

TEST_F(Cdo_Registries, EntityDefaultsComeFromTheKindsFile) {
  write_bytes(root.path("data/CDO/Quorl.cdo"), R"({"name": "Zed", "hunger": 50, "health": 9})");
  Captured_Log log;
  // The cast relies on the returned pointer being the start of a whole Quorl, not of a separate
  // entity record.
  const auto* quorl = reinterpret_cast<const Quorl*>(entity_cdo(&type_info_Quorl));
  ASSERT_NE(quorl, nullptr);
  EXPECT_EQ(quorl->entity.entity_type, &type_info_Quorl);
  EXPECT_EQ(quorl->name.view(), "Zed");
  EXPECT_EQ(quorl->hunger, 50.0f);
  EXPECT_EQ(quorl->entity.health, 9);
  // The file does not name speed, so it must equal that of a freshly declared Quorl.
  EXPECT_EQ(quorl->speed, Quorl{}.speed);
}

TEST_F(Cdo_Registries, ReloadPublishesANewObjectAndTheOldKeepsItsValues) {
  Captured_Log log;
  const Block* before = block_cdo(&type_info_Bed);
  ASSERT_NE(before, nullptr);
  write_bytes(root.path("data/CDO/Bed.cdo"), R"({"health": 40})");
  ASSERT_TRUE(reload_cdo_file(root.path("data/CDO/Bed.cdo")));
  const Block* after = block_cdo(&type_info_Bed);
  // The old pointer is still read after the reload, so a reload must neither free nor overwrite
  // the earlier object.
  ASSERT_NE(after, before);
  EXPECT_EQ(after->health, 40);
  EXPECT_EQ(after->block_type, &type_info_Bed);
  EXPECT_EQ(before->health, 0);

  // A member the file no longer names goes back to its declared default, not the previous value.
  write_bytes(root.path("data/CDO/Bed.cdo"), R"({"owner_id": 3})");
  ASSERT_TRUE(reload_cdo_file(root.path("data/CDO/Bed.cdo")));
  EXPECT_EQ(block_cdo(&type_info_Bed)->health, 0);
  EXPECT_EQ(block_cdo(&type_info_Bed)->owner_id, 3u);
  // Three objects now exist for Bed: before with health 0, after with 40, and the current one with
  // 0 again.
  EXPECT_EQ(after->health, 40);
}

TEST_F(Cdo_Registries, ReloadOfAnUnregisteredFamilyRegistersItFirst) {
  Captured_Log log;
  write_bytes(root.path("data/CDO/Task.cdo"), R"({"owner_id": 12})");
  ASSERT_TRUE(reload_cdo_file(root.path("data/CDO/Task.cdo")));
  // The other nine base kinds were written by the first load; Task kept the file's value.
  EXPECT_EQ(log.count_containing("Missing CDO"), 9u);
  // Task is a base kind here, so it is read through object_cdo, as Block is above.
  const auto* task = reinterpret_cast<const Task*>(object_cdo(&type_info_Task));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->owner_id, player_id(12));
}

}  // namespace

}  // namespace default_object_registries_test
