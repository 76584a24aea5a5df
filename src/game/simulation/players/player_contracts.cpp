// Liege and vassal contracts. Main thread only.
#include "game/simulation/players/player_contracts.h"

#include "engine/assert.h"
#include "game/simulation/players/world_clock_runtime.h"
#include "game/domain/players.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/domain/world_clock.h"

Hash_Table<u64, PlayerContract> player_contracts;
s64 player_contract_expiration_last_day = 0;

namespace {
using R = PLAYER_CONTRACT_ACTION_RESULT;
using Op = CommittedWorldOperation;


u64 id_of(player_id id) { return static_cast<u64>(id); }

// Player ids that name an existing player with a non-zero id.
bool party_exists(u64 id) {
  const Player* player = id ? get_player(id) : nullptr;
  return player && id_of(player->id) != 0;
}

// Persists the contract and, on success, publishes it; a publication that fails after the
// store took the change is a broken invariant.
bool persist_and_publish(PlayerContract* contract, const char* publication_failure) {
  if (!player_store_port.persist_player_contract(contract)) return false;
  bool recorded = record_player_contract_committed_change(contract, Op::UPDATE);
  quorls_assert(recorded, "% player-contract publication failed id=%", publication_failure, static_cast<u64>(contract->id));
  return true;
}
}  // namespace

PlayerContract* get_player_contract(u64 id) { return player_contracts.find(id); }

u64 allocate_player_contract_id() { return allocate_persistent_id(game_simulation.runtime.persistent_id_allocator); }

PlayerContract* get_active_liege_contract(u64 vassal_id) {
  if (vassal_id == 0) return nullptr;
  for (auto& entry : player_contracts) {
    PlayerContract& c = entry.value;
    if (c.status == CONTRACT_STATUS::ACTIVE && id_of(c.vassal_id) == vassal_id) return &c;
  }
  return nullptr;
}

u64 get_active_liege(u64 vassal_id) {
  PlayerContract* contract = get_active_liege_contract(vassal_id);
  return contract ? id_of(contract->liege_id) : 0;
}

PlayerContract* get_pending_contract_between(u64 liege_id, u64 vassal_id) {
  if (liege_id == 0 || vassal_id == 0) return nullptr;
  for (auto& entry : player_contracts) {
    PlayerContract& c = entry.value;
    if (c.status == CONTRACT_STATUS::PENDING && id_of(c.liege_id) == liege_id && id_of(c.vassal_id) == vassal_id)
      return &c;
  }
  return nullptr;
}

bool player_contract_pending_duplicate_exists(u64 liege_id, u64 vassal_id) {
  return get_pending_contract_between(liege_id, vassal_id) != nullptr;
}

bool player_contract_would_cycle(u64 liege_id, u64 vassal_id) {
  if (liege_id == 0 || vassal_id == 0) return false;
  if (liege_id == vassal_id) return true;
  // The walk cannot be longer than the number of players; a longer one is already a loop.
  s64 steps_left = authoritative_players.count() + 1;
  for (u64 current = liege_id; current != 0; current = get_active_liege(current)) {
    if (current == vassal_id) return true;
    if (steps_left-- <= 0) return true;
  }
  return false;
}

Player_Contract_Proposal_Result authoritative_propose_player_contract_result(u64 proposer_id, u64 liege_id,
                                                                             u64 vassal_id,
                                                                             const PlayerContractTerm* terms,
                                                                             s64 term_count,
                                                                             u64 supersedes_contract_id) {
  if (proposer_id == 0 || !get_player(proposer_id)) return {R::MISSING_ACTOR, nullptr};
  if (!party_exists(liege_id) || !party_exists(vassal_id)) return {R::MISSING_PARTY, nullptr};
  if (liege_id == vassal_id) return {R::SAME_PARTY, nullptr};
  if (proposer_id != liege_id && proposer_id != vassal_id) return {R::ACTOR_NOT_PARTY, nullptr};
  if (!player_contract_terms_valid(terms, term_count)) return {R::INVALID_TERMS, nullptr};
  if (player_contract_pending_duplicate_exists(liege_id, vassal_id)) return {R::DUPLICATE_PENDING, nullptr};
  if (supersedes_contract_id != 0) {
    const PlayerContract* old = get_player_contract(supersedes_contract_id);
    if (!old || old->status != CONTRACT_STATUS::ACTIVE || id_of(old->liege_id) != liege_id ||
        id_of(old->vassal_id) != vassal_id)
      return {R::INVALID_REPLACEMENT, nullptr};
  } else if (get_active_liege_contract(vassal_id)) {
    return {R::VASSAL_ALREADY_BOUND, nullptr};
  }

  PlayerContract contract{};
  contract.id = static_cast<player_contract_id>(allocate_player_contract_id());
  // An exhausted id range must not create a contract under id 0, nor a reused id overwrite one.
  if (static_cast<u64>(contract.id) == 0 || player_contracts.contains(static_cast<u64>(contract.id)))
    return {R::INTERNAL_FAILURE, nullptr};
  contract.liege_id = static_cast<player_id>(liege_id);
  contract.vassal_id = static_cast<player_id>(vassal_id);
  contract.proposed_by = static_cast<player_id>(proposer_id);
  contract.status = CONTRACT_STATUS::PENDING;
  contract.supersedes_contract_id = static_cast<player_contract_id>(supersedes_contract_id);
  contract.proposed_game_day = authoritative_game_day();
  player_contract_copy_terms(contract, terms, term_count);

  u64 id = static_cast<u64>(contract.id);
  player_contracts.set(id, contract);
  PlayerContract* stored = get_player_contract(id);
  if (!stored || !player_store_port.persist_player_contract(stored) ||
      !record_player_contract_committed_change(stored, Op::CREATE)) {
    player_contracts.remove(id);
    return {R::INTERNAL_FAILURE, nullptr};
  }
  return {R::OK, stored};
}

PLAYER_CONTRACT_ACTION_RESULT authoritative_accept_player_contract_result(u64 actor_id, u64 contract_id) {
  PlayerContract* contract = get_player_contract(contract_id);
  if (!contract) return R::CONTRACT_NOT_FOUND;
  if (contract->status != CONTRACT_STATUS::PENDING) return R::CONTRACT_NOT_PENDING;
  if (!player_contract_participates(actor_id, contract)) return R::ACTOR_NOT_PARTY;
  if (actor_id == id_of(contract->proposed_by)) return R::PROPOSER_CANNOT_ACCEPT;
  u64 liege_id = id_of(contract->liege_id);
  u64 vassal_id = id_of(contract->vassal_id);
  u64 supersedes = static_cast<u64>(contract->supersedes_contract_id);
  if (vassal_id != 0) {
    const PlayerContract* bound = get_active_liege_contract(vassal_id);
    if (bound && static_cast<u64>(bound->id) != supersedes) return R::ACTIVE_LIEGE_CONFLICT;
  }
  if (player_contract_would_cycle(liege_id, vassal_id)) return R::HIERARCHY_CYCLE;

  PlayerContract* old = nullptr;
  if (supersedes != 0) {
    old = get_player_contract(supersedes);
    if (!old || old->status != CONTRACT_STATUS::ACTIVE || id_of(old->liege_id) != liege_id ||
        id_of(old->vassal_id) != vassal_id)
      return R::INVALID_REPLACEMENT;
    old->status = CONTRACT_STATUS::SUPERSEDED;
  }

  CONTRACT_STATUS saved_status = contract->status;
  s64 saved_activated = contract->activated_game_day;
  s64 saved_expires = contract->expires_game_day;
  s64 today = authoritative_game_day();
  s64 duration = player_contract_duration_days(contract);
  contract->status = CONTRACT_STATUS::ACTIVE;
  contract->activated_game_day = today;
  contract->expires_game_day = duration >= 1 ? today + duration : 0;

  // The store marks the superseded row in the same statement, so only the new one is persisted.
  if (!player_store_port.persist_player_contract(contract)) {
    if (old) old->status = CONTRACT_STATUS::ACTIVE;
    contract->status = saved_status;
    contract->activated_game_day = saved_activated;
    contract->expires_game_day = saved_expires;
    return R::INTERNAL_FAILURE;
  }
  if (old) {
    bool recorded = record_player_contract_committed_change(old, Op::UPDATE);
    quorls_assert(recorded, "superseded player-contract publication failed id=%", supersedes);
  }
  bool recorded = record_player_contract_committed_change(contract, Op::UPDATE);
  quorls_assert(recorded, "accepted player-contract publication failed id=%", contract_id);
  return R::OK;
}

PLAYER_CONTRACT_ACTION_RESULT authoritative_reject_player_contract_result(u64 actor_id, u64 contract_id) {
  PlayerContract* contract = get_player_contract(contract_id);
  if (!contract) return R::CONTRACT_NOT_FOUND;
  if (contract->status != CONTRACT_STATUS::PENDING) return R::CONTRACT_NOT_PENDING;
  if (!player_contract_participates(actor_id, contract)) return R::ACTOR_NOT_PARTY;
  contract->status = CONTRACT_STATUS::REJECTED;
  if (!persist_and_publish(contract, "rejected")) {
    contract->status = CONTRACT_STATUS::PENDING;
    return R::INTERNAL_FAILURE;
  }
  return R::OK;
}

PLAYER_CONTRACT_ACTION_RESULT authoritative_break_player_contract_result(u64 actor_id, u64 contract_id) {
  PlayerContract* contract = get_player_contract(contract_id);
  if (!contract) return R::CONTRACT_NOT_FOUND;
  if (contract->status != CONTRACT_STATUS::ACTIVE) return R::CONTRACT_NOT_ACTIVE;
  if (!player_contract_participates(actor_id, contract)) return R::ACTOR_NOT_PARTY;
  contract->status = CONTRACT_STATUS::BROKEN;
  if (!persist_and_publish(contract, "broken")) {
    contract->status = CONTRACT_STATUS::ACTIVE;
    return R::INTERNAL_FAILURE;
  }
  return R::OK;
}

s64 schedule_player_contract_expirations(f64 elapsed_game_seconds) {
  s64 today = world_clock_day_number(elapsed_game_seconds);
  if (today == player_contract_expiration_last_day) return 0;
  if (player_contracts.empty()) {
    player_contract_expiration_last_day = today;
    return 0;
  }
  s64 expired = 0;
  bool failed = false;
  for (auto& entry : player_contracts) {
    PlayerContract& c = entry.value;
    if (c.status != CONTRACT_STATUS::ACTIVE || c.expires_game_day <= 0 || today < c.expires_game_day) continue;
    c.status = CONTRACT_STATUS::EXPIRED;
    if (!persist_and_publish(&c, "expired")) {
      c.status = CONTRACT_STATUS::ACTIVE;
      failed = true;
      continue;
    }
    expired++;
  }
  if (!failed) player_contract_expiration_last_day = today;
  return expired;
}

void reset_player_contract_authoritative_runtime() {
  player_contracts.clear();
  player_contract_revision_next = 1;
  player_contract_expiration_last_day = 0;
}

