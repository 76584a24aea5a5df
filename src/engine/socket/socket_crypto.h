#pragma once
// Connection encryption: the key exchange messages and the sealing of every later message.
// Each side sends an ephemeral X25519 key; both derive one key per direction and seal with the
// AEAD they agreed on in the hellos, the nonce built from an explicit per-direction counter so
// that lost and reordered unreliable messages still open. Pure functions over a session record;
// state: whoever owns the session (the main thread, through its peer).
#include <sodium.h>

#include <string_view>

#include "engine/base.h"

constexpr u8 SOCKET_WIRE_VERSION = 2;

// The AEADs a connection may seal with. The client's hello offers a set of these bits, the
// server's names the one both use. ChaCha20-Poly1305 runs everywhere; AES-256-GCM only where the
// processor has AES and carry-less multiply instructions, and there it is the faster.
constexpr u8 SOCKET_CIPHER_CHACHA20_POLY1305 = 1;
constexpr u8 SOCKET_CIPHER_AES256_GCM = 2;
constexpr u8 SOCKET_CIPHERS_KNOWN = SOCKET_CIPHER_CHACHA20_POLY1305 | SOCKET_CIPHER_AES256_GCM;

// What this processor can seal with; call after sodium_init.
u8 socket_ciphers_available();
// The fastest cipher in both sets, 0 when they share none.
u8 socket_cipher_choose(u8 offer, u8 supported);
std::string_view socket_cipher_name(u8 cipher);

enum class Socket_Wire_Kind : u8 {
  CLIENT_HELLO = 1,  // the connecting side's ephemeral key
  SERVER_HELLO = 2,  // the accepting side's ephemeral key, optionally signed by its identity
  DATA = 3,          // a sealed caller message
  FINISH = 4,        // sealed and empty: the client holds the keys (the server may announce it)
  CLOSE = 5,         // sealed: the sender is closing on purpose (the code rides on ENet's word)
  // Hosts sharing a cluster secret: hellos carrying fresh nonces and a proof of the secret.
  NODE_CLIENT_HELLO = 6,
  NODE_SERVER_HELLO = 7,
};

// Counter spaces of one direction. Reliable messages keep one counter per lane and must arrive
// in exactly that order; unreliable and unsequenced share one counter checked against a window.
enum class Socket_Seal_Class : u8 { RELIABLE = 0, UNRELIABLE = 1, CONTROL = 2 };

constexpr s64 SOCKET_SEAL_HEADER_BYTES = 11;  // kind, lane, class, counter (u64 little-endian)
constexpr s64 SOCKET_SEAL_TAG_BYTES = 16;
constexpr s64 SOCKET_SEAL_OVERHEAD = SOCKET_SEAL_HEADER_BYTES + SOCKET_SEAL_TAG_BYTES;
constexpr s64 SOCKET_CLIENT_HELLO_BYTES = 2 + 32 + 1;           // kind, version, key, offer
constexpr s64 SOCKET_SERVER_HELLO_BYTES = 2 + 32 + 1 + 1 + 32 + 64;  // kind, version, key, cipher, identity
constexpr s64 SOCKET_FINISH_BYTES = 2;                             // the offer and the cipher, as the client saw them
constexpr u64 SOCKET_REPLAY_WINDOW = 1024;
// The node exchange (both hosts hold the cluster secret).
constexpr s64 SOCKET_NODE_NONCE_BYTES = 32;
constexpr s64 SOCKET_NODE_PROOF_BYTES = 32;  // crypto_auth's tag
constexpr s64 SOCKET_NODE_CLIENT_HELLO_BYTES = 2 + 32 + 1 + 32;       // kind, version, key, offer, nonce
constexpr s64 SOCKET_NODE_SERVER_HELLO_BYTES = 2 + 32 + 1 + 32 + 32;  // kind, version, key, cipher, nonce, proof
constexpr s64 SOCKET_NODE_FINISH_BYTES = SOCKET_FINISH_BYTES + 32;    // offer, cipher, the client's proof

// What a host derives from the cluster secret; the secret itself is not kept.
struct Socket_Node_Keys {
  u8 proof_key[32];  // crypto_auth's key for both roles' proofs
  u8 mix_key[32];    // keys the hash that binds the session keys to the secret
};
void socket_node_keys_derive(const u8* secret, s64 size, Socket_Node_Keys* keys);

struct Socket_Replay_Window {
  u64 highest = 0;  // highest counter accepted + 1 (0: none yet)
  u64 bits[SOCKET_REPLAY_WINDOW / 64] = {};
};

struct Socket_Session {
  u8 ciphers = 0;  // what this side may use (a client offers exactly these)
  u8 offer = 0;    // the client's offer: as sent, or as the server received it
  u8 cipher = 0;   // the agreed one, set with the keys
  u8 ephemeral_public[32] = {};
  u8 ephemeral_secret[32] = {};
  u8 peer_ephemeral_public[32] = {};
  // Node exchange only: each side's fresh nonce (the client's and the server's).
  u8 client_nonce[32] = {};
  u8 server_nonce[32] = {};
  u8 receive_key[32] = {};
  u8 transmit_key[32] = {};
  bool keys_ready = false;
  // AES-256-GCM's expanded keys, made once with the keys rather than per message.
  crypto_aead_aes256gcm_state receive_state;
  crypto_aead_aes256gcm_state transmit_state;
  u64 send_reliable[256] = {};
  u64 receive_reliable[256] = {};
  u64 send_unreliable = 0;
  u64 send_control = 0;
  u64 receive_control = 0;
  Socket_Replay_Window unreliable_window;
};

struct Socket_Sealed_Header {
  Socket_Wire_Kind kind = Socket_Wire_Kind::DATA;
  u8 lane = 0;
  Socket_Seal_Class seal_class = Socket_Seal_Class::RELIABLE;
  u64 counter = 0;
};

// Fresh ephemeral keys and the ciphers this side may use; also clears every counter.
void socket_session_begin(Socket_Session* session, u8 ciphers);
// Wipes the keys.
void socket_session_wipe(Socket_Session* session);

// The client offers every cipher of its session.
void socket_client_hello_write(const Socket_Session& session, u8 out[SOCKET_CLIENT_HELLO_BYTES]);
bool socket_client_hello_read(const u8* data, s64 size, u8 client_public[32], u8* offer);

// The server's hello names session.cipher, chosen from session.offer before the keys were derived;
// its signature covers the offer and the choice, so neither can be altered unseen.
// identity_secret is none for a server without identity.
void socket_server_hello_write(const Socket_Session& session, const u8 client_public[32], const u8* identity_public,
                               const u8* identity_secret, u8 out[SOCKET_SERVER_HELLO_BYTES]);
enum class Socket_Server_Hello_Result : u8 { OK, MALFORMED, BAD_SIGNATURE, NO_IDENTITY, KEY_MISMATCH };
// MALFORMED too when the named cipher is not one the client offered. pinned_key is none when the
// client pins nothing.
Socket_Server_Hello_Result socket_server_hello_read(const u8* data, s64 size, const Socket_Session& client,
                                                    const u8* pinned_key, u8 server_public[32], u8* cipher);

// Derive the direction keys for the cipher and drop the ephemeral secret; false for a degenerate
// public key or a cipher this side cannot use.
bool socket_session_derive_client(Socket_Session* session, const u8 server_public[32], u8 cipher);
bool socket_session_derive_server(Socket_Session* session, const u8 client_public[32], u8 cipher);

// FINISH carries the offer and the cipher as the client saw them; the server compares them with
// what it received and chose, which shows an offer altered on the way even without a signature.
void socket_finish_write(const Socket_Session& session, u8 out[SOCKET_FINISH_BYTES]);
bool socket_finish_matches(const Socket_Session& session, const u8* data, s64 size);

// The node exchange. The client's hello adds its nonce; the server's adds its nonce and its proof;
// the client's FINISH adds its proof. A proof is crypto_auth under the proof key over a domain
// text, the prover's role, both ephemeral keys, both nonces, the offer and the cipher, so it
// binds this one connection. Call the writers after socket_session_begin (the client hello
// makes the client nonce) and the server hello writer once the server derived its keys.
void socket_node_client_hello_write(Socket_Session* session, u8 out[SOCKET_NODE_CLIENT_HELLO_BYTES]);
bool socket_node_client_hello_read(const u8* data, s64 size, u8 client_public[32], u8* offer,
                                   u8 client_nonce[SOCKET_NODE_NONCE_BYTES]);
void socket_node_server_hello_write(Socket_Session* session, const Socket_Node_Keys& keys,
                                    u8 out[SOCKET_NODE_SERVER_HELLO_BYTES]);
enum class Socket_Node_Hello_Result : u8 { OK, MALFORMED, BAD_PROOF };
// On OK, server_public, cipher and the session's server nonce are set.
Socket_Node_Hello_Result socket_node_server_hello_read(const u8* data, s64 size, Socket_Session* client,
                                                       const Socket_Node_Keys& keys, u8 server_public[32], u8* cipher);
void socket_node_finish_write(const Socket_Session& session, const Socket_Node_Keys& keys,
                              u8 out[SOCKET_NODE_FINISH_BYTES]);
// The FINISH plaintext's proof, compared in constant time; false for any other size.
bool socket_node_finish_proof_valid(const Socket_Session& session, const Socket_Node_Keys& keys, const u8* data,
                                    s64 size);
// Replaces both direction keys by a keyed hash of each under the mix key (before the first seal),
// so the session keys are worth nothing without the secret.
void socket_session_mix_secret(Socket_Session* session, const Socket_Node_Keys& keys);

// Writes header, ciphertext and tag (size + SOCKET_SEAL_OVERHEAD bytes) to out.
void socket_seal(const Socket_Session& session, const Socket_Sealed_Header& header, const u8* plaintext, s64 size,
                 u8* out);
// Reads the header and opens the message in place: on success the plaintext starts at
// data + SOCKET_SEAL_HEADER_BYTES and has size - SOCKET_SEAL_OVERHEAD bytes.
bool socket_sealed_header_read(const u8* data, s64 size, Socket_Sealed_Header* header);
bool socket_open_in_place(const Socket_Session& session, u8* data, s64 size);

// Counter checks on the receiving side, after the message opened.
bool socket_replay_window_accept(Socket_Replay_Window* window, u64 counter);
