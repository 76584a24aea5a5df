// Key exchange and message sealing. State: none of its own; each call works on the session it is
// given (owned by a peer, main thread only).
#include "engine/socket/socket_crypto.h"

#include <sodium.h>

#include <cstring>

// These checks tie libsodium's sizes to the literal 32s, 64s and 12s used in the copies and
// offsets below, so a mismatch stops the build instead of overrunning a buffer.
static_assert(crypto_kx_PUBLICKEYBYTES == 32 && crypto_kx_SESSIONKEYBYTES == 32);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == SOCKET_SEAL_TAG_BYTES);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_aead_aes256gcm_ABYTES == SOCKET_SEAL_TAG_BYTES && crypto_aead_aes256gcm_NPUBBYTES == 12);
// Both ciphers read the same receive_key and transmit_key arrays, which works only while their key
// lengths agree.
static_assert(crypto_aead_aes256gcm_KEYBYTES == crypto_kx_SESSIONKEYBYTES);
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64 && crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_auth_BYTES == SOCKET_NODE_PROOF_BYTES && crypto_auth_KEYBYTES == 32);

namespace {

// The server signs both ephemeral keys, so a signed reply cannot be replayed into another
// connection, and the client's offer with its own choice, so a cipher cannot be struck from the
// offer unseen.
constexpr char SIGNATURE_CONTEXT[] = "quorls key exchange v2";
// The terminating zero is left out of the signed bytes.
constexpr s64 CONTEXT_BYTES = sizeof(SIGNATURE_CONTEXT) - 1;
// 22 context bytes, two 32-byte public keys, then the offer and cipher bytes: 88 in total.
constexpr s64 SIGNED_BYTES = CONTEXT_BYTES + 64 + 2;

// Server hello layout.
constexpr s64 SERVER_KEY_AT = 2;
// The node server hello has its key and cipher at these same offsets; the two layouts part at byte
// 35.
constexpr s64 CIPHER_AT = 34;
constexpr s64 IDENTITY_FLAG_AT = 35;
constexpr s64 IDENTITY_KEY_AT = 36;
constexpr s64 SIGNATURE_AT = 68;
// The signature ends the message: 68 + 64 = 132 bytes.
static_assert(SIGNATURE_AT + 64 == SOCKET_SERVER_HELLO_BYTES);

// Signer and verifier must build identical bytes, so the client's key comes first on both sides.
// Each field has a fixed width, which leaves only one way to split the result and needs no length
// prefixes.
void signed_transcript(const u8 client_public[32], const u8 server_public[32], u8 offer, u8 cipher,
                       u8 out[SIGNED_BYTES]) {
  std::memcpy(out, SIGNATURE_CONTEXT, CONTEXT_BYTES);
  std::memcpy(out + CONTEXT_BYTES, client_public, 32);
  std::memcpy(out + CONTEXT_BYTES + 32, server_public, 32);
  out[CONTEXT_BYTES + 64] = offer;
  out[CONTEXT_BYTES + 65] = cipher;
}

// The node exchange's proofs. The role byte keeps one side's proof from passing as the other's
// (a server cannot reflect the client's proof back); the nonces and keys tie it to one connection.
constexpr char NODE_PROOF_CONTEXT[] = "quorls node proof v1";
constexpr s64 NODE_PROOF_CONTEXT_BYTES = sizeof(NODE_PROOF_CONTEXT) - 1;
// 20 context bytes, the role, two keys and two nonces of 32 bytes each, then offer and cipher: 151
// bytes.
constexpr s64 NODE_PROVEN_BYTES = NODE_PROOF_CONTEXT_BYTES + 1 + 4 * 32 + 2;
constexpr u8 NODE_ROLE_CLIENT = 1;
constexpr u8 NODE_ROLE_SERVER = 2;
// Different context texts make one secret yield two unrelated keys, so the proof key and the mix
// key never coincide by construction.
constexpr char NODE_PROOF_KEY_CONTEXT[] = "quorls node proof key v1";
constexpr char NODE_MIX_KEY_CONTEXT[] = "quorls node session key v1";

// Node server hello layout.
constexpr s64 NODE_SERVER_NONCE_AT = 35;
constexpr s64 NODE_SERVER_PROOF_AT = 67;
static_assert(NODE_SERVER_PROOF_AT + 32 == SOCKET_NODE_SERVER_HELLO_BYTES);

// Borrows its four pointers from a session or a received packet, so it must not outlive either.
// Each points to 32 bytes.
struct Node_Transcript {
  const u8* client_public;
  const u8* server_public;
  const u8* client_nonce;
  const u8* server_nonce;
  u8 offer;
  u8 cipher;
};

// Maps "mine and the peer's" to "client's and server's", so both ends prove over the same order.
// client_side says which end owns the session. The peer key and the cipher are filled in by the
// derive functions, so a session must have been through one of them first.
Node_Transcript node_transcript(const Socket_Session& session, bool client_side) {
  return {client_side ? session.ephemeral_public : session.peer_ephemeral_public,
          client_side ? session.peer_ephemeral_public : session.ephemeral_public,
          session.client_nonce,
          session.server_nonce,
          session.offer,
          session.cipher};
}

// Writes context, role, client key, server key, client nonce, server nonce, offer and cipher, in
// that order. Changing the order or a width breaks proofs between hosts that do not change
// together.
void node_proven(const Node_Transcript& t, u8 role, u8 out[NODE_PROVEN_BYTES]) {
  std::memcpy(out, NODE_PROOF_CONTEXT, NODE_PROOF_CONTEXT_BYTES);
  u8* at = out + NODE_PROOF_CONTEXT_BYTES;
  *at++ = role;
  std::memcpy(at, t.client_public, 32);
  std::memcpy(at + 32, t.server_public, 32);
  std::memcpy(at + 64, t.client_nonce, 32);
  std::memcpy(at + 96, t.server_nonce, 32);
  at[128] = t.offer;
  at[129] = t.cipher;
}

// The caller names the role of the prover, not of the side doing the computing: a server checking
// the client's proof passes NODE_ROLE_CLIENT.
void node_proof(const Node_Transcript& t, u8 role, const Socket_Node_Keys& keys, u8 out[SOCKET_NODE_PROOF_BYTES]) {
  u8 proven[NODE_PROVEN_BYTES];
  node_proven(t, role, proven);
  crypto_auth(out, proven, sizeof proven, keys.proof_key);
}

// crypto_auth_verify compares in constant time.
bool node_proof_valid(const Node_Transcript& t, u8 role, const Socket_Node_Keys& keys, const u8* proof) {
  u8 proven[NODE_PROVEN_BYTES];
  node_proven(t, role, proven);
  return crypto_auth_verify(proof, proven, sizeof proven, keys.proof_key) == 0;
}

// Hashes the context followed by the secret, without a hash key, down to 32 bytes. The state is
// wiped at the end because it has absorbed the secret.
void derive_subkey(const char* context, size_t context_bytes, const u8* secret, s64 size, u8 out[32]) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, reinterpret_cast<const u8*>(context), context_bytes);
  crypto_generichash_update(&state, secret, static_cast<unsigned long long>(size));
  crypto_generichash_final(&state, out, 32);
  sodium_memzero(&state, sizeof state);
}

// Hashes the old key as the message, with mix as the hash key. The result goes through a temporary
// so that the input is not overwritten while it is being read, and the temporary is wiped because
// it holds the new key.
void mix_key(u8 key[32], const u8 mix[32]) {
  u8 mixed[32];
  crypto_generichash(mixed, sizeof mixed, key, 32, mix, 32);
  std::memcpy(key, mixed, 32);
  sodium_memzero(mixed, sizeof mixed);
}

// Exactly one known cipher.
bool single_cipher(u8 cipher) {
  // Equality rather than a mask test: 0 and 3 (both bits set) are refused. After this check,
  // ANDing the value with a set of ciphers is a plain membership test.
  return cipher == SOCKET_CIPHER_CHACHA20_POLY1305 || cipher == SOCKET_CIPHER_AES256_GCM;
}

// Both directions' keys are ready; AES-256-GCM also expands them once here.
void install_keys(Socket_Session* session, u8 cipher) {
  session->cipher = cipher;
  session->keys_ready = true;
  // The ChaCha20 path uses the raw keys directly and leaves the two expanded states untouched. For
  // AES the states are what sealing and opening read, so a change to the raw keys has no effect
  // until this runs again.
  if (cipher == SOCKET_CIPHER_AES256_GCM) {
    crypto_aead_aes256gcm_beforenm(&session->receive_state, session->receive_key);
    crypto_aead_aes256gcm_beforenm(&session->transmit_state, session->transmit_key);
  }
}

// Lowest byte first whatever the host's byte order: 258 becomes 2, 1, 0, 0, 0, 0, 0, 0.
void write_u64(u8* out, u64 v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<u8>(v >> (8 * i));
}

u64 read_u64(const u8* in) {
  u64 v = 0;
  // The cast widens the byte before the shift; as an int it could not be shifted by 32 or more.
  for (int i = 0; i < 8; ++i) v |= static_cast<u64>(in[i]) << (8 * i);
  return v;
}

// Every field of the header takes part in the nonce, and each (class, lane, counter) is used
// once per direction key.
void make_nonce(const Socket_Sealed_Header& header, u8 nonce[12]) {
  // The order here is kind, class, lane, unlike the wire header's kind, lane, class. DATA on lane
  // 5, UNRELIABLE, counter 258 gives 3, 1, 5, 0, then 2, 1 and six zeros. Both ends build the
  // nonce here, so it is not sent separately.
  nonce[0] = static_cast<u8>(header.kind);
  nonce[1] = static_cast<u8>(header.seal_class);
  nonce[2] = header.lane;
  nonce[3] = 0;
  write_u64(nonce + 4, header.counter);
}

// These 11 bytes travel in clear but are passed to the cipher as associated data, so altering one
// makes the open fail.
void write_header(const Socket_Sealed_Header& header, u8* out) {
  out[0] = static_cast<u8>(header.kind);
  out[1] = header.lane;
  out[2] = static_cast<u8>(header.seal_class);
  write_u64(out + 3, header.counter);
}

}  // namespace

u8 socket_ciphers_available() {
  return SOCKET_CIPHER_CHACHA20_POLY1305 | (crypto_aead_aes256gcm_is_available() ? SOCKET_CIPHER_AES256_GCM : 0);
}

u8 socket_cipher_choose(u8 offer, u8 supported) {
  u8 both = offer & supported;
  // The order of the tests is the preference: offer 3 against supported 3 gives AES, 3 against 1
  // gives ChaCha20. Unknown bits in an offer match neither test and are ignored.
  if (both & SOCKET_CIPHER_AES256_GCM) return SOCKET_CIPHER_AES256_GCM;
  if (both & SOCKET_CIPHER_CHACHA20_POLY1305) return SOCKET_CIPHER_CHACHA20_POLY1305;
  return 0;
}

std::string_view socket_cipher_name(u8 cipher) {
  switch (cipher) {
    case SOCKET_CIPHER_CHACHA20_POLY1305: return "ChaCha20-Poly1305";
    case SOCKET_CIPHER_AES256_GCM: return "AES-256-GCM";
  }
  // Reached for 0, before a cipher is agreed, and for a value with several bits set.
  return "none";
}

void socket_session_begin(Socket_Session* session, u8 ciphers) {
  // Old keys are wiped first with a call the compiler may not drop; the plain assignment that
  // follows gives no such guarantee.
  socket_session_wipe(session);
  *session = Socket_Session{};
  session->ciphers = ciphers;
  // This is final for a client. On a server the offer read from the client's hello has to replace
  // it before a hello is written or a FINISH is checked, since the signature, the proofs and the
  // comparison all use session.offer.
  session->offer = ciphers;
  crypto_kx_keypair(session->ephemeral_public, session->ephemeral_secret);
}

// Clears secret material only: public keys, nonces, the agreed cipher and the counters stay. With
// keys_ready false, socket_open_in_place refuses every message.
void socket_session_wipe(Socket_Session* session) {
  sodium_memzero(session->ephemeral_secret, sizeof session->ephemeral_secret);
  sodium_memzero(session->receive_key, sizeof session->receive_key);
  sodium_memzero(session->transmit_key, sizeof session->transmit_key);
  sodium_memzero(&session->receive_state, sizeof session->receive_state);
  sodium_memzero(&session->transmit_state, sizeof session->transmit_state);
  session->keys_ready = false;
}

// Deterministic, so hosts given the same secret bytes arrive at the same pair of keys without
// exchanging anything.
void socket_node_keys_derive(const u8* secret, s64 size, Socket_Node_Keys* keys) {
  derive_subkey(NODE_PROOF_KEY_CONTEXT, sizeof(NODE_PROOF_KEY_CONTEXT) - 1, secret, size, keys->proof_key);
  derive_subkey(NODE_MIX_KEY_CONTEXT, sizeof(NODE_MIX_KEY_CONTEXT) - 1, secret, size, keys->mix_key);
}

void socket_node_client_hello_write(Socket_Session* session, u8 out[SOCKET_NODE_CLIENT_HELLO_BYTES]) {
  // The nonce stays in the session because checking the server's proof and writing the client's
  // both need it. Writing a second hello replaces it, and a reply to the first then fails its
  // proof.
  randombytes_buf(session->client_nonce, sizeof session->client_nonce);
  out[0] = static_cast<u8>(Socket_Wire_Kind::NODE_CLIENT_HELLO);
  out[1] = SOCKET_WIRE_VERSION;
  std::memcpy(out + 2, session->ephemeral_public, 32);
  // The proofs cover session.offer, not this field, so the two must still be equal, as
  // socket_session_begin leaves them.
  out[34] = session->ciphers;
  std::memcpy(out + 35, session->client_nonce, 32);
}

bool socket_node_client_hello_read(const u8* data, s64 size, u8 client_public[32], u8* offer,
                                   u8 client_nonce[SOCKET_NODE_NONCE_BYTES]) {
  // The size is tested first, so the fixed offsets that follow are in bounds. On false the outputs
  // are untouched. The offer is passed on unfiltered, and may be 0 or hold unknown bits;
  // socket_cipher_choose copes with both.
  if (size != SOCKET_NODE_CLIENT_HELLO_BYTES || data[0] != static_cast<u8>(Socket_Wire_Kind::NODE_CLIENT_HELLO) ||
      data[1] != SOCKET_WIRE_VERSION) {
    return false;
  }
  std::memcpy(client_public, data + 2, 32);
  *offer = data[34];
  std::memcpy(client_nonce, data + 35, 32);
  return true;
}

// Before this call the session must hold the client's nonce and offer from its hello, besides the
// peer key and cipher that socket_session_derive_server stores.
void socket_node_server_hello_write(Socket_Session* session, const Socket_Node_Keys& keys,
                                    u8 out[SOCKET_NODE_SERVER_HELLO_BYTES]) {
  // Must come before the proof, which covers this nonce.
  randombytes_buf(session->server_nonce, sizeof session->server_nonce);
  out[0] = static_cast<u8>(Socket_Wire_Kind::NODE_SERVER_HELLO);
  out[1] = SOCKET_WIRE_VERSION;
  std::memcpy(out + SERVER_KEY_AT, session->ephemeral_public, 32);
  out[CIPHER_AT] = session->cipher;
  std::memcpy(out + NODE_SERVER_NONCE_AT, session->server_nonce, 32);
  node_proof(node_transcript(*session, /*client_side=*/false), NODE_ROLE_SERVER, keys, out + NODE_SERVER_PROOF_AT);
}

Socket_Node_Hello_Result socket_node_server_hello_read(const u8* data, s64 size, Socket_Session* client,
                                                       const Socket_Node_Keys& keys, u8 server_public[32], u8* cipher) {
  // A cipher outside this client's own offer is rejected before any hashing is done.
  if (size != SOCKET_NODE_SERVER_HELLO_BYTES || data[0] != static_cast<u8>(Socket_Wire_Kind::NODE_SERVER_HELLO) ||
      data[1] != SOCKET_WIRE_VERSION || !single_cipher(data[CIPHER_AT]) || !(data[CIPHER_AT] & client->offer)) {
    return Socket_Node_Hello_Result::MALFORMED;
  }
  // The proof is checked over the transcript as this side sees it: its own key, nonce and offer.
  Node_Transcript seen{client->ephemeral_public, data + SERVER_KEY_AT, client->client_nonce, data + NODE_SERVER_NONCE_AT,
                       client->offer, data[CIPHER_AT]};
  // The transcript was put together by hand because the session has neither the peer's key nor a
  // cipher yet; those arrive with socket_session_derive_client, to which the caller passes the two
  // outputs.
  if (!node_proof_valid(seen, NODE_ROLE_SERVER, keys, data + NODE_SERVER_PROOF_AT)) {
    return Socket_Node_Hello_Result::BAD_PROOF;
  }
  // Stored only after the proof holds, so a rejected hello leaves the session as it was.
  // socket_node_finish_write needs this nonce later.
  std::memcpy(client->server_nonce, data + NODE_SERVER_NONCE_AT, 32);
  std::memcpy(server_public, data + SERVER_KEY_AT, 32);
  *cipher = data[CIPHER_AT];
  return Socket_Node_Hello_Result::OK;
}

// Call after the server hello was accepted and the client keys derived, when the server nonce,
// peer key and cipher are all in place. The result is 34 bytes: offer, cipher and the 32-byte
// proof.
void socket_node_finish_write(const Socket_Session& session, const Socket_Node_Keys& keys,
                              u8 out[SOCKET_NODE_FINISH_BYTES]) {
  socket_finish_write(session, out);
  node_proof(node_transcript(session, /*client_side=*/true), NODE_ROLE_CLIENT, keys, out + SOCKET_FINISH_BYTES);
}

bool socket_node_finish_proof_valid(const Socket_Session& session, const Socket_Node_Keys& keys, const u8* data,
                                    s64 size) {
  // The size test guards the read at offset 2. The leading offer and cipher bytes are not looked
  // at here: the proof is recomputed from this side's own values, so a client that saw different
  // ones fails anyway.
  return size == SOCKET_NODE_FINISH_BYTES &&
         node_proof_valid(node_transcript(session, /*client_side=*/false), NODE_ROLE_CLIENT, keys,
                          data + SOCKET_FINISH_BYTES);
}

// Call once on each side, after deriving. One side's transmit key is the other's receive key, so
// hashing both under the same mix key keeps the pairs equal; a second call on one side alone would
// part them.
void socket_session_mix_secret(Socket_Session* session, const Socket_Node_Keys& keys) {
  mix_key(session->receive_key, keys.mix_key);
  mix_key(session->transmit_key, keys.mix_key);
  // Deriving already installed the unmixed keys. Without this repeat, AES would go on sealing with
  // states expanded from them.
  install_keys(session, session->cipher);
}

void socket_client_hello_write(const Socket_Session& session, u8 out[SOCKET_CLIENT_HELLO_BYTES]) {
  out[0] = static_cast<u8>(Socket_Wire_Kind::CLIENT_HELLO);
  out[1] = SOCKET_WIRE_VERSION;
  std::memcpy(out + 2, session.ephemeral_public, 32);
  // session.offer must equal this set when the reply is checked, because the signature is verified
  // over the offer.
  out[34] = session.ciphers;
}

bool socket_client_hello_read(const u8* data, s64 size, u8 client_public[32], u8* offer) {
  if (size != SOCKET_CLIENT_HELLO_BYTES || data[0] != static_cast<u8>(Socket_Wire_Kind::CLIENT_HELLO) ||
      data[1] != SOCKET_WIRE_VERSION) {
    return false;
  }
  std::memcpy(client_public, data + 2, 32);
  *offer = data[34];
  return true;
}

void socket_server_hello_write(const Socket_Session& session, const u8 client_public[32], const u8* identity_public,
                               const u8* identity_secret, u8 out[SOCKET_SERVER_HELLO_BYTES]) {
  // An unsigned hello has the same length as a signed one, so its flag, identity key and signature
  // go out as zeros rather than leftover buffer contents.
  std::memset(out, 0, SOCKET_SERVER_HELLO_BYTES);
  out[0] = static_cast<u8>(Socket_Wire_Kind::SERVER_HELLO);
  out[1] = SOCKET_WIRE_VERSION;
  std::memcpy(out + SERVER_KEY_AT, session.ephemeral_public, 32);
  out[CIPHER_AT] = session.cipher;
  // With either half of the identity missing the hello goes out unsigned; a client that pins a key
  // answers it with NO_IDENTITY.
  if (!identity_public || !identity_secret) return;
  out[IDENTITY_FLAG_AT] = 1;
  std::memcpy(out + IDENTITY_KEY_AT, identity_public, 32);
  u8 transcript[SIGNED_BYTES];
  // client_public is the key received in the client's hello. The client rebuilds these bytes from
  // its own key and offer, so a change to either on the way makes the signature fail.
  signed_transcript(client_public, session.ephemeral_public, session.offer, session.cipher, transcript);
  crypto_sign_detached(out + SIGNATURE_AT, nullptr, transcript, SIGNED_BYTES, identity_secret);
}

// Does not touch the session and sets the outputs only on OK; the caller hands them to
// socket_session_derive_client.
Socket_Server_Hello_Result socket_server_hello_read(const u8* data, s64 size, const Socket_Session& client,
                                                    const u8* pinned_key, u8 server_public[32], u8* cipher) {
  // The identity flag must be exactly 0 or 1, so each accepted hello is either clearly signed or
  // clearly unsigned.
  if (size != SOCKET_SERVER_HELLO_BYTES || data[0] != static_cast<u8>(Socket_Wire_Kind::SERVER_HELLO) ||
      data[1] != SOCKET_WIRE_VERSION || data[IDENTITY_FLAG_AT] > 1 || !single_cipher(data[CIPHER_AT]) ||
      !(data[CIPHER_AT] & client.offer)) {
    return Socket_Server_Hello_Result::MALFORMED;
  }
  bool signed_hello = data[IDENTITY_FLAG_AT] == 1;
  if (signed_hello) {
    u8 transcript[SIGNED_BYTES];
    signed_transcript(client.ephemeral_public, data + SERVER_KEY_AT, client.offer, data[CIPHER_AT], transcript);
    // The key comes from the message itself, so this shows that its holder signed this exchange,
    // not who the holder is. The pin below settles that.
    if (crypto_sign_verify_detached(data + SIGNATURE_AT, transcript, SIGNED_BYTES, data + IDENTITY_KEY_AT) != 0) {
      return Socket_Server_Hello_Result::BAD_SIGNATURE;
    }
  }
  // The signature was checked first, so KEY_MISMATCH means a valid signature by another identity.
  // Without a pin, signed and unsigned hellos are both accepted.
  if (pinned_key) {
    if (!signed_hello) return Socket_Server_Hello_Result::NO_IDENTITY;
    if (sodium_memcmp(pinned_key, data + IDENTITY_KEY_AT, 32) != 0) return Socket_Server_Hello_Result::KEY_MISMATCH;
  }
  std::memcpy(server_public, data + SERVER_KEY_AT, 32);
  *cipher = data[CIPHER_AT];
  return Socket_Server_Hello_Result::OK;
}

bool socket_session_derive_client(Socket_Session* session, const u8 server_public[32], u8 cipher) {
  std::memcpy(session->peer_ephemeral_public, server_public, 32);
  // The cipher tests short-circuit, so with an unusable cipher no key is computed.
  bool ok = single_cipher(cipher) && (cipher & session->ciphers) &&
            crypto_kx_client_session_keys(session->receive_key, session->transmit_key, session->ephemeral_public,
                                          session->ephemeral_secret, server_public) == 0;
  // Wiped on failure too, so a session gets one attempt; another needs socket_session_begin.
  sodium_memzero(session->ephemeral_secret, sizeof session->ephemeral_secret);
  if (ok) install_keys(session, cipher);
  return ok;
}

// The mirror of the client version: libsodium's server call swaps the directions, so this receive
// key equals the client's transmit key. It also records the peer key and the cipher that the
// server's hello and proofs read.
bool socket_session_derive_server(Socket_Session* session, const u8 client_public[32], u8 cipher) {
  std::memcpy(session->peer_ephemeral_public, client_public, 32);
  bool ok = single_cipher(cipher) && (cipher & session->ciphers) &&
            crypto_kx_server_session_keys(session->receive_key, session->transmit_key, session->ephemeral_public,
                                          session->ephemeral_secret, client_public) == 0;
  sodium_memzero(session->ephemeral_secret, sizeof session->ephemeral_secret);
  if (ok) install_keys(session, cipher);
  return ok;
}

// Writes plaintext; the caller seals it as the FINISH message's body.
void socket_finish_write(const Socket_Session& session, u8 out[SOCKET_FINISH_BYTES]) {
  out[0] = session.offer;
  out[1] = session.cipher;
}

// Wants exactly two bytes, so a whole 34-byte node FINISH does not match.
bool socket_finish_matches(const Socket_Session& session, const u8* data, s64 size) {
  return size == SOCKET_FINISH_BYTES && data[0] == session.offer && data[1] == session.cipher;
}

// Needs installed keys and a counter not yet used for this class and lane, since a repeated nonce
// under one key breaks both ciphers. The caller chooses and advances the counter.
void socket_seal(const Socket_Session& session, const Socket_Sealed_Header& header, const u8* plaintext, s64 size,
                 u8* out) {
  // Must precede the encryption, which reads these bytes back from out as associated data.
  write_header(header, out);
  u8 nonce[12];
  make_nonce(header, nonce);
  // Five bytes of plaintext give the header at 0 to 10, ciphertext at 11 to 15 and the tag at 16
  // to 31: 32 bytes, which is 5 + 27.
  u8* cipher_text = out + SOCKET_SEAL_HEADER_BYTES;
  auto text_bytes = static_cast<unsigned long long>(size);
  if (session.cipher == SOCKET_CIPHER_AES256_GCM) {
    crypto_aead_aes256gcm_encrypt_detached_afternm(cipher_text, cipher_text + size, nullptr, plaintext, text_bytes, out,
                                                   SOCKET_SEAL_HEADER_BYTES, nullptr, nonce, &session.transmit_state);
    return;
  }
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(cipher_text, cipher_text + size, nullptr, plaintext, text_bytes, out,
                                                     SOCKET_SEAL_HEADER_BYTES, nullptr, nonce, session.transmit_key);
}

bool socket_sealed_header_read(const u8* data, s64 size, Socket_Sealed_Header* header) {
  // Exactly 27 bytes is valid: a sealed message with an empty body, as FINISH may be.
  if (size < SOCKET_SEAL_OVERHEAD) return false;
  // Relies on DATA, FINISH and CLOSE being the consecutive values 3 to 5. The hellos, at 1, 2, 6
  // and 7, are not sealed and fall outside.
  if (data[0] < static_cast<u8>(Socket_Wire_Kind::DATA) || data[0] > static_cast<u8>(Socket_Wire_Kind::CLOSE)) return false;
  if (data[2] > static_cast<u8>(Socket_Seal_Class::CONTROL)) return false;
  header->kind = static_cast<Socket_Wire_Kind>(data[0]);
  header->lane = data[1];
  header->seal_class = static_cast<Socket_Seal_Class>(data[2]);
  // The fields are only claims until socket_open_in_place succeeds, so no counter state should
  // move on them before that.
  header->counter = read_u64(data + 3);
  return true;
}

// The plaintext overwrites the ciphertext, so a message can be opened only once. This does not
// check for repeats; that is left to the counter checks afterwards.
bool socket_open_in_place(const Socket_Session& session, u8* data, s64 size) {
  Socket_Sealed_Header header;
  if (!session.keys_ready || !socket_sealed_header_read(data, size, &header)) return false;
  u8 nonce[12];
  make_nonce(header, nonce);
  // Cannot go negative, because the header read refused anything shorter than the overhead.
  s64 text = size - SOCKET_SEAL_OVERHEAD;
  u8* cipher_text = data + SOCKET_SEAL_HEADER_BYTES;
  auto text_bytes = static_cast<unsigned long long>(text);
  if (session.cipher == SOCKET_CIPHER_AES256_GCM) {
    return crypto_aead_aes256gcm_decrypt_detached_afternm(cipher_text, nullptr, cipher_text, text_bytes, cipher_text + text,
                                                          data, SOCKET_SEAL_HEADER_BYTES, nonce,
                                                          &session.receive_state) == 0;
  }
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(cipher_text, nullptr, cipher_text, text_bytes, cipher_text + text,
                                                            data, SOCKET_SEAL_HEADER_BYTES, nonce, session.receive_key) == 0;
}

// The bits form a ring of 16 words in which counter c owns bit c % 1024. Returns true once for a
// counter and records it, so call it only for messages that opened.
bool socket_replay_window_accept(Socket_Replay_Window* window, u64 counter) {
  constexpr u64 words = SOCKET_REPLAY_WINDOW / 64;
  // highest is one past the newest counter, so counter 0 on a fresh window lands here with a shift
  // of 1.
  if (counter >= window->highest) {
    // Slide forward, clearing the bits that leave the window.
    u64 shift = counter + 1 - window->highest;
    // A jump of the whole window or more leaves no old bit of use, and clearing everything also
    // bounds the loop below.
    if (shift >= SOCKET_REPLAY_WINDOW) {
      std::memset(window->bits, 0, sizeof window->bits);
    } else {
      // Each slot entered still holds the mark of the counter 1024 below it. With highest 1000 and
      // counter 1030, slots for 1000 to 1030 are cleared; 1030 shares its bit with 6. highest
      // becomes 1031, and 7 is then the oldest counter still judged.
      for (u64 c = window->highest; c <= counter; ++c) window->bits[(c / 64) % words] &= ~(1ull << (c % 64));
    }
    window->highest = counter + 1;
  } else if (window->highest - counter > SOCKET_REPLAY_WINDOW) {
    return false;  // too old to tell
  }
  u64& word = window->bits[(counter / 64) % words];
  u64 bit = 1ull << (counter % 64);
  // Only a counter inside the window can be found set here; one that moved the window forward has
  // just had its bit cleared.
  if (word & bit) return false;
  word |= bit;
  return true;
}
