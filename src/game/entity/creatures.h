#pragma once
// Small procedures over the creature records: initialisation, damage, huntability, cargo and
// carry limits, the replicated-state comparisons and the release of a creature's run-time
// memory. They touch only the records they are given, so they run on whichever thread owns
// those records (a unit's worker, or the main thread); `quorl_carry_units` is set at start-up.
#include "engine/array.h"
#include "engine/strings.h"
#include "generated/records.h"

constexpr s64 QUORL_CARRY_UNITS_DEFAULT = 64;
constexpr s64 CART_SLOT_CAPACITY = 8;
// A quorl's hunger is sent to clients once it moved by this much since it was last sent (or
// reached 0), so a client's value may lag the server's by less than this.
constexpr f32 QUORL_HUNGER_PUBLISH_EPSILON = 0.1f;
// Most units of one stack a quorl takes per trip; 0 or less means no limit.
extern s64 quorl_carry_units;

// Live: neither DESTROYED nor FROZEN (the NONE bit itself is never tested).
inline bool entity_is_live(const Entity& entity) { return (static_cast<u8>(entity.lifecycle_state) & 6) == 0; }
inline u64 entity_id_of(const Entity& entity) { return static_cast<u64>(entity.id); }

void init_entity(Entity& entity, u64 id, u64 owner_id, vec2 p);
void init(Cow& cow, u64 id, u64 owner_id, vec2 p);
void init(Pig& pig, u64 id, u64 owner_id, vec2 p);
void init(Cart& cart, u64 id, u64 owner_id, vec2 p);
void init(Quorl& quorl, u64 id, u64 owner_id, vec2 p);

// Lowers health by a positive amount, floored at 0; true when the blow was lethal. Sets no flag.
bool damage_entity(Entity* entity, s32 amount);
// A wild, live cow or pig with health left.
bool entity_is_huntable(const Entity* entity);
// Slots that hold a stack (stack id not 0).
s64 cart_cargo_count(const Cart* cart);
bool cart_has_room(const Cart* cart);
s64 quorl_carry_amount_for(const ItemStack* stack);

// Carts have no behaviour of their own.
inline void update(Cart&, f32) {}

// Whether the replicated state differs; false when both are missing, true when one is.
bool entity_domain_state_changed(const Entity* before, const Entity* after);
bool cow_domain_state_changed(const Cow* before, const Cow* after);
bool pig_domain_state_changed(const Pig* before, const Pig* after);
bool cart_domain_state_changed(const Cart* before, const Cart* after);

// Type names of every record that embeds Entity (directly or deeper), sorted byte-wise. The
// strings name constant descriptor text; the array comes from the current allocator.
Array<String> get_sorted_entity_subclass_names();

// Frees a behaviour tree in place of destroy_behaviour (tests count releases through it).
// Unset: destroy_behaviour.
using Behaviour_Tree_Release = void (*)(BehaviourNode* root);
void set_behaviour_tree_release(Behaviour_Tree_Release release);

// Frees the quorl's behaviour tree (through the release above) and its path; null does nothing.
void release_quorl_behaviour_and_path(Quorl* quorl);
// True when a slot holds a stack that is not DESTROYED and is not the equipped tool.
bool quorl_has_cargo(const Quorl* quorl);

// Frees what the creature owns at run time: a quorl's behaviour tree and path, an animal's
// path, then every kind's item slot list and saved execution state. Stacks are not touched.
void destroy_entity_execution_runtime(Entity* entity);
