// Prints the client's size of Block, then the wire image of every record as the client's layouts
// write it: "<record> <hex>" a line.
#include <cstdio>

#include "generated/records.h"

#include "generated/wire_images/record_wire_images.h"

int main() {
  std::printf("sizeof(Block) %zu\n", sizeof(Block));
  for (const Record_Wire_Image& image : record_wire_images()) std::printf("%s %s\n", image.record.c_str(), image.hex.c_str());
  return 0;
}
