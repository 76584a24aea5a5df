// Entity storage lookups through the id index answer exactly as a walk over the kinds in
// ENTITY_TYPE order does, whatever happened to the storage before: adds of every kind, removals,
// slots reused, ids written in place after the add (as generated entities get theirs), and a
// reindex.
#include "game/entity/entity_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// The lookup as a plain walk: the first record with the id, cows, quorls, pigs, then carts.
Entity* walk_find(EntityStorage& storage, u64 id) {
  Entity* found = nullptr;
  for_each_entity_in_storage(storage, [&](Entity& e) {
    if (!found && static_cast<u64>(e.id) == id) found = &e;
  });
  return found;
}

template <typename Kind>
void add(EntityStorage& storage, u64 id) {
  Kind record{};
  record.entity.id = entity_id{id};
  entity_storage_add(storage, record);
}

void add_kind(EntityStorage& storage, s32 kind, u64 id) {
  switch (kind) {
    case 0: add<Cow>(storage, id); break;
    case 1: add<Quorl>(storage, id); break;
    case 2: add<Pig>(storage, id); break;
    default: add<Cart>(storage, id); break;
  }
}

s64 stored(EntityStorage& storage) {
  s64 n = 0;
  for_each_entity_in_storage(storage, [&](Entity&) { n++; });
  return n;
}

// Random histories: after every step each id in range is found where the walk finds it, and a
// removal succeeds exactly when the walk finds the id.
TEST(EntityStorageIndex, LookupsMatchTheWalkOverRandomHistories) {
  constexpr u64 IDS = 48;
  for (u32 seed = 1; seed <= 30; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](u32 n) { return random() % n; };
    EntityStorage storage;
    for (s32 step = 0; step < 400; step++) {
      const u32 op = pick(10);
      const u64 id = pick(IDS);
      if (op < 5) {
        // Ids are unique in a storage, but many generated records share id 0 until they get theirs.
        if (id == 0 || !walk_find(storage, id)) add_kind(storage, static_cast<s32>(pick(4)), id);
      } else if (op < 8) {
        const bool present = walk_find(storage, id) != nullptr;
        ASSERT_EQ(remove_entity_from_storage(storage, id), present) << "remove " << id;
      } else if (op < 9) {
        // An id written in place onto a stored record, to one no other record holds.
        Entity* e = walk_find(storage, id);
        const u64 to = 1 + pick(IDS - 1);
        if (e && !walk_find(storage, to)) e->id = entity_id{to};
      } else if (pick(3) == 0) {
        reindex_entity_storage(storage);
      }
      ASSERT_EQ(storage.count, stored(storage)) << "step " << step;
      for (u64 probe = 0; probe <= IDS; probe++) {
        ASSERT_EQ(find_entity_in_storage(storage, probe), walk_find(storage, probe)) << "step " << step << " id " << probe;
      }
    }
    reset_entity_storage(storage);
    EXPECT_EQ(find_entity_in_storage(storage, 1), nullptr);
  }
}

// The client keeps a creature of another kind beside one whose id it takes: with ids held by
// several records, every lookup still answers the walk's first record and a removal takes
// exactly that one.
// A holder that never rewrites ids in place lets a lookup of an unknown id skip the walk; the
// answers stay the walk's.
TEST(EntityStorageIndex, SharedIdsAnswerAndRemoveInKindOrder) {
  constexpr u64 IDS = 6;
  for (u32 seed = 1; seed <= 60; seed++) {
    const bool never_rewritten = seed % 2 == 0;
    SCOPED_TRACE("seed " + std::to_string(seed) + (never_rewritten ? ", ids never rewritten" : ""));
    std::mt19937 random(seed);
    auto pick = [&](u32 n) { return random() % n; };
    EntityStorage storage;
    storage.ids_never_rewritten = never_rewritten;
    for (s32 step = 0; step < 300; step++) {
      const u64 id = 1 + pick(IDS);
      const u32 op = pick(10);
      if (op < 6) {
        add_kind(storage, static_cast<s32>(pick(4)), id);
      } else if (op < 9) {
        Entity* first = walk_find(storage, id);
        const s64 before = storage.count;
        ASSERT_EQ(remove_entity_from_storage(storage, id), first != nullptr) << "remove " << id;
        bool still_there = false;
        for_each_entity_in_storage(storage, [&](Entity& e) { still_there |= &e == first; });
        ASSERT_FALSE(still_there) << "step " << step << ": removed another record than the first";
        ASSERT_EQ(storage.count, before - (first ? 1 : 0));
      } else {
        reindex_entity_storage(storage);
      }
      for (u64 probe = 1; probe <= IDS + 1; probe++) {
        ASSERT_EQ(find_entity_in_storage(storage, probe), walk_find(storage, probe)) << "step " << step << " id " << probe;
      }
    }
    reset_entity_storage(storage);
  }
}

// The histories a random walk rarely builds, each named for what it shows.
TEST(EntityStorageIndex, HistoriesThatMoveARecordOrItsId) {
  struct Row {
    const char* name;
    std::function<void(EntityStorage&)> history;
    u64 id;
    bool found;
  };
  const Row rows[] = {
      {"a record whose id was written in place is not found under its old id",
       [](EntityStorage& s) {
         add<Quorl>(s, 5);
         find_entity_in_storage(s, 5)->id = entity_id{6};
       },
       5, false},
      {"and is found under its new one",
       [](EntityStorage& s) {
         add<Quorl>(s, 5);
         find_entity_in_storage(s, 5)->id = entity_id{6};
       },
       6, true},
      {"an id removed and added again as another kind is found as the new record",
       [](EntityStorage& s) {
         add<Quorl>(s, 5);
         remove_entity_from_storage(s, 5);
         add<Pig>(s, 7);  // takes nothing of the quorl's
         add<Cow>(s, 5);
       },
       5, true},
      {"a slot freed and reused by another id does not answer for the old one",
       [](EntityStorage& s) {
         add<Quorl>(s, 5);
         add<Quorl>(s, 6);
         remove_entity_from_storage(s, 5);
         add<Quorl>(s, 8);  // the lowest free slot: the one 5 had
       },
       5, false},
      {"generated records of id 0 answer in kind order (the cow before the earlier pig)",
       [](EntityStorage& s) {
         add<Pig>(s, 0);
         add<Cow>(s, 0);
       },
       0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EntityStorage storage;
    row.history(storage);
    Entity* found = find_entity_in_storage(storage, row.id);
    EXPECT_EQ(found, walk_find(storage, row.id));
    EXPECT_EQ(found != nullptr, row.found);
  }
}

}  // namespace
