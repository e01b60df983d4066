#pragma once
// Hands reply bodies to Python's own JSON reader (src/web/tests/check_json_bodies.py, run by /usr/bin/python3)
// and returns what it printed: "ok N" when every body passed.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <bit>
#include <unistd.h>

#include "base/build_paths.h"
#include "base/json/write.h"

namespace orvek::web::testing {

struct BodyCheck {
  std::string body;
  std::vector<float> f32;  // the 32-bit floats the body holds, each checked against numpy's digits
};

inline std::string run_python_check(const std::vector<BodyCheck>& bodies, const std::string& tag) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto file = dir / ("orvek-web-bodies-" + tag + "-" + std::to_string(::getpid()) + ".txt");
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return "cannot write " + file.string();
    for (const BodyCheck& b : bodies) {
      std::string line = b.body + "\n";
      for (std::size_t i = 0; i < b.f32.size(); ++i) {
        if (i) line += ' ';
        line += std::to_string(std::bit_cast<std::uint32_t>(b.f32[i])) + ":" + json::f32_text(b.f32[i]);
      }
      line += "\n";
      std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
  }
  const std::string cmd = "/usr/bin/python3 " + std::string(build_paths::source_dir) +
                          "/src/web/tests/check_json_bodies.py " + file.string() + " 2>&1";
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (rc != 0) out += "(exit " + std::to_string(rc) + ")";
  } else {
    out = "cannot run python";
  }
  std::filesystem::remove(file);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace orvek::web::testing
