#pragma once
// Small helpers of the updater's tests: a fresh folder per test, whole-file reads and writes.

#include <signal.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/build_paths.h"

namespace orvek::desktop::update::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "orvek-update-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a command line (test paths only, no blanks in them) and gives what it printed; throws when it fails.
inline std::string run(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error(cmd + " failed: " + out);
  return out;
}

inline std::string base64_of(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair made without a password.
struct SigningKey {
  fs::path pub, sec;
  // The updater configuration's form: Base64 of the public-key file.
  std::string configured() const { return base64_of(slurp(pub)); }
};

inline SigningKey make_key(const fs::path& dir, const std::string& name) {
  SigningKey k{dir / (name + ".pub"), dir / (name + ".sec")};
  run("minisign -G -f -W -p " + k.pub.string() + " -s " + k.sec.string());
  return k;
}

// The signature file's text for `file`, prehashed or in the legacy form.
inline std::string sign(const SigningKey& key, const fs::path& file, bool legacy = false) {
  const fs::path sig = file.string() + ".minisig";
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key.sec.string() + " -m " + file.string() +
      " -x " + sig.string() + " -t orvek-test-release");
  return slurp(sig);
}

// The release server (update_server.py) on 127.0.0.1 with its own authority; stops when dropped.
class UpdateServer {
 public:
  UpdateServer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", build_paths::update_server, dir_.path().c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.starts_with("READY ")) throw std::runtime_error("release server did not start: " + line);
    port_ = std::stoi(line.substr(6));
  }
  ~UpdateServer() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path); }
  fs::path ca() const { return dir_.path() / "ca.pem"; }
  fs::path www() const { return dir_.path() / "www"; }
  int port() const { return port_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace orvek::desktop::update::testing
