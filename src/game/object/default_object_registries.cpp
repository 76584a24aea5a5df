// The six default-object registries and their accessors.
// State: process-wide slots and ready flags. Registration and publishing run on the main thread;
// accessors run on any thread: a slot is an atomic pointer stored with release order after the
// object is complete and loaded with acquire order, and published objects are never changed.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/memory.h"
#include "game/object/default_objects.h"

namespace {

constexpr s32 MAX_KINDS_PER_FAMILY = 64;

struct Cdo_Registry {
  const Kind_Family* family;
  std::atomic<bool> ready{false};
  std::atomic<const void*> slots[MAX_KINDS_PER_FAMILY] = {};
};

Cdo_Registry object_cdos{&kind_family_OBJECT_TYPE};
Cdo_Registry block_cdos{&kind_family_BLOCK_TYPE};
Cdo_Registry item_cdos{&kind_family_ITEM_TYPE};
Cdo_Registry entity_cdos{&kind_family_ENTITY_TYPE};
Cdo_Registry order_cdos{&kind_family_ORDER_TYPE};
Cdo_Registry task_cdos{&kind_family_TASK_TYPE};

Cdo_Registry* const registries[] = {&object_cdos, &block_cdos, &item_cdos, &entity_cdos, &order_cdos, &task_cdos};

// Every default object ever published. Readers may still hold a superseded one, so none is
// freed; the list keeps them reachable until the process ends.
// The list itself is never destroyed, so the objects stay reachable after exit handlers run.
std::mutex published_mutex;
std::vector<void*>& published_cdos = *new std::vector<void*>;

// A heap copy of the value at `value`, published into the kind's slot.
void publish(Cdo_Registry& registry, s32 slot, const Type_Info* kind, const void* value) {
  void* object = heap_allocator().alloc(size_t(kind->size), size_t(kind->alignment));
  kind->initialize(object);
  std::memcpy(object, value, size_t(kind->size));
  {
    std::lock_guard lock(published_mutex);
    published_cdos.push_back(object);
  }
  registry.slots[slot].store(object, std::memory_order_release);
}

void register_cdos(Cdo_Registry& registry) {
  // Accessors on worker threads pass here on every call: a plain load keeps them from writing
  // the shared flag. Set before loading: a call made while the family loads returns at once.
  if (registry.ready.load(std::memory_order_acquire)) return;
  if (registry.ready.exchange(true, std::memory_order_acq_rel)) return;
  const Kind_Family* family = registry.family;
  for (s32 i = 0; i < family->count && i < MAX_KINDS_PER_FAMILY; i++) {
    const Type_Info* kind = family->kinds[i];
    void* value = heap_allocator().alloc(size_t(kind->size), size_t(kind->alignment));
    load_cdo(kind, value);
    publish(registry, i, kind, value);
    heap_allocator().free(value, size_t(kind->size));
  }
}

// The slot of `type` in the family: its enumeration value - 1, or -1 outside the family.
s32 slot_of(const Kind_Family* family, const Type_Info* type) {
  if (!type) return -1;
  for (s32 i = 0; i < family->count; i++) {
    if (family->kinds[i] == type) return i;
  }
  return -1;
}

const void* cdo_of(Cdo_Registry& registry, const Type_Info* type) {
  register_cdos(registry);
  s32 slot = slot_of(registry.family, type);
  return slot < 0 ? nullptr : registry.slots[slot].load(std::memory_order_acquire);
}

}  // namespace

void register_object_cdos() { register_cdos(object_cdos); }
void register_block_cdos() { register_cdos(block_cdos); }
void register_item_cdos() { register_cdos(item_cdos); }
void register_entity_cdos() { register_cdos(entity_cdos); }
void register_order_cdos() { register_cdos(order_cdos); }
void register_task_cdos() { register_cdos(task_cdos); }

const Object* object_cdo(const Type_Info* type) { return static_cast<const Object*>(cdo_of(object_cdos, type)); }
const Block* block_cdo(const Type_Info* type) { return static_cast<const Block*>(cdo_of(block_cdos, type)); }
const Item* item_cdo(const Type_Info* type) { return static_cast<const Item*>(cdo_of(item_cdos, type)); }
const Entity* entity_cdo(const Type_Info* type) { return static_cast<const Entity*>(cdo_of(entity_cdos, type)); }
const Order* order_cdo(const Type_Info* type) { return static_cast<const Order*>(cdo_of(order_cdos, type)); }
const Task* task_cdo(const Type_Info* type) { return static_cast<const Task*>(cdo_of(task_cdos, type)); }

const Type_Info* cdo_kind_named(std::string_view base_name) {
  for (Cdo_Registry* registry : registries) {
    const Kind_Family* family = registry->family;
    for (s32 i = 0; i < family->count; i++) {
      if (base_name == family->kinds[i]->name) return family->kinds[i];
    }
  }
  return nullptr;
}

// Reload's publishing step: registers the kind's family first, so that no later first use of
// the family can overwrite the reloaded object with a first-load one.
bool publish_reloaded_cdo(const Type_Info* kind, const void* value) {
  for (Cdo_Registry* registry : registries) {
    s32 slot = slot_of(registry->family, kind);
    if (slot < 0) continue;
    register_cdos(*registry);
    publish(*registry, slot, kind, value);
    return true;
  }
  return false;
}

void reset_cdo_registries_for_testing() {
  for (Cdo_Registry* registry : registries) {
    for (auto& slot : registry->slots) slot.store(nullptr, std::memory_order_release);
    registry->ready.store(false, std::memory_order_release);
  }
}
