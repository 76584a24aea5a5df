#pragma once
// The players table kept in step with the stored accounts: every account has its Player.
// State: main thread only.
#include <string_view>

#include "generated/records.h"

// Reads every account (inside a synchronous barrier while the pipelined writer runs) and
// applies each; a refresh only adds and updates players. False, with an Error line, when the
// read or the pipeline restart failed; nothing changed then.
bool refresh_server_accounts(bool log_loaded);
// The account's player, created when missing, with its name, password, colour, timetable,
// camera and starting-bundle flag taken from the account. Null when it could not be stored.
Player* apply_server_account(const Account& account, bool log_loaded);
// The player of that user name (exact bytes), found through an index instead of a walk over
// every player; null when none.
Player* server_player_by_name(std::string_view name);
// The player's stored password text, after the store took a new one: the same copy a refresh
// would make, without reading every account again.
void set_server_player_password(Player& player, std::string_view password);
