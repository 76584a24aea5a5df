#pragma once
// The wire image of every record that travels, each filled member by member with values drawn
// from a counter: the same declarations give the same bytes in whichever program's layout they
// were built, so two builds' images can be compared record by record.
#include <string>
#include <vector>

struct Record_Wire_Image {
  std::string record;
  std::string hex;
};

std::vector<Record_Wire_Image> record_wire_images();
