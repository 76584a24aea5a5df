// The player directory (see player_directory.h). Main thread only.
#include "targets/client/calls/player_directory.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/format.h"
#include "game/domain/players.h"
#include "generated/rpc_client_send.h"
#include "targets/client/network/client_network.h"

Hash_Table<u64, PlayerDirectoryEntry> player_directory;

namespace {

// Where the pages stand since the last snapshot.
struct Directory_Pages {
  // Sent with the next request; 0 asks from the start. An answer also uses 0 to mean the end,
  // which is why complete is a separate flag.
  u64 next_after_id = 0;
  bool complete = false;
  bool asked = false;  // a page is on its way
};
Directory_Pages pages;

// The free needs the allocation's size, which is the text's count, so a stored username must not
// be shortened or extended in place.
void release_username(PlayerDirectoryEntry& entry) {
  heap_allocator().free(entry.username.data, size_t(entry.username.count));
  entry.username = String{};
}

// The new name is copied before the old one is released, so the received text stays readable even
// if it is the stored one. The old name is freed only when the id was already present.
void store_entry(const PlayerDirectoryEntry& received) {
  u64 id = static_cast<u64>(received.id);
  PlayerDirectoryEntry entry = received;
  entry.username = string_copy(received.username, heap_allocator());
  Table_Find_Or_Add<PlayerDirectoryEntry> slot = player_directory.find_or_add(id);
  if (!slot.added) release_username(*slot.value);
  *slot.value = entry;
}

// Names go first: after the reset nothing would point to their heap text.
void release_directory() {
  for (auto& slot : player_directory) release_username(slot.value);
  player_directory.reset();
}

std::string_view numbered_name(u64 id) { return temporary_copy(tprint("Player #%", id)); }

template <typename Take>
Array<PlayerDirectoryEntry> collect_sorted(u64 excluded_id, Allocator allocator, Take take) {
  Array<PlayerDirectoryEntry> result;
  // Set before the first array_add, so the storage comes from the caller's allocator.
  result.allocator = allocator;
  for (const auto& slot : player_directory) {
    u64 id = static_cast<u64>(slot.value.id);
    if (id == 0 || id == excluded_id || !take(slot.value)) continue;
    // Copies the entry but not its text, so the username still points into the directory.
    array_add(result, slot.value);
  }
  std::sort(result.begin(), result.end(), [](const PlayerDirectoryEntry& a, const PlayerDirectoryEntry& b) {
    return player_directory_entry_compare(a, b) < 0;
  });
  return result;
}

}  // namespace

void client_apply_player_directory_snapshot(Array<PlayerDirectoryEntry> entries) {
  // Players missing from the snapshot leave the directory, and the pages start again.
  release_directory();
  // Clears asked as well, so the next list shown requests from the start.
  pages = {};
  for (const PlayerDirectoryEntry& entry : entries) store_entry(entry);
  array_free(entries);
}

void client_apply_player_directory_upsert(const PlayerDirectoryEntry& entry) { store_entry(entry); }

void client_apply_player_directory_page(Array<PlayerDirectoryEntry> entries, u64 next_after_id) {
  for (const PlayerDirectoryEntry& entry : entries) store_entry(entry);
  array_free(entries);
  pages.asked = false;
  // For example, 40 leaves complete false and the next request sends 40; 0 ends the paging.
  pages.complete = next_after_id == 0;
  pages.next_after_id = next_after_id;
}

// The lists may call this on every draw; asked limits it to one request until the answer comes.
void player_directory_want_more() {
  if (pages.complete || pages.asked || !client_session.server_peer) return;
  send_rpc_get_player_directory_page(client_session.server_peer, pages.next_after_id);
  pages.asked = true;
}

bool player_directory_complete() { return pages.complete; }

void client_player_directory_clear() {
  release_directory();
  pages = {};
}

bool player_directory_set_online(u64 id, bool online) {
  PlayerDirectoryEntry* entry = player_directory.find(id);
  if (!entry) return false;
  entry->online = online;
  return true;
}

std::string_view player_directory_display_name(u64 id) {
  // 0 is the world's own party, whatever the directory holds.
  if (id == 0) return "Gaia";
  // An entry with an empty username goes straight to the numbered form: id 7 gives "Player #7"
  // without consulting the replicated player.
  if (const PlayerDirectoryEntry* entry = player_directory.find(id)) {
    if (entry->username.count > 0) return entry->username.view();
    return numbered_name(id);
  }
  // A player the client replicates but the directory has not named yet.
  if (const Player* player = get_player(id); player && player->username.count > 0) return player->username.view();
  return numbered_name(id);
}

// The page requested here arrives in a later call, so the result holds only entries already
// stored.
Array<PlayerDirectoryEntry> collect_chat_recipients(u64 excluded_id, Allocator allocator) {
  player_directory_want_more();
  return collect_sorted(excluded_id, allocator, [](const PlayerDirectoryEntry&) { return true; });
}

Array<PlayerDirectoryEntry> collect_contract_counterparties(u64 excluded_id, Allocator allocator) {
  player_directory_want_more();
  return collect_sorted(excluded_id, allocator,
                        [](const PlayerDirectoryEntry& entry) { return entry.can_receive_contracts; });
}
