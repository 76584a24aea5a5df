// EntityStorage operations. Ownership: the storage's holder; no locks.
#include "game/entity/entity_storage.h"

namespace {

using Kind = Entity_Storage_Kind;

Entity* entity_at(EntityStorage& storage, Entity_Storage_Slot slot) {
  switch (slot.kind) {
    case Kind::CART: {
      Cart* cart = storage._cart.get(slot.locator);
      return cart ? &cart->entity : nullptr;
    }
    case Kind::COW: {
      Cow* cow = storage._cow.get(slot.locator);
      return cow ? &cow->entity : nullptr;
    }
    case Kind::QUORL: {
      Quorl* quorl = storage._quorl.get(slot.locator);
      return quorl ? &quorl->entity : nullptr;
    }
    case Kind::PIG: {
      Pig* pig = storage._pig.get(slot.locator);
      return pig ? &pig->entity : nullptr;
    }
  }
  return nullptr;
}

bool remove_at(EntityStorage& storage, Entity_Storage_Slot slot) {
  switch (slot.kind) {
    case Kind::CART: return storage._cart.remove(slot.locator);
    case Kind::COW: return storage._cow.remove(slot.locator);
    case Kind::QUORL: return storage._quorl.remove(slot.locator);
    case Kind::PIG: return storage._pig.remove(slot.locator);
  }
  return false;
}

// The indexed slot when it still holds the id.
bool indexed_slot(EntityStorage& storage, u64 id, Entity_Storage_Slot* out) {
  const Entity_Storage_Slot* slot = storage.id_index.find(id);
  if (!slot) return false;
  Entity* entity = entity_at(storage, *slot);
  if (!entity || static_cast<u64>(entity->id) != id) return false;
  *out = *slot;
  return true;
}

void index_entity(EntityStorage& storage, u64 id, Entity_Storage_Slot slot) {
  Entity_Storage_Slot existing;
  if (id != 0 && !indexed_slot(storage, id, &existing)) storage.id_index.set(id, slot);
}

template <typename T, s32 N>
bool add_to(EntityStorage& storage, Bucket_Array<T, N>& array, Kind kind, const T& entity) {
  Bucket_Locator at;
  array.add(entity, &at);
  storage.count++;
  index_entity(storage, static_cast<u64>(entity.entity.id), {kind, at});
  return true;
}

template <typename T, s32 N>
bool find_in(Bucket_Array<T, N>& array, Kind kind, u64 id, Entity_Storage_Slot* out) {
  for (auto it = array.begin(); it != array.end(); ++it) {
    if (static_cast<u64>(it->entity.id) == id) {
      *out = {kind, it.locator()};
      return true;
    }
  }
  return false;
}

// Through the index, else by walking the kinds in ENTITY_TYPE order.
bool locate(EntityStorage& storage, u64 id, Entity_Storage_Slot* out) {
  if (indexed_slot(storage, id, out)) return true;
  return find_in(storage._cow, Kind::COW, id, out) || find_in(storage._quorl, Kind::QUORL, id, out) ||
         find_in(storage._pig, Kind::PIG, id, out) || find_in(storage._cart, Kind::CART, id, out);
}

template <typename T, s32 N>
void index_all(EntityStorage& storage, Bucket_Array<T, N>& array, Kind kind) {
  for (auto it = array.begin(); it != array.end(); ++it) {
    index_entity(storage, static_cast<u64>(it->entity.id), {kind, it.locator()});
  }
}

}  // namespace

bool entity_storage_add(EntityStorage& storage, const Cow& entity) { return add_to(storage, storage._cow, Kind::COW, entity); }
bool entity_storage_add(EntityStorage& storage, const Quorl& entity) {
  return add_to(storage, storage._quorl, Kind::QUORL, entity);
}
bool entity_storage_add(EntityStorage& storage, const Pig& entity) { return add_to(storage, storage._pig, Kind::PIG, entity); }
bool entity_storage_add(EntityStorage& storage, const Cart& entity) {
  return add_to(storage, storage._cart, Kind::CART, entity);
}

Entity* find_entity_in_storage(EntityStorage& storage, u64 id) {
  Entity_Storage_Slot slot;
  return locate(storage, id, &slot) ? entity_at(storage, slot) : nullptr;
}

bool remove_entity_from_storage(EntityStorage& storage, u64 id) {
  Entity_Storage_Slot slot;
  if (!locate(storage, id, &slot) || !remove_at(storage, slot)) return false;
  const Entity_Storage_Slot* indexed = storage.id_index.find(id);
  if (indexed && *indexed == slot) storage.id_index.remove(id);
  if (storage.count > 0) storage.count--;
  return true;
}

void reset_entity_storage(EntityStorage& storage) {
  storage._cow.reset();
  storage._quorl.reset();
  storage._pig.reset();
  storage._cart.reset();
  storage.id_index.reset();
  storage.count = 0;
}

void reindex_entity_storage(EntityStorage& storage) {
  storage.id_index.clear();
  index_all(storage, storage._cow, Kind::COW);
  index_all(storage, storage._quorl, Kind::QUORL);
  index_all(storage, storage._pig, Kind::PIG);
  index_all(storage, storage._cart, Kind::CART);
}
