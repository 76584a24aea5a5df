#pragma once
// The player directory: the name, colour and presence of every player, sent by the server so the
// client can name any player id on screen and offer the lists of players to write to and to
// propose contracts to. State: main thread only (the network pump writes, the UI pass of the
// same thread reads).
#include <string_view>

#include "engine/array.h"
#include "engine/base.h"
#include "engine/hash_table.h"
#include "engine/memory.h"
#include "generated/records.h"

// Entries by player id, held by value; each username is the directory's own copy.
extern Hash_Table<u64, PlayerDirectoryEntry> player_directory;

// The server's directory calls. The snapshot takes the array it is given and releases it;
// received usernames are copied, never kept. The login's snapshot holds the players the client
// sees (itself, those logged in, its contracts' and chat's players); the others come in pages
// of the whole directory, asked for one at a time once a list of players is wanted.
void client_apply_player_directory_snapshot(Array<PlayerDirectoryEntry> entries);  // PLAYER_DIRECTORY_SNAPSHOT
void client_apply_player_directory_upsert(const PlayerDirectoryEntry& entry);      // PLAYER_DIRECTORY_UPSERT
// PLAYER_DIRECTORY_PAGE: adds the entries; next_after_id is where the next page starts, 0 at the end.
void client_apply_player_directory_page(Array<PlayerDirectoryEntry> entries, u64 next_after_id);
// Asks for the next page unless one is on its way or the directory is whole. The lists below
// call it, so the directory fills while a list is shown, a page per answer.
void player_directory_want_more();
// Whether every page has come since the last snapshot.
bool player_directory_complete();
// Releases the table's storage (world reset).
void client_player_directory_clear();

// Presence (PLAYER_LOGIN / PLAYER_LOGOUT): sets the entry's online flag in place. False, and
// nothing changes, when the directory has no entry for the id.
bool player_directory_set_online(u64 id, bool online);

// The name to show for a player id: "Gaia" for 0, the directory's name, the replicated
// player's username, else "Player #<id>". Stored text is returned as a view of it; a built
// "Player #<id>" lives in the frame's temporary storage. Callers that keep a name copy it.
std::string_view player_directory_display_name(u64 id);

// Every entry except id 0 and `excluded_id` (callers pass the local player's id), online first,
// then by display name byte by byte (a prefix first), then by id. The array comes from
// `allocator`; its usernames are views of the directory's text, valid until it next changes.
Array<PlayerDirectoryEntry> collect_chat_recipients(u64 excluded_id, Allocator allocator);
// The same, only entries that may be offered a contract.
Array<PlayerDirectoryEntry> collect_contract_counterparties(u64 excluded_id, Allocator allocator);
