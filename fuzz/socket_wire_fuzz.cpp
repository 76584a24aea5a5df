// libFuzzer target: arbitrary datagrams into the socket layer's readers of what a peer sends:
// the client and server hellos, the sealed-message header, the opening of a sealed message and
// the replay window. None may crash or read past the bytes; nothing the fuzzer makes may open
// under the session's key, while the same bytes sealed by the far side open to themselves, with
// each cipher the processor offers.
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/socket/socket_crypto.h"

namespace {

struct Sessions {
  Socket_Session client;
  Socket_Session server;
};

struct Fixture {
  Sessions by_cipher[2];  // ChaCha20-Poly1305, then the processor's best
  u8 identity_public[32];
};

// A client and a server that finished their key exchange with the given cipher.
void exchange(Sessions* made, u8 cipher) {
  socket_session_begin(&made->client, cipher);
  socket_session_begin(&made->server, cipher);
  u8 client_public[32];
  u8 server_public[32];
  std::memcpy(client_public, made->client.ephemeral_public, 32);
  std::memcpy(server_public, made->server.ephemeral_public, 32);
  if (!socket_session_derive_server(&made->server, client_public, cipher)) std::abort();
  if (!socket_session_derive_client(&made->client, server_public, cipher)) std::abort();
}

// Made once.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture made;
    if (sodium_init() < 0) std::abort();
    u8 available = socket_ciphers_available();
    exchange(&made.by_cipher[0], SOCKET_CIPHER_CHACHA20_POLY1305);
    exchange(&made.by_cipher[1], socket_cipher_choose(available, available));
    u8 secret[64];
    crypto_sign_keypair(made.identity_public, secret);
    return made;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  Fixture& f = fixture();
  u8 pick = data[0];
  Sessions& s = f.by_cipher[pick >> 7];
  // An exact-size copy, so reading one byte too far is caught.
  std::vector<u8> bytes(data + 1, data + size);
  s64 count = static_cast<s64>(bytes.size());

  u8 key[32];
  u8 cipher = 0;
  socket_client_hello_read(bytes.data(), count, key, &cipher);
  socket_server_hello_read(bytes.data(), count, s.client, (pick & 1) ? f.identity_public : nullptr, key, &cipher);
  socket_finish_matches(s.server, bytes.data(), count);
  Socket_Sealed_Header header;
  socket_sealed_header_read(bytes.data(), count, &header);

  // Forged bytes never open.
  std::vector<u8> forged = bytes;
  if (socket_open_in_place(s.server, forged.data(), count)) std::abort();

  // The same bytes as a payload, sealed by the client, open on the server to themselves; one
  // changed byte and they do not.
  Socket_Sealed_Header sent{Socket_Wire_Kind::DATA, static_cast<u8>(pick >> 1), Socket_Seal_Class::UNRELIABLE, pick};
  std::vector<u8> sealed(bytes.size() + SOCKET_SEAL_OVERHEAD);
  socket_seal(s.client, sent, bytes.data(), count, sealed.data());
  std::vector<u8> tampered = sealed;
  tampered[pick % tampered.size()] ^= 0x20;
  if (!socket_open_in_place(s.server, sealed.data(), static_cast<s64>(sealed.size()))) std::abort();
  if (!bytes.empty() && std::memcmp(sealed.data() + SOCKET_SEAL_HEADER_BYTES, bytes.data(), bytes.size()) != 0) std::abort();
  if (socket_open_in_place(s.server, tampered.data(), static_cast<s64>(tampered.size()))) std::abort();

  // Counters from the bytes through a fresh replay window: none is accepted twice.
  Socket_Replay_Window window;
  for (size_t at = 0; at + 2 <= bytes.size(); at += 2) {
    u64 counter = static_cast<u64>(bytes[at]) << 8 | bytes[at + 1];
    bool first = socket_replay_window_accept(&window, counter);
    if (first && socket_replay_window_accept(&window, counter)) std::abort();
  }
  return 0;
}
