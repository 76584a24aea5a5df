// EntityStorage operations. Ownership: the storage's holder; no locks.
#include "game/entity_storage.h"

// Keeps entity records in one array per kind and finds or removes them by id. An add appends to
// the array of its kind and raises the shared count; lookup and removal probe cow, quorl, pig and
// cart in that order and stop at the first success, so a caller needs no kind, just the id. The
// count is kept by hand beside the arrays, so an add or removal that bypasses these functions
// would leave it wrong.
bool entity_storage_add(EntityStorage& storage, const Cow& entity) {
  storage._cow.add(entity);
  storage.count++;
  return true;
}
bool entity_storage_add(EntityStorage& storage, const Quorl& entity) {
  storage._quorl.add(entity);
  storage.count++;
  return true;
}
bool entity_storage_add(EntityStorage& storage, const Pig& entity) {
  storage._pig.add(entity);
  storage.count++;
  return true;
}
bool entity_storage_add(EntityStorage& storage, const Cart& entity) {
  storage._cart.add(entity);
  storage.count++;
  return true;
}

namespace {
// Linear scan; found and at are written on a match only.
template <typename T, s32 N>
bool find_in(Bucket_Array<T, N>& array, u64 id, Entity** found, Bucket_Locator* at) {
  for (auto it = array.begin(); it != array.end(); ++it) {
    if (static_cast<u64>(it->entity.id) == id) {
      *found = &it->entity;
      *at = it.locator();
      return true;
    }
  }
  return false;
}
}  // namespace

Entity* find_entity_in_storage(EntityStorage& storage, u64 id) {
  Entity* found = nullptr;
  Bucket_Locator at;
  if (find_in(storage._cow, id, &found, &at) || find_in(storage._quorl, id, &found, &at) ||
      find_in(storage._pig, id, &found, &at) || find_in(storage._cart, id, &found, &at)) {
    return found;
  }
  return nullptr;
}

bool remove_entity_from_storage(EntityStorage& storage, u64 id) {
  Entity* found = nullptr;
  Bucket_Locator at;
  // The && runs a removal only with the locator its own search just filled.
  bool removed = (find_in(storage._cow, id, &found, &at) && storage._cow.remove(at)) ||
                 (find_in(storage._quorl, id, &found, &at) && storage._quorl.remove(at)) ||
                 (find_in(storage._pig, id, &found, &at) && storage._pig.remove(at)) ||
                 (find_in(storage._cart, id, &found, &at) && storage._cart.remove(at));
  // The guard keeps count from going below zero.
  if (removed && storage.count > 0) storage.count--;
  return removed;
}

void reset_entity_storage(EntityStorage& storage) {
  storage._cow.reset();
  storage._quorl.reset();
  storage._pig.reset();
  storage._cart.reset();
  storage.count = 0;
}
