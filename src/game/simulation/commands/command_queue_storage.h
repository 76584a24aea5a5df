#pragma once
// The queue's own copies of the source node ids: a queued command owns its id's bytes (in the
// queue's allocator) until it is drained or the queue is released. Main thread only.
#include <string_view>

#include "engine/array.h"
#include "generated/records.h"

String copy_source_node_id(Allocator allocator, std::string_view text);
void free_source_node_id(Allocator allocator, String& text);
// Frees every queued command's id copy and the queue's storage.
void release_pending_commands(Array<AuthenticatedGameCommand>& queue);
