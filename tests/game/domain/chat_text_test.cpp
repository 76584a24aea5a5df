// The texts a chat result is shown with, as the client shows them; a value past the known results
// gets the general failure text.
#include "game/domain/chat_text.h"

#include <gtest/gtest.h>

namespace chat_text_test {

TEST(Chat_Result_Message, EachResultHasItsText) {
  const struct {
    u8 result;
    std::string_view text;
  } rows[] = {
      {0, ""},
      {1, "Sent."},
      {2, "Message must be 1-512 bytes and contain no control characters."},
      {3, "Choose another player."},
      {4, "That message could not be delivered."},
      {5, "You're sending messages too quickly."},
      {6, "The block setting could not be saved."},
      {7, "Chat action failed."},
      {255, "Chat action failed."},
  };
  for (const auto& row : rows) EXPECT_EQ(chat_result_message(CHAT_RESULT(row.result)), row.text) << int(row.result);
}

}  // namespace chat_text_test
