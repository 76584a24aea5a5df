// The client's and the server's layouts of the same declarations: different members, one wire.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "generated/records.h"
#include "generated/wire_images/record_wire_images.h"

namespace record_layouts_test {
namespace {

// The client build's output: its Block size, then "<record> <hex>" per record.
struct Client_Images {
  size_t block_size = 0;
  std::map<std::string, std::string> images;
};

Client_Images run_client_images() {
  Client_Images out;
  FILE* pipe = popen(QUORLS_CLIENT_WIRE_IMAGES, "r");
  if (!pipe) return out;
  char* line = nullptr;
  size_t capacity = 0;
  if (getline(&line, &capacity, pipe) > 0 && std::sscanf(line, "sizeof(Block) %zu", &out.block_size) == 1) {
    // "<record> <hex>", the hex empty for a record with nothing on the wire.
    while (getline(&line, &capacity, pipe) > 0) {
      std::string text(line);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      size_t space = text.find(' ');
      if (space == std::string::npos) continue;
      out.images[text.substr(0, space)] = text.substr(space + 1);
    }
  }
  std::free(line);
  pclose(pipe);
  return out;
}

TEST(Record_Layouts, EveryRecordTravelsAsTheSameBytesFromBothPrograms) {
  Client_Images client = run_client_images();
  ASSERT_GT(client.block_size, 0u) << "the client's images could not be read";
  // The client's blocks carry their presentation: the layouts really differ.
  EXPECT_GT(client.block_size, sizeof(Block));

  std::vector<Record_Wire_Image> server = record_wire_images();
  ASSERT_GT(server.size(), 100u);
  EXPECT_EQ(client.images.size(), server.size());
  for (const Record_Wire_Image& image : server) {
    auto found = client.images.find(image.record);
    ASSERT_NE(found, client.images.end()) << image.record;
    EXPECT_EQ(found->second, image.hex) << image.record;
  }
}

}  // namespace
}  // namespace record_layouts_test
