#pragma once
// Small readers shared by the replication handlers. A read past the end sets the packet's
// sticky failed flag and leaves the destination as it was. State: none.
#include "engine/math.h"
#include "generated/records.h"
#include "generated/records_wire.h"
#include "networking/packet/packet.h"

// One record from the server. A bool travels as a byte a peer may set to anything, so each is
// made 0 or 1 before any handler reads it.
template <typename T>
bool read_replicated_record(Packet& packet, T* record) {
  const bool read = wire_read(packet, record);
  if constexpr (requires { wire_normalise_bools(record); }) wire_normalise_bools(record);
  return read;
}

// A tile travels as two s64, x then y.
inline bool read_replicated_tile(Packet& packet, vec2l* tile) {
  return packet_read(packet, &tile->x) && packet_read(packet, &tile->y);
}

// Blocks whose state has the DESTROYED bit count as absent for the records filed into them.
template <typename Kind>
Kind* unless_destroyed(Kind* block) {
  return block && !has_flag(block->block.state, BLOCK_STATE::DESTROYED) ? block : nullptr;
}
