// The sealing of one message under each cipher a connection may agree on, through the same hello
// writers and readers the hosts use: what was sealed opens to itself, and a message altered
// anywhere (header, body or tag) or opened under another cipher is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/socket/socket_crypto.h"

namespace socket_crypto_test {

class Socket_Crypto : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }  // finds the processor's instructions
};

struct Exchanged {
  Socket_Session client;
  Socket_Session server;
  bool ok = false;
};

// Both hellos over the wire formats, as the hosts run them.
Exchanged exchange(u8 client_ciphers, u8 server_ciphers) {
  Exchanged e;
  socket_session_begin(&e.client, client_ciphers);
  socket_session_begin(&e.server, server_ciphers);
  u8 client_hello[SOCKET_CLIENT_HELLO_BYTES];
  socket_client_hello_write(e.client, client_hello);
  u8 client_public[32];
  u8 offer = 0;
  if (!socket_client_hello_read(client_hello, sizeof client_hello, client_public, &offer)) return e;
  e.server.offer = offer;
  if (!socket_session_derive_server(&e.server, client_public, socket_cipher_choose(offer, server_ciphers))) return e;
  u8 server_hello[SOCKET_SERVER_HELLO_BYTES];
  socket_server_hello_write(e.server, client_public, nullptr, nullptr, server_hello);
  u8 server_public[32];
  u8 cipher = 0;
  if (socket_server_hello_read(server_hello, sizeof server_hello, e.client, nullptr, server_public, &cipher) !=
      Socket_Server_Hello_Result::OK) {
    return e;
  }
  e.ok = socket_session_derive_client(&e.client, server_public, cipher);
  return e;
}

std::vector<u8> seal(const Socket_Session& session, const std::string& text, u64 counter) {
  std::vector<u8> sealed(text.size() + SOCKET_SEAL_OVERHEAD);
  Socket_Sealed_Header header{Socket_Wire_Kind::DATA, 3, Socket_Seal_Class::RELIABLE, counter};
  socket_seal(session, header, reinterpret_cast<const u8*>(text.data()), static_cast<s64>(text.size()), sealed.data());
  return sealed;
}

bool opens(const Socket_Session& session, std::vector<u8> sealed) {
  return socket_open_in_place(session, sealed.data(), static_cast<s64>(sealed.size()));
}

TEST_F(Socket_Crypto, EachCipherOpensWhatItSealedAndRefusesEveryAlteration) {
  const std::string text(1500, 'q');  // more than one AES and one ChaCha block run
  u8 available = socket_ciphers_available();
  for (u8 cipher : {SOCKET_CIPHER_CHACHA20_POLY1305, SOCKET_CIPHER_AES256_GCM}) {
    if (!(available & cipher)) continue;  // this processor cannot use it
    std::string name(socket_cipher_name(cipher));
    Exchanged e = exchange(cipher, SOCKET_CIPHERS_KNOWN);
    ASSERT_TRUE(e.ok) << name;
    ASSERT_EQ(e.server.cipher, cipher) << name;
    std::vector<u8> sealed = seal(e.client, text, 7);
    // Nothing of the text is left in the clear.
    EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("qqqqqqqq"), std::string::npos) << name;
    std::vector<u8> opened = sealed;
    ASSERT_TRUE(socket_open_in_place(e.server, opened.data(), static_cast<s64>(opened.size()))) << name;
    EXPECT_EQ(std::string(opened.begin() + SOCKET_SEAL_HEADER_BYTES, opened.end() - SOCKET_SEAL_TAG_BYTES), text) << name;
    // The other direction has its own key.
    EXPECT_FALSE(opens(e.client, sealed)) << name;
    struct Alteration {
      const char* what;
      size_t at;
    } alterations[] = {
        {"lane", 1},
        {"counter", 3},
        {"first text byte", SOCKET_SEAL_HEADER_BYTES},
        {"last text byte", sealed.size() - SOCKET_SEAL_TAG_BYTES - 1},
        {"tag", sealed.size() - 1},
    };
    for (const Alteration& a : alterations) {
      std::vector<u8> altered = sealed;
      altered[a.at] ^= 0x01;
      EXPECT_FALSE(opens(e.server, altered)) << name << " " << a.what;
    }
    // The same keys under the other cipher open nothing: both ends must agree.
    if (available == SOCKET_CIPHERS_KNOWN) {
      Socket_Session other = e.server;
      other.cipher = SOCKET_CIPHERS_KNOWN & ~cipher;
      if (cipher == SOCKET_CIPHER_CHACHA20_POLY1305) {
        crypto_aead_aes256gcm_beforenm(&other.receive_state, other.receive_key);
      }
      EXPECT_FALSE(opens(other, sealed)) << name;
    }
  }
}

TEST_F(Socket_Crypto, TheServerPicksTheFastestCipherBothOffer) {
  struct Row {
    const char* name;
    u8 client;
    u8 server;
    u8 agreed;  // 0: no cipher in common, the exchange fails
  } rows[] = {
      {"both_offer_both", SOCKET_CIPHERS_KNOWN, SOCKET_CIPHERS_KNOWN, SOCKET_CIPHER_AES256_GCM},
      {"client_without_aes", SOCKET_CIPHER_CHACHA20_POLY1305, SOCKET_CIPHERS_KNOWN, SOCKET_CIPHER_CHACHA20_POLY1305},
      {"server_without_aes", SOCKET_CIPHERS_KNOWN, SOCKET_CIPHER_CHACHA20_POLY1305, SOCKET_CIPHER_CHACHA20_POLY1305},
      {"nothing_in_common", SOCKET_CIPHER_AES256_GCM, SOCKET_CIPHER_CHACHA20_POLY1305, 0},
      {"unknown_bits_only", 0xF0, SOCKET_CIPHERS_KNOWN, 0},
  };
  for (const Row& row : rows) {
    Exchanged e = exchange(row.client, row.server);
    EXPECT_EQ(e.ok, row.agreed != 0) << row.name;
    if (!e.ok) continue;
    EXPECT_EQ(e.client.cipher, row.agreed) << row.name;
    EXPECT_EQ(e.server.cipher, row.agreed) << row.name;
  }
}

// A server hello naming a cipher the client never offered is malformed, signed or not; a signed
// one whose offer was altered on the way fails its signature; an unsigned one is caught by the
// client's finish.
TEST_F(Socket_Crypto, AnAlteredOfferOrChoiceIsCaught) {
  u8 seed[32] = {};
  u8 identity_public[32];
  u8 identity_secret[64];
  crypto_sign_seed_keypair(identity_public, identity_secret, seed);
  for (bool signed_hello : {false, true}) {
    const char* name = signed_hello ? "signed" : "unsigned";
    Socket_Session client;
    Socket_Session server;
    socket_session_begin(&client, SOCKET_CIPHERS_KNOWN);
    socket_session_begin(&server, SOCKET_CIPHERS_KNOWN);
    u8 hello[SOCKET_CLIENT_HELLO_BYTES];
    socket_client_hello_write(client, hello);
    hello[SOCKET_CLIENT_HELLO_BYTES - 1] = SOCKET_CIPHER_CHACHA20_POLY1305;  // AES struck from the offer
    u8 client_public[32];
    u8 offer = 0;
    ASSERT_TRUE(socket_client_hello_read(hello, sizeof hello, client_public, &offer));
    server.offer = offer;
    ASSERT_TRUE(socket_session_derive_server(&server, client_public, socket_cipher_choose(offer, server.ciphers)));
    EXPECT_EQ(server.cipher, SOCKET_CIPHER_CHACHA20_POLY1305) << name;
    u8 reply[SOCKET_SERVER_HELLO_BYTES];
    socket_server_hello_write(server, client_public, signed_hello ? identity_public : nullptr,
                              signed_hello ? identity_secret : nullptr, reply);
    u8 server_public[32];
    u8 cipher = 0;
    auto result = socket_server_hello_read(reply, sizeof reply, client, nullptr, server_public, &cipher);
    if (signed_hello) {
      EXPECT_EQ(result, Socket_Server_Hello_Result::BAD_SIGNATURE) << name;
      continue;
    }
    ASSERT_EQ(result, Socket_Server_Hello_Result::OK) << name;
    ASSERT_TRUE(socket_session_derive_client(&client, server_public, cipher)) << name;
    u8 finish[SOCKET_FINISH_BYTES];
    socket_finish_write(client, finish);
    EXPECT_FALSE(socket_finish_matches(server, finish, sizeof finish)) << name;
    // Untouched, the same finish matches.
    server.offer = client.offer;
    EXPECT_TRUE(socket_finish_matches(server, finish, sizeof finish)) << name;
  }
  // A choice outside the offer.
  Socket_Session client;
  Socket_Session server;
  socket_session_begin(&client, SOCKET_CIPHER_CHACHA20_POLY1305);
  socket_session_begin(&server, SOCKET_CIPHERS_KNOWN);
  server.offer = SOCKET_CIPHER_CHACHA20_POLY1305;
  ASSERT_TRUE(socket_session_derive_server(&server, client.ephemeral_public, SOCKET_CIPHER_AES256_GCM));
  u8 reply[SOCKET_SERVER_HELLO_BYTES];
  socket_server_hello_write(server, client.ephemeral_public, identity_public, identity_secret, reply);
  u8 server_public[32];
  u8 cipher = 0;
  EXPECT_EQ(socket_server_hello_read(reply, sizeof reply, client, nullptr, server_public, &cipher),
            Socket_Server_Hello_Result::MALFORMED);
}

}  // namespace socket_crypto_test
