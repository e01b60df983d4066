#pragma once
// The self-updater: one manifest check for an address, the download of a found release with its signature checked
// against the configured key, and the start of its installer without a shell.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "desktop/update/https_get.h"
#include "desktop/update/semver.h"
#include "desktop/update/settings.h"

namespace orvek::desktop::update {

inline constexpr std::string_view kDefaultPlatformKey = "linux-x86_64";
inline constexpr std::string_view kWidePlatformKey = "linux-x86_64-avx2";
inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoCandidateText = "更新の候補がありません。もう一度確認してください";

enum class UpdateMode { normal, stable };

// The processor's feature bits and whether the system saves the wide registers (without it AVX code faults).
struct CpuFeatures {
  bool avx = false;
  bool fma = false;
  bool avx2 = false;
  bool bmi2 = false;
  bool os_saves_wide_registers = false;
};
CpuFeatures system_cpu_features();

// The configuration's updater section, built into the program: {"endpoints": [one address], "pubkey": "…",
// "linux": {"installMode": "passive"}}; no endpoints when this build names no update server.
json::Value builtin_updater_section();

// What one check, download or installation works with.
struct UpdaterEnv {
  json::Value section = builtin_updater_section();
  std::string current_version;  // the running program's
  HttpsOptions https;           // 20 s; the system's certificates
  std::function<CpuFeatures()> cpu_features = system_cpu_features;
  // Where the private folder for a downloaded installer is made.
  std::filesystem::path work_dir = std::filesystem::temp_directory_path();
  // Ends the program after the installer started (the shell's exit, with its clean-up). Returns only in tests.
  std::function<void(int code)> exit_program;
  // Told the installer's process id once it started (tests wait for it).
  std::function<void(pid_t)> installer_started;
};

// "linux-x86_64-avx2" when AVX, FMA, AVX2 and BMI2 are there and the system supports the wide registers.
std::optional<std::string> platform_key(const CpuFeatures& cpu);

// The address with its last path segment "latest.json" replaced by "beta.json"; none for any other address.
std::optional<std::string> update_manifest_url(std::string_view configured);

// The first endpoint when it is text that reads as an address.
std::optional<std::string> first_endpoint(const json::Value& section);

bool accept_release(UpdateMode mode, const Version& running, const Version& manifest);

using CheckResult = std::expected<std::optional<UpdateCandidate>, std::string>;

// One check of one manifest with a platform key or the default one.
CheckResult check_with_key(const UpdaterEnv& env, const std::string& url, const std::optional<std::string>& key,
                           UpdateMode mode);
// The check with the processor's key first, again with the default key when that fails.
CheckResult check_manifest(const UpdaterEnv& env, const std::string& url, UpdateMode mode);

// Normal mode's choice: the beta candidate only when its version is strictly greater; unreadable versions dropped.
std::optional<UpdateCandidate> choose_candidate(std::optional<UpdateCandidate> regular,
                                                std::optional<UpdateCandidate> beta);

// The body's length and the announced total of a download as it arrives.
struct DownloadHooks {
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  std::function<void()> on_finished;
};
// The release's bytes once their signature verified against the configured key.
std::expected<std::vector<std::uint8_t>, std::string> download(const UpdaterEnv& env, const UpdateCandidate& candidate,
                                                               const DownloadHooks& hooks);

// The configured install mode ("passive" unless the section says otherwise).
std::string install_mode(const json::Value& section);
// Writes the installer to a new private folder, starts it with its path and the install mode as its arguments,
// then ends the program with exit code 0. Returns (success) only when `exit_program` does; a failure to write or
// start it is the failure.
std::expected<void, std::string> install(const UpdaterEnv& env, const std::vector<std::uint8_t>& bytes);

}  // namespace orvek::desktop::update
