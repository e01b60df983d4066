// config-roundtrip FILE: reads a configuration and prints it in both written forms (the compact command-result
// form, then the indented file form), or the reason it cannot be read.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "config/read.h"
#include "config/write.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: config-roundtrip FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto config = orvek::config::read_app_config_text(text);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message.c_str());
    return 1;
  }
  auto compact = orvek::config::to_json_text(*config);
  auto indented = orvek::config::to_indented_text(*config);
  if (!compact || !indented) {
    std::fprintf(stderr, "%s\n", (compact ? indented.error() : compact.error()).message.c_str());
    return 1;
  }
  std::printf("%s\n%s\n", compact->c_str(), indented->c_str());
  return 0;
}
