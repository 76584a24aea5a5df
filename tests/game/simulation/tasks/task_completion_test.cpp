// Task completion, the repeat rules and failure handling.
#include "game/simulation/tasks/task_completion.h"

#include <functional>

#include "game/simulation/tasks/haul_backoff.h"
#include "game/simulation/tasks/task_assignment_retry.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/task_release.h"
#include "game/simulation/task_fixture.h"

namespace {

// Runs stored task records through task_complete, finish_failed_task and task_requeue_for_retry,
// then checks what is left on the task, its quorl, the task tree and the log. Most tests put a
// task on the one shared quorl, set the fields its kind depends on, make the call and read the
// same record back. A task that ends or goes back to the queue has to let go of that quorl, which
// is what allows one test to run several tasks in turn. The last test needs no world and works on
// a bare Task.
class Task_Completion_Test : public Task_World_Test {
 protected:
  void TearDown() override {
    // The cart load rows overwrite this value and leave it at 0, so it is put back for whatever
    // test runs next.
    quorl_carry_units = QUORL_CARRY_UNITS_DEFAULT;
    Task_World_Test::TearDown();
  }
  // Gives the quorl a parentless task of the wanted kind. The local record is only a template:
  // storage holds its own copy, so callers must set kind-specific fields through the returned
  // pointer.
  template <typename Kind>
  Kind* running(vec2l location = {5, 5}) {
    Kind record{};
    init_task(&record.task, &task_manager, 1, 0);
    record.task.location = world_tile{location};
    Kind* stored = task_add_to_storage(&task_manager, record);
    give_task(quorl, &stored->task);
    return stored;
  }
  // Checks both ends of the link: the task names no quorl or executor unit and its epoch is back
  // to 0, while the quorl is unassigned and has no behaviour. Checking only the state would miss a
  // quorl still tied to a queued task.
  void expect_requeued(const char* name, const Task& task) {
    EXPECT_EQ(task.state, TASK_STATE::QUEUED) << name;
    EXPECT_EQ(static_cast<u64>(task.assigned_quorl_id), 0u) << name;
    EXPECT_EQ(static_cast<u64>(task.executor_unit_id), 0u) << name;
    EXPECT_EQ(task.executor_unit_epoch, 0u) << name;
    EXPECT_FALSE(quorl->assigned) << name;
    EXPECT_EQ(quorl->behaviour, nullptr) << name;
  }
};

TEST_F(Task_Completion_Test, CompletionFinishesTheTaskFreesTheQuorlAndJournalsDestroy) {
  Task* root = &add_root<BuildTask>()->task;
  BuildsiteHaulTask* haul = add_child<BuildsiteHaulTask>(task_id_of(*root));
  give_task(quorl, &haul->task);
  Task_Log log;
  task_complete(&haul->task, QUORL, false);
  EXPECT_EQ(log.count_containing(tprint("task.complete id=% type=BuildsiteHaulTask owner=1 quorl=900",
                                        task_id_of(haul->task))),
            1u);
  // The record stays readable after its destroy is journaled, and these checks depend on that. The
  // parent loses its last child here yet stays queued, so finishing a child does not finish its
  // parent.
  EXPECT_EQ(haul->task.state, TASK_STATE::COMPLETED);
  EXPECT_EQ(static_cast<u64>(haul->task.assigned_quorl_id), QUORL) << "a completed task keeps its quorl";
  EXPECT_EQ(static_cast<u64>(haul->task.parent_id), 0u);
  EXPECT_EQ(root->children.count, 0);
  EXPECT_TRUE(destroyed(&haul->task));
  EXPECT_FALSE(quorl->assigned);
  EXPECT_EQ(quorl->behaviour, nullptr);
  EXPECT_EQ(root->state, TASK_STATE::QUEUED);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// One row per repeat rule: the kind, the condition that asks for another trip, and its line.
TEST_F(Task_Completion_Test, RepeatRules) {
  Block* site = &add_block<Wall>(700, {5, 5})->block;
  Workshop* workshop = add_block<Workshop>(701, {8, 8});
  ASSERT_TRUE(site && workshop);
  put_stack(60, &type_info_Log, {{8, 8}}, 0);
  // The craft_haul helper below hands this storage on without a null check, so the test has to
  // stop here if the workshop has none.
  ASSERT_NE(resolve_item_slot_storage(ItemOwner{OWNER_KIND::WORKSHOP, 701}), nullptr);

  struct Row {
    const char* name;
    // Called twice per row, so each maker must set up its whole condition again, including the
    // shared block, workshop storage or carry limit, and not lean on what the previous task left
    // behind.
    std::function<Task*()> make;
    bool repeats;
    // Read only when repeats is true, which is why the other rows can leave it null.
    const char* line;
  };
  auto site_haul = [&](s32 missing, BLOCK_STATE state) {
    site->needed_materials[0] = NeededMaterial{&type_info_Log, missing};
    site->state = state;
    BuildsiteHaulTask* haul = running<BuildsiteHaulTask>();
    haul->blockid = block_id{700};
    return &haul->task;
  };
  // Clearing the storage first makes held the exact stock of the workshop. Needing 2 with 1 held
  // asks for another trip; needing 1 with 1 held does not, and neither does needing 0.
  auto craft_haul = [&](s32 amount, s64 held) {
    ItemSlotStorage* storage = resolve_item_slot_storage(ItemOwner{OWNER_KIND::WORKSHOP, 701});
    clear_item_slot_storage(storage);
    // Each stocked call needs a fresh stack id because rows are made twice: the "one short" row
    // uses 6100 and 6101, the next one 6102 and 6103. The row with nothing held takes none.
    static u64 next_stack = 6100;
    if (held > 0) {
      u64 id = next_stack++;
      put_stack(id, &type_info_Log, {{8, 8}})->count = held;
      EXPECT_TRUE(move_item_between_owners(id, ItemOwner{OWNER_KIND::WORKSHOP, 701}, {{8, 8}}));
    }
    CraftHaulTask* haul = running<CraftHaulTask>({8, 8});
    haul->workshopid = block_id{701};
    haul->item_type = &type_info_Log;
    haul->itemamount = amount;
    return &haul->task;
  };
  // Both the debt and the item name matter: 5 owed repeats for "Log" but not for a name that
  // matches no item type.
  auto deposit = [&](s64 owed, const char* kind) {
    ExchangeDepositTask* task = running<ExchangeDepositTask>();
    task->amount = owed;
    task->item_type_name = string_view_of(kind);
    return &task->task;
  };
  auto cart_load = [&](s64 carry) {
    quorl_carry_units = carry;
    CartLoadTask* load = running<CartLoadTask>();
    load->item_type = &type_info_Log;
    return &load->task;
  };
  Row rows[] = {
      {"site haul, materials missing", [&] { return site_haul(3, BLOCK_STATE::BUILDING); }, true,
       "task.buildsite_haul repeat id="},
      {"site haul, nothing missing", [&] { return site_haul(0, BLOCK_STATE::BUILDING); }, false, nullptr},
      {"site haul, block destroyed", [&] { return site_haul(3, BLOCK_STATE::DESTROYED); }, false, nullptr},
      {"craft haul, one short", [&] { return craft_haul(2, 1); }, true, "task.craft_haul repeat id="},
      {"craft haul, workshop holds enough", [&] { return craft_haul(1, 1); }, false, nullptr},
      {"craft haul, amount below 1", [&] { return craft_haul(0, 0); }, false, nullptr},
      {"root cart load, carry limit set", [&] { return cart_load(64); }, true, "task.cart_load repeat requested id="},
      {"root cart load, no carry limit", [&] { return cart_load(0); }, false, nullptr},
      {"deposit, 5 owed", [&] { return deposit(5, "Log"); }, true, "task.exchange_deposit repeat requested id="},
      {"deposit, nothing owed", [&] { return deposit(0, "Log"); }, false, nullptr},
      {"deposit, unknown item", [&] { return deposit(5, "NoSuchThing"); }, false, nullptr},
  };
  for (const Row& row : rows) {
    // Making the task also assigns the quorl. Both outcomes free it again, so the second task of
    // the row and the next row can reuse it.
    Task* task = row.make();
    Task_Log log;
    task_complete(task, QUORL, true);
    // Counted before the second task completes, while this log is still open.
    size_t completions = log.count_containing(tprint("task.complete id=%", task_id_of(*task)));
    if (row.repeats) {
      expect_requeued(row.name, *task);
      // The two placeholders join the row's text and the task id, giving for example
      // "task.craft_haul repeat id=" followed directly by the number.
      EXPECT_EQ(log.count_containing(tprint("%%", row.line, task_id_of(*task))), 1u) << row.name;
      EXPECT_EQ(completions, 0u) << row.name;
    } else {
      EXPECT_EQ(task->state, TASK_STATE::COMPLETED) << row.name;
      EXPECT_EQ(completions, 1u) << row.name;
    }
    // allow_repeat false never repeats.
    Task* again = row.make();
    // The repeating rows have their condition met again here, so only the flag can account for the
    // different result.
    task_complete(again, QUORL, false);
    EXPECT_EQ(again->state, TASK_STATE::COMPLETED) << row.name;
  }
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// A trade run waits for its loads; a load that repeats while the cart is full or nothing is
// left to load would hold the run forever.
TEST_F(Task_Completion_Test, TradeRunLoadStopsRepeatingOnAFullCartOrWhenNoGoodsRemain) {
  Cart* cart = add_cart(950, {100, 100});
  TradeRunTask* run = add_root<TradeRunTask>();
  run->cartid = cart->entity.id;
  auto load = [&] {
    CartLoadTask* task = add_child<CartLoadTask>(task_id_of(run->task));
    task->task.location = world_tile{{3, 3}};
    task->cartid = cart->entity.id;
    task->item_type = &type_info_Log;
    give_task(quorl, &task->task);
    return task;
  };
  // This loose log stays on the ground through the full-cart case, so there the lack of room is
  // the only reason to stop.
  put_stack(90, &type_info_Log, {{4, 4}}, 0);
  CartLoadTask* with_goods = load();
  task_complete(&with_goods->task, QUORL, true);
  EXPECT_EQ(with_goods->task.state, TASK_STATE::QUEUED) << "room and goods left: another trip";

  // An axe is left lying after the logs are gone, so the last case also shows that goods of
  // another kind do not keep a log load going.
  put_stack(91, &type_info_Axe, {{4, 4}}, 0);
  // Only the number of slots matters here; no stacks are created for the ids from 5000 up.
  for (s64 i = 0; i < CART_SLOT_CAPACITY; i++) {
    ItemSlot slot{};
    slot.stack_id = 5000 + static_cast<u64>(i);
    Push_Allocator heap(heap_allocator());
    array_add(cart->entity.item_slots.slots, slot);
  }
  CartLoadTask* full = load();
  task_complete(&full->task, QUORL, true);
  EXPECT_EQ(full->task.state, TASK_STATE::COMPLETED) << "a full cart ends the load";
  // Room has to be restored before the last case, or the full cart would end that load too and
  // hide the missing goods.
  cart->entity.item_slots.slots.count = 0;

  ASSERT_TRUE(remove_item_from_owner(90));
  CartLoadTask* no_goods = load();
  task_complete(&no_goods->task, QUORL, true);
  EXPECT_EQ(no_goods->task.state, TASK_STATE::COMPLETED) << "no loose goods of the kind: the load ends";
  EXPECT_EQ(run->task.state, TASK_STATE::QUEUED);
}

TEST_F(Task_Completion_Test, AFailedTradeRunLoadGoesAloneAndTheRunGoesOn) {
  TradeRunTask* run = add_root<TradeRunTask>();
  CartLoadTask* failed = add_child<CartLoadTask>(task_id_of(run->task));
  CartLoadTask* sibling = add_child<CartLoadTask>(task_id_of(run->task));
  give_task(quorl, &failed->task);
  Task_Log log;
  // Unlike the build site haul in the next test, whose failure takes its root along, a failed load
  // leaves the run and the sibling load queued.
  finish_failed_task(&failed->task, QUORL);
  EXPECT_EQ(failed->task.state, TASK_STATE::CANCELLED);
  EXPECT_EQ(run->task.state, TASK_STATE::QUEUED);
  EXPECT_EQ(sibling->task.state, TASK_STATE::QUEUED);
  EXPECT_EQ(log.count_containing("reason=behaviour failed"), 1u);
  EXPECT_FALSE(quorl->assigned);

  // A root load has no run to protect: its failure cancels it as any other task.
  CartLoadTask* root_load = running<CartLoadTask>();
  finish_failed_task(&root_load->task, QUORL);
  EXPECT_EQ(root_load->task.state, TASK_STATE::CANCELLED);
}

TEST_F(Task_Completion_Test, FailedWalkRetriesWhereTheKindAllowsAndCancelsTheTreeOtherwise) {
  put_stack(80, &type_info_Log, {{4, 4}}, 0, ITEM_STATE::RESERVED);
  StockpileHaulTask* haul = running<StockpileHaulTask>();
  haul->itemid = item_id{80};
  // Still grabbing means the goods have not left their source, so the haul can start over from
  // there with the same reserved stack.
  haul->haul_state = HAUL_STATE::GRABBING;
  haul->task.walk_failed = true;
  game_simulation.authoritative_scheduling_seconds = 100;
  finish_failed_task(&haul->task, QUORL);
  expect_requeued("stockpile haul", haul->task);
  EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
  EXPECT_EQ(static_cast<u64>(haul->itemid), 80u) << "keeps its item";
  EXPECT_TRUE(has_flag(get_item_raw(80)->state, ITEM_STATE::RESERVED));
  EXPECT_FALSE(haul->task.walk_failed);
  // The failure at 100 keeps this quorl away for ten seconds: still blocked at 109.9, free by
  // 110.1. The block is per quorl, so 901 is not held by it even at 100.
  EXPECT_TRUE(task_assignment_retry_blocked(&haul->task, QUORL, 109.9));
  EXPECT_FALSE(task_assignment_retry_blocked(&haul->task, QUORL, 110.1));
  EXPECT_FALSE(task_assignment_retry_blocked(&haul->task, 901, 100));
  // Nor does any other quorl take it before the stack's backoff is over.
  EXPECT_EQ(haul->task.next_assignment_attempt_time, 100 + HAUL_BACKOFF_FIRST_SECONDS);

  Task* build = &add_root<BuildTask>()->task;
  BuildsiteHaulTask* site = add_child<BuildsiteHaulTask>(task_id_of(*build));
  give_task(quorl, &site->task);
  // The same walk failure as above, but this kind is not retried, so the flag alone does not earn
  // a requeue.
  site->task.walk_failed = true;
  finish_failed_task(&site->task, QUORL);
  EXPECT_EQ(site->task.state, TASK_STATE::CANCELLED);
  EXPECT_EQ(build->state, TASK_STATE::CANCELLED) << "the whole tree goes";

  Task_Log log;
  HuntTask* hunt = running<HuntTask>();
  // walk_failed is left unset here, so this is a failure other than walking and is logged as such.
  finish_failed_task(&hunt->task, QUORL);
  EXPECT_EQ(hunt->task.state, TASK_STATE::CANCELLED);
  EXPECT_EQ(log.count_containing("reason=behaviour failed"), 1u);
}

// Goods picked up are dropped where the quorl stands; requeued with its old source the haul
// would be refused at every claim, so it is cancelled instead.
TEST_F(Task_Completion_Test, AStockpileHaulThatFailsAfterPickupIsCancelledNotRequeued) {
  // The quorl itself holds the stack, away from the haul's recorded source at {9, 9}, which is the
  // situation after a pickup.
  put_stack(85, &type_info_Log, {{1, 1}}, QUORL, ITEM_STATE::RESERVED);
  StockpileHaulTask* haul = running<StockpileHaulTask>();
  haul->itemid = item_id{85};
  haul->source_location = world_tile{{9, 9}};
  haul->haul_state = HAUL_STATE::HAULING;
  haul->task.walk_failed = true;
  // Asked directly first. The refusal must leave the task running, because the same task is then
  // failed for real below.
  EXPECT_FALSE(task_requeue_for_retry(&haul->task, QUORL));
  EXPECT_EQ(haul->task.state, TASK_STATE::RUNNING) << "a refused requeue changes nothing";
  game_simulation.authoritative_scheduling_seconds = 100;
  finish_failed_task(&haul->task, QUORL);
  EXPECT_EQ(haul->task.state, TASK_STATE::CANCELLED);
  EXPECT_TRUE(destroyed(&haul->task));
  EXPECT_TRUE(on_ground(85));
  EXPECT_FALSE(quorl->assigned);
  // The hauling phase does not queue the dropped goods for that stockpile again at once.
  const Stockpile_Haul_Backoff* backoff = find_stockpile_haul_backoff(85);
  ASSERT_NE(backoff, nullptr);
  // One failure, although a requeue was also refused earlier: the refusal adds nothing to the
  // count.
  EXPECT_EQ(backoff->failures, 1u);
  EXPECT_EQ(backoff->retry_at, 100 + HAUL_BACKOFF_FIRST_SECONDS);
}

TEST_F(Task_Completion_Test, KindsThatAreNeverRequeuedAnswerFalse) {
  EXPECT_FALSE(task_requeue_for_retry(nullptr, QUORL));
  Task* tasks[] = {&running<BuildsiteHaulTask>()->task, &running<CraftHaulTask>()->task,
                   &running<ExchangeDepositTask>()->task, &running<ExchangeWithdrawTask>()->task};
  for (Task* task : tasks) {
    EXPECT_FALSE(task_requeue_for_retry(task, QUORL)) << task_kind_name(task);
    EXPECT_EQ(task->state, TASK_STATE::RUNNING) << task_kind_name(task);
  }
  // Null tasks must be tolerated by both calls; getting past these lines is the whole check.
  task_complete(nullptr, QUORL, true);
  finish_failed_task(nullptr, QUORL);
}

TEST(Task_Assignment_Retry, ANinthQuorlOverwritesTheEarliestSlot) {
  Task task{};
  // The retry time is the given now plus the delay, so quorls 1 to 8 fill the eight slots in order
  // with times 11 to 18.
  for (u64 q = 1; q <= 8; q++) defer_task_assignment_retry_for_quorl(&task, q, 0, 10.0 + static_cast<f64>(q));
  // With every slot taken, a known quorl must reuse its own slot; evicting the earliest instead
  // would drop quorl 1 here.
  defer_task_assignment_retry_for_quorl(&task, 3, 0, 50);  // its own slot moves on
  EXPECT_EQ(task.assignment_retries[2].retry_at, 50.0);
  // Quorl 9 has no slot, so it replaces the earliest time, 11 in slot 0, and is blocked until 0 +
  // 5 = 5.
  defer_task_assignment_retry_for_quorl(&task, 9, 0, 5);
  EXPECT_EQ(static_cast<u64>(task.assignment_retries[0].quorl_id), 9u) << "quorl 1 had the earliest time";
  // Losing its slot frees quorl 1 at once, even though its time of 11 has not come.
  EXPECT_FALSE(task_assignment_retry_blocked(&task, 1, 0));
  EXPECT_TRUE(task_assignment_retry_blocked(&task, 9, 4.9));
  EXPECT_FALSE(task_assignment_retry_blocked(&task, 0, 0));
  // This form holds the task back as a whole, not for one quorl: 7 plus the ten-second delay gives
  // 17.
  defer_task_assignment_retry(&task, 7);
  EXPECT_EQ(task.next_assignment_attempt_time, 17.0);
}

}  // namespace
