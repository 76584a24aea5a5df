#pragma once
// Small readers shared by the replication handlers. A read past the end sets the packet's
// sticky failed flag and leaves the destination as it was. State: none.
#include "engine/math.h"
#include "generated/records.h"
#include "networking/packet/packet.h"

// A tile travels as two s64, x then y.
inline bool read_replicated_tile(Packet& packet, vec2l* tile) {
  return packet_read(packet, &tile->x) && packet_read(packet, &tile->y);
}

// Blocks whose state has the DESTROYED bit count as absent for the records filed into them.
template <typename Kind>
Kind* unless_destroyed(Kind* block) {
  return block && !has_flag(block->block.state, BLOCK_STATE::DESTROYED) ? block : nullptr;
}
