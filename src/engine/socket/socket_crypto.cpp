// Key exchange and message sealing. State: none of its own; each call works on the session it is
// given (owned by a peer, main thread only).
#include "engine/socket/socket_crypto.h"

#include <sodium.h>

#include <cstring>

static_assert(crypto_kx_PUBLICKEYBYTES == 32 && crypto_kx_SESSIONKEYBYTES == 32);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == SOCKET_SEAL_TAG_BYTES);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64 && crypto_sign_SECRETKEYBYTES == 64);

namespace {

// The server signs both ephemeral keys, so a signed reply cannot be replayed into another
// connection.
constexpr char SIGNATURE_CONTEXT[] = "quorls key exchange v1";
constexpr s64 SIGNED_BYTES = sizeof(SIGNATURE_CONTEXT) - 1 + 64;

void signed_transcript(const u8 client_public[32], const u8 server_public[32], u8 out[SIGNED_BYTES]) {
  std::memcpy(out, SIGNATURE_CONTEXT, sizeof(SIGNATURE_CONTEXT) - 1);
  std::memcpy(out + sizeof(SIGNATURE_CONTEXT) - 1, client_public, 32);
  std::memcpy(out + sizeof(SIGNATURE_CONTEXT) - 1 + 32, server_public, 32);
}

void write_u64(u8* out, u64 v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<u8>(v >> (8 * i));
}

u64 read_u64(const u8* in) {
  u64 v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<u64>(in[i]) << (8 * i);
  return v;
}

// Every field of the header takes part in the nonce, and each (class, lane, counter) is used
// once per direction key.
void make_nonce(const Socket_Sealed_Header& header, u8 nonce[12]) {
  nonce[0] = static_cast<u8>(header.kind);
  nonce[1] = static_cast<u8>(header.seal_class);
  nonce[2] = header.lane;
  nonce[3] = 0;
  write_u64(nonce + 4, header.counter);
}

void write_header(const Socket_Sealed_Header& header, u8* out) {
  out[0] = static_cast<u8>(header.kind);
  out[1] = header.lane;
  out[2] = static_cast<u8>(header.seal_class);
  write_u64(out + 3, header.counter);
}

}  // namespace

void socket_session_begin(Socket_Session* session) {
  socket_session_wipe(session);
  *session = Socket_Session{};
  crypto_kx_keypair(session->ephemeral_public, session->ephemeral_secret);
}

void socket_session_wipe(Socket_Session* session) {
  sodium_memzero(session->ephemeral_secret, sizeof session->ephemeral_secret);
  sodium_memzero(session->receive_key, sizeof session->receive_key);
  sodium_memzero(session->transmit_key, sizeof session->transmit_key);
  session->keys_ready = false;
}

void socket_client_hello_write(const Socket_Session& session, u8 out[SOCKET_CLIENT_HELLO_BYTES]) {
  out[0] = static_cast<u8>(Socket_Wire_Kind::CLIENT_HELLO);
  out[1] = SOCKET_WIRE_VERSION;
  std::memcpy(out + 2, session.ephemeral_public, 32);
}

bool socket_client_hello_read(const u8* data, s64 size, u8 client_public[32]) {
  if (size != SOCKET_CLIENT_HELLO_BYTES || data[0] != static_cast<u8>(Socket_Wire_Kind::CLIENT_HELLO) ||
      data[1] != SOCKET_WIRE_VERSION) {
    return false;
  }
  std::memcpy(client_public, data + 2, 32);
  return true;
}

void socket_server_hello_write(const Socket_Session& session, const u8 client_public[32], const u8* identity_public,
                               const u8* identity_secret, u8 out[SOCKET_SERVER_HELLO_BYTES]) {
  std::memset(out, 0, SOCKET_SERVER_HELLO_BYTES);
  out[0] = static_cast<u8>(Socket_Wire_Kind::SERVER_HELLO);
  out[1] = SOCKET_WIRE_VERSION;
  std::memcpy(out + 2, session.ephemeral_public, 32);
  if (!identity_public || !identity_secret) return;
  out[34] = 1;
  std::memcpy(out + 35, identity_public, 32);
  u8 transcript[SIGNED_BYTES];
  signed_transcript(client_public, session.ephemeral_public, transcript);
  crypto_sign_detached(out + 67, nullptr, transcript, SIGNED_BYTES, identity_secret);
}

Socket_Server_Hello_Result socket_server_hello_read(const u8* data, s64 size, const u8 client_public[32],
                                                    const u8* pinned_key, u8 server_public[32]) {
  if (size != SOCKET_SERVER_HELLO_BYTES || data[0] != static_cast<u8>(Socket_Wire_Kind::SERVER_HELLO) ||
      data[1] != SOCKET_WIRE_VERSION || data[34] > 1) {
    return Socket_Server_Hello_Result::MALFORMED;
  }
  bool signed_hello = data[34] == 1;
  if (signed_hello) {
    u8 transcript[SIGNED_BYTES];
    signed_transcript(client_public, data + 2, transcript);
    if (crypto_sign_verify_detached(data + 67, transcript, SIGNED_BYTES, data + 35) != 0) {
      return Socket_Server_Hello_Result::BAD_SIGNATURE;
    }
  }
  if (pinned_key) {
    if (!signed_hello) return Socket_Server_Hello_Result::NO_IDENTITY;
    if (sodium_memcmp(pinned_key, data + 35, 32) != 0) return Socket_Server_Hello_Result::KEY_MISMATCH;
  }
  std::memcpy(server_public, data + 2, 32);
  return Socket_Server_Hello_Result::OK;
}

bool socket_session_derive_client(Socket_Session* session, const u8 server_public[32]) {
  std::memcpy(session->peer_ephemeral_public, server_public, 32);
  bool ok = crypto_kx_client_session_keys(session->receive_key, session->transmit_key, session->ephemeral_public,
                                          session->ephemeral_secret, server_public) == 0;
  sodium_memzero(session->ephemeral_secret, sizeof session->ephemeral_secret);
  session->keys_ready = ok;
  return ok;
}

bool socket_session_derive_server(Socket_Session* session, const u8 client_public[32]) {
  std::memcpy(session->peer_ephemeral_public, client_public, 32);
  bool ok = crypto_kx_server_session_keys(session->receive_key, session->transmit_key, session->ephemeral_public,
                                          session->ephemeral_secret, client_public) == 0;
  sodium_memzero(session->ephemeral_secret, sizeof session->ephemeral_secret);
  session->keys_ready = ok;
  return ok;
}

void socket_seal(const Socket_Session& session, const Socket_Sealed_Header& header, const u8* plaintext, s64 size,
                 u8* out) {
  write_header(header, out);
  u8 nonce[12];
  make_nonce(header, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out + SOCKET_SEAL_HEADER_BYTES, out + SOCKET_SEAL_HEADER_BYTES + size,
                                                     nullptr, plaintext, static_cast<unsigned long long>(size), out,
                                                     SOCKET_SEAL_HEADER_BYTES, nullptr, nonce, session.transmit_key);
}

bool socket_sealed_header_read(const u8* data, s64 size, Socket_Sealed_Header* header) {
  if (size < SOCKET_SEAL_OVERHEAD) return false;
  if (data[0] < static_cast<u8>(Socket_Wire_Kind::DATA) || data[0] > static_cast<u8>(Socket_Wire_Kind::CLOSE)) return false;
  if (data[2] > static_cast<u8>(Socket_Seal_Class::CONTROL)) return false;
  header->kind = static_cast<Socket_Wire_Kind>(data[0]);
  header->lane = data[1];
  header->seal_class = static_cast<Socket_Seal_Class>(data[2]);
  header->counter = read_u64(data + 3);
  return true;
}

bool socket_open_in_place(const Socket_Session& session, u8* data, s64 size) {
  Socket_Sealed_Header header;
  if (!session.keys_ready || !socket_sealed_header_read(data, size, &header)) return false;
  u8 nonce[12];
  make_nonce(header, nonce);
  s64 text = size - SOCKET_SEAL_OVERHEAD;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
             data + SOCKET_SEAL_HEADER_BYTES, nullptr, data + SOCKET_SEAL_HEADER_BYTES,
             static_cast<unsigned long long>(text), data + SOCKET_SEAL_HEADER_BYTES + text, data,
             SOCKET_SEAL_HEADER_BYTES, nonce, session.receive_key) == 0;
}

bool socket_replay_window_accept(Socket_Replay_Window* window, u64 counter) {
  constexpr u64 words = SOCKET_REPLAY_WINDOW / 64;
  if (counter >= window->highest) {
    // Slide forward, clearing the bits that leave the window.
    u64 shift = counter + 1 - window->highest;
    if (shift >= SOCKET_REPLAY_WINDOW) {
      std::memset(window->bits, 0, sizeof window->bits);
    } else {
      for (u64 c = window->highest; c <= counter; ++c) window->bits[(c / 64) % words] &= ~(1ull << (c % 64));
    }
    window->highest = counter + 1;
  } else if (window->highest - counter > SOCKET_REPLAY_WINDOW) {
    return false;  // too old to tell
  }
  u64& word = window->bits[(counter / 64) % words];
  u64 bit = 1ull << (counter % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}
