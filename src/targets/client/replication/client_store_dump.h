#pragma once
// The client stores' canonical text: one line per replicated object the stores hold, sorted by
// object type and then id, in the format of replicated_object_lines ("<type> <id> <text>", the
// text printed from the records' descriptors). A client and the server's objects printed from
// its memory, or a client and the generic decoder of the same messages, can then be compared
// line by line.
// Blocks are those of every loaded chunk, whatever their state; the orders, recent trades and
// craft orders are those filed into them. State: main thread only (reads the stores).
#include <string>
#include <vector>

std::vector<std::string> client_store_lines();
