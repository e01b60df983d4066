/*
 * Checks a manifest for a release, downloads it and hands it to its installer. `check_manifest`
 * picks the platform key and runs `check_with_key` once or twice, and `choose_candidate` settles
 * between a regular and a beta result. `download` takes the chosen candidate and returns bytes
 * only after the signature check, and `install` writes the bytes it is given without checking
 * them, so they must come from `download`. Failures travel back as text in `std::expected`, and
 * everything configurable arrives through `UpdaterEnv`.
 */
#include "desktop/update/updater.h"

#include <cpuid.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <curl/curl.h>

#include <fmt/format.h>

#include "base/json/parse.h"
#include "base/log.h"
#include "base/os_error.h"
#include "desktop/update/minisign.h"

// The program's own environment, which `install` passes on to the installer.
extern char** environ;

namespace orvek::desktop::update {

namespace {

constexpr std::string_view kInvalidManifestText = "Could not fetch a valid release JSON from the remote";
// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

#ifndef ORVEK_UPDATE_ENDPOINT
#define ORVEK_UPDATE_ENDPOINT ""
#endif
#ifndef ORVEK_UPDATE_PUBKEY
#define ORVEK_UPDATE_PUBKEY ""
#endif

// Gives null for a value that is no object as well as for a missing key, so callers need one test.
// The pointer leads into `v` and is good only while `v` lives unchanged.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// Judges the form only: the flag lets curl accept schemes it cannot itself transfer. If curl
// cannot allocate its handle, the text counts as no address.
bool parses_as_url(const std::string& text) {
  CURLU* u = curl_url();
  if (!u) return false;
  const bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// `write` may take fewer bytes than asked, so the loop moves on by what was taken, and it retries
// after a signal. On false, `errno` still holds the failed write's error, which `install` reports.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

CpuFeatures system_cpu_features() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // If the processor lacks a CPUID leaf, the call returns 0 and the flags keep their default of
  // false, which leads to the default build.
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    f.avx = (c >> 28) & 1;
    f.fma = (c >> 12) & 1;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.avx2 = (b >> 5) & 1;
    f.bmi2 = (b >> 8) & 1;
  }
  // Checks OSXSAVE and that the system saves the YMM state (xgetbv), beside the CPUID bit.
  __builtin_cpu_init();
  f.os_saves_wide_registers = __builtin_cpu_supports("avx2");
  return f;
}

json::Value builtin_updater_section() {
  json::Object section;
  json::Array endpoints;
  // An address of zero length is left out, so the list stays empty and `first_endpoint` finds
  // nothing.
  if (std::string_view(ORVEK_UPDATE_ENDPOINT).size() > 0) endpoints.emplace_back(ORVEK_UPDATE_ENDPOINT);
  section.set("endpoints", json::Value(std::move(endpoints)));
  section.set("pubkey", json::Value(ORVEK_UPDATE_PUBKEY));
  json::Object linux_part;
  linux_part.set("installMode", json::Value("passive"));
  section.set("linux", json::Value(std::move(linux_part)));
  return json::Value(std::move(section));
}

std::optional<std::string> platform_key(const CpuFeatures& cpu) {
  if (cpu.avx && cpu.fma && cpu.avx2 && cpu.bmi2 && cpu.os_saves_wide_registers) return std::string(kWidePlatformKey);
  return std::nullopt;
}

std::optional<std::string> update_manifest_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t path_start = url.find_first_of("/?#", scheme + 3);
  if (path_start == std::string_view::npos || url[path_start] != '/') return std::nullopt;
  // The path is cut off before the last slash is sought, as a query may contain slashes too.
  std::size_t path_end = url.find_first_of("?#", path_start);
  if (path_end == std::string_view::npos) path_end = url.size();
  const std::string_view path = url.substr(path_start, path_end - path_start);
  const std::size_t last = path.rfind('/');
  if (path.substr(last + 1) != "latest.json") return std::nullopt;
  std::string out(url.substr(0, path_start + last + 1));
  out += "beta.json";
  out += url.substr(path_end);
  return out;
}

std::optional<std::string> first_endpoint(const json::Value& section) {
  const json::Value* endpoints = member(section, "endpoints");
  if (!endpoints || !endpoints->is_array() || endpoints->as_array().empty()) return std::nullopt;
  const json::Value& first = endpoints->as_array().front();
  if (!first.is_string() || !parses_as_url(first.as_string())) return std::nullopt;
  return first.as_string();
}

bool accept_release(UpdateMode mode, const Version& running, const Version& manifest) {
  if (mode == UpdateMode::normal) return compare_build(manifest, running) > 0;
  // Stable mode serves only to leave a pre-release, so the offer may be older: from 1.2.0-beta.1
  // both 1.1.0 and 1.2.0 are accepted, while 1.3.0-beta.1 is not.
  if (!running.prerelease()) return false;
  if (compare_build(manifest, running) == 0) return false;
  return !manifest.prerelease();
}

CheckResult check_with_key(const UpdaterEnv& env, const std::string& url, const std::optional<std::string>& key,
                           UpdateMode mode) {
  // Refused before any connection is made.
  if (!url.starts_with("https://")) return std::unexpected(std::string(kInsecureEndpointText));
  const std::string platform = key ? *key : std::string(kDefaultPlatformKey);
  std::string body;
  bool too_large = false;
  auto status = https_get(url, env.https, [&](std::string_view chunk, std::optional<std::uint64_t>) {
    // The callback has no return value to stop the transfer with, so past 1,048,576 bytes it drops
    // the chunk and sets a flag. The flag stays set, so a body with a gap in it is never parsed.
    if (body.size() + chunk.size() > kMaxManifestBytes) too_large = true;
    else body.append(chunk);
  });
  if (!status) return std::unexpected(status.error());
  const std::string invalid(kInvalidManifestText);
  if (*status < 200 || *status > 299 || too_large) return std::unexpected(invalid);
  auto manifest = json::parse(body);
  if (!manifest || !manifest->is_object()) return std::unexpected(invalid);
  std::optional<std::string> version = text_member(*manifest, "version");
  const json::Value* platforms = member(*manifest, "platforms");
  if (!version || !platforms || !platforms->is_object()) return std::unexpected(invalid);
  std::optional<Version> offered = parse_version(*version);
  if (!offered) return std::unexpected(invalid);
  const json::Value* notes = member(*manifest, "notes");
  // Notes may be missing or null, but any other type than text makes the whole manifest invalid.
  if (notes && !notes->is_null() && !notes->is_string()) return std::unexpected(invalid);
  const json::Value* entry = platforms->find(platform);
  if (!entry)
    return std::unexpected(fmt::format("the platform `{}` was not found in the response `platforms` object", platform));
  std::optional<std::string> download_url = text_member(*entry, "url");
  std::optional<std::string> signature = text_member(*entry, "signature");
  if (!download_url || !signature) return std::unexpected(invalid);

  std::optional<Version> running = parse_version(env.current_version);
  if (!running)
    return std::unexpected(fmt::format("the running version `{}` is not a semantic version", env.current_version));
  // A success holding no candidate: the manifest was read and has nothing to offer.
  // `check_manifest` relies on this being different from an error.
  if (!accept_release(mode, *running, *offered)) return std::optional<UpdateCandidate>();
  UpdateCandidate c;
  c.version = *version;
  if (notes && notes->is_string()) c.notes = notes->as_string();
  c.current_version = env.current_version;
  c.download_url = *download_url;
  c.signature = *signature;
  c.platform_key = platform;
  return std::optional<UpdateCandidate>(std::move(c));
}

CheckResult check_manifest(const UpdaterEnv& env, const std::string& url, UpdateMode mode) {
  const std::optional<std::string> key = platform_key(env.cpu_features());
  if (!key) return check_with_key(env, url, std::nullopt, mode);
  CheckResult first = check_with_key(env, url, key, mode);
  // Tests whether the check worked, not whether it found a release, so "no update" under the wide
  // key is final. Any error, a time-out included, leads to a second request, so a failing check
  // can take twice the time-out. The caller gets the second error; the first is only logged.
  if (first) return first;
  log::info(kLogTarget, "案内を {} の名前では読めないので、無印の版で確かめ直す: {}", *key, first.error());
  return check_with_key(env, url, std::nullopt, mode);
}

std::optional<UpdateCandidate> choose_candidate(std::optional<UpdateCandidate> regular,
                                                std::optional<UpdateCandidate> beta) {
  std::optional<Version> rv = regular ? parse_version(regular->version) : std::nullopt;
  std::optional<Version> bv = beta ? parse_version(beta->version) : std::nullopt;
  if (!rv) regular.reset();
  if (!bv) beta.reset();
  // Strictly greater, so a tie goes to the regular candidate. Both versions are readable here, as
  // the unreadable ones were dropped above.
  if (regular && beta) return compare_build(*bv, *rv) > 0 ? beta : regular;
  return regular ? regular : beta;
}

std::expected<std::vector<std::uint8_t>, std::string> download(const UpdaterEnv& env, const UpdateCandidate& candidate,
                                                               const DownloadHooks& hooks) {
  std::vector<std::uint8_t> body;
  auto status = https_get(candidate.download_url, env.https,
                          [&](std::string_view chunk, std::optional<std::uint64_t> total) {
                            body.insert(body.end(), chunk.begin(), chunk.end());
                            if (hooks.on_chunk) hooks.on_chunk(chunk.size(), total);
                          });
  if (!status) return std::unexpected(status.error());
  if (*status < 200 || *status > 299)
    return std::unexpected(fmt::format("Download request failed with status: {}", *status));
  // Reports that the body has arrived, not that it was accepted: the key and the signature are
  // checked only afterwards and can still fail.
  if (hooks.on_finished) hooks.on_finished();
  auto key = read_public_key(text_member(env.section, "pubkey").value_or(""));
  if (!key) return std::unexpected(key.error());
  // The signature covers the whole body, so nothing may be used before this point; on failure the
  // bytes are discarded with the function's return.
  if (auto ok = verify_signature(body, candidate.signature, *key); !ok) return std::unexpected(ok.error());
  return body;
}

std::string install_mode(const json::Value& section) {
  const json::Value* linux_part = member(section, "linux");
  return linux_part ? text_member(*linux_part, "installMode").value_or("passive") : "passive";
}

std::expected<void, std::string> install(const UpdaterEnv& env, const std::vector<std::uint8_t>& bytes) {
  // A folder of our own (mode 0700 from mkdtemp), so no other user can swap the file between write and start.
  std::string folder = (env.work_dir / "orvek-update-XXXXXX").string();
  // `mkdtemp` writes the final name over the X's in `folder`, and every later path is built from
  // it. If it fails there is no folder to remove, so `fail` is not used.
  if (!::mkdtemp(folder.data()))
    return std::unexpected(fmt::format("Failed to write the installer: {}", os_error_text(errno)));
  const std::filesystem::path path = std::filesystem::path(folder) / "orvek-receiver-installer";
  // Takes the error number as a value because removing the folder may change `errno`. The
  // `error_code` form of `remove_all` keeps a failed clean-up from throwing and hiding the real
  // error.
  auto fail = [&](std::string_view what, int err) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return std::unexpected(fmt::format("{}: {}", what, os_error_text(err)));
  };
  // `O_EXCL` insists on a new file, 0700 makes it executable for its owner, and `O_CLOEXEC` keeps
  // the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return fail("Failed to write the installer", errno);
  if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
    // Saved first, as `close` may overwrite `errno`.
    const int err = errno;
    ::close(fd);
    return fail("Failed to write the installer", err);
  }
  // The file must be closed before the start, since Linux refuses to execute a file that is open
  // for writing.
  if (::close(fd) != 0) return fail("Failed to write the installer", errno);

  // Its path and the install mode, each one argument; no shell reads them.
  std::string program = path.string();
  std::string mode = install_mode(env.section);
  char* argv[] = {program.data(), mode.data(), nullptr};
  pid_t pid = 0;
  // `posix_spawn` returns its error number instead of setting `errno`. The strings behind `argv`
  // must stay alive until it returns.
  if (const int err = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ); err != 0)
    return fail("Failed to start the installer", err);
  // Must come before the exit call, which normally does not return. The folder is kept on success,
  // because the installer is running from it.
  if (env.installer_started) env.installer_started(pid);
  if (env.exit_program) env.exit_program(0);
  return {};
}

}  // namespace orvek::desktop::update
