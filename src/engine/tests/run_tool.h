/*
 * Lets a test compare its results with another program: the input goes into a TempFile,
 * run_and_capture passes a command with its path to the shell, and lines_of splits the output for
 * comparison.
 */
#pragma once
// Runs a reference program of the tests (Python's json, jq) and captures what it prints.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvek::engine::testing {

inline std::string run_and_capture(const std::string& command) {
  std::string out;
  // The command goes through the shell, so redirections such as `< file` work. If the pipe cannot
  // be opened the result is empty, and the exit status is not reported, so callers must check the
  // output itself.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no extra entry, but blank lines in between are kept: "a\n\nb\n" gives
// three.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A file in a fresh temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& name) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("orvek-engine-test-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / name;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace orvek::engine::testing
