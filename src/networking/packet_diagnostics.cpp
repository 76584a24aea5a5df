// State: none; reads the process clock, the frame counter and the calling thread's log level.
#include "networking/packet_diagnostics.h"

#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/log/log_file.h"
#include "engine/metrics.h"
#include "engine/timing.h"
#include "generated/records.h"

// Turns packets and peers into short texts and writes them as log lines. The label comes from the
// first one to three bytes, each read only after size shows that it is there. The two per-packet
// loggers check the thread's log level before they build any text, while connection events are
// passed on without such a check.
std::string log_packet_label(const void* data, s64 size) {
  if (!data || size < 1) return "Malformed";
  const u8* b = static_cast<const u8*>(data);
  switch (PACKET_TYPE(b[0])) {
    case PACKET_TYPE::ERROR:
      return size < 3 ? "ERROR/Malformed" : tprint("ERROR/%/%", ERROR_CODE(b[1]), PACKET_TYPE(b[2]));
    case PACKET_TYPE::HELLO:
      return "HELLO";
    case PACKET_TYPE::HELLO_REPLY:
      return size < 2 ? "HELLO_REPLY/Malformed" : tprint("HELLO_REPLY/%", HANDSHAKE_RESULT(b[1]));
    case PACKET_TYPE::LOGIN_REQUEST:
      return "LOGIN_REQUEST";
    case PACKET_TYPE::LOGIN_REPLY:
      return size < 2 ? "LOGIN_REPLY/Malformed" : tprint("LOGIN_REPLY/%", LOGIN_RESULT(b[1]));
    case PACKET_TYPE::CLIENT_HANDOFF:
      return "CLIENT_HANDOFF";
    case PACKET_TYPE::CLIENT_HANDOFF_REQUEST:
      return "CLIENT_HANDOFF_REQUEST";
    case PACKET_TYPE::REPLICATION:
      // The longest header is tried first: 3 bytes give both names, 2 bytes the replication type
      // alone, 1 byte the malformed label.
      if (size >= 3) return tprint("REPLICATION/%/%", REPLICATION_TYPE(b[1]), OBJECT_TYPE(b[2]));
      if (size == 2) return tprint("REPLICATION/%", REPLICATION_TYPE(b[1]));
      return "REPLICATION/Malformed";
    case PACKET_TYPE::INPUT:
      return "INPUT";
    default:
      // An unlisted value still gets a label, formatted from the enumeration itself.
      return tprint("%", PACKET_TYPE(b[0]));
  }
}

std::string log_peer_string(const Packet_Peer_Info* peer) {
  if (!peer) return "peer=null";
  return tprint("%:% state=% outgoing=% incoming=% connect=%", peer->ip, peer->port, peer->state, peer->outgoing_id,
                peer->incoming_id, peer->connect_id);
}

void log_packet(std::string_view direction, const Packet_Peer_Info* peer, u8 channel, const void* data, s64 size) {
  // Tested first because the formatting below would otherwise be paid for on each packet, even
  // with no log to receive it.
  if (!log_file.initialized.load() || current_thread_log_level() != VERY_VERBOSE) return;
  std::string line = tprint("[% frame=%] % peer=(%) channel=% bytes=% packet=%\n", seconds_since_init(),
                            metric_frame_count(), direction, log_peer_string(peer), u32(channel), size,
                            log_packet_label(data, size));
  // The finished line goes in as an argument and not as the format, so a percent sign from the
  // peer's text is not taken for a placeholder.
  log_message(Log_Flags::VERY_VERBOSE_ONLY, Log_Subsystem::NETWORK, "%", line);
}

void log_packet_diagnostic(std::string_view direction, u8 channel, const void* data, s64 size) {
  // Unlike log_packet, this does not ask whether the log file is open, since its line is meant for
  // the console.
  if (current_thread_log_level() != VERY_VERBOSE) return;
  log_message(Log_Flags::VERY_VERBOSE_ONLY, Log_Subsystem::NETWORK | LOG_TO_CONSOLE, "[%.3] frame=% % channel=% bytes=% packet=%",
              seconds_since_init(), metric_frame_count(), direction, u32(channel), size, log_packet_label(data, size));
}

void log_connection(std::string_view event, const Packet_Peer_Info* peer) {
  log_info(Log_Subsystem::NETWORK, "transport.connection t=% frame=% event=% peer=(%).", seconds_since_init(),
           metric_frame_count(), event, log_peer_string(peer));
}
