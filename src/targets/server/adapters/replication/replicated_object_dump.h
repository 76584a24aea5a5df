#pragma once
// What a correct client of this node holds, in the client's canonical text
// (networking/replication_objects.h): the snapshot of every chunk some client watches (ACTIVE
// and served here), the tasks a login sends and every player's record. The messages are built by
// the record senders themselves, kept instead of sent, and read back with the client's decoder,
// so a dump differs from a client's only where the replicated state does. Tests compare the two.
// State: main thread only.
#include <string>
#include <vector>

// Sorted lines; empty when no chunk has a subscriber here.
std::vector<std::string> server_replicated_object_lines();
