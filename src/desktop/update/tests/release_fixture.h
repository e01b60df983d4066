/*
 * Sets up what an updater needs for a test: a local release server, two signing keys and an
 * environment that points at the server's latest.json. A test puts a payload on the server, which
 * yields its signature, and then writes a manifest carrying that signature and the payload's URL;
 * release() does both in that order. Manifests and payloads are files in the server's folder, so
 * writing a name again replaces what was there.
 */
#pragma once
// A release server with signed payloads and manifests, and an updater set up against it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "desktop/update/tests/test_kit.h"
#include "desktop/update/updater.h"

namespace orvek::desktop::update::testing {

struct Entry {
  std::string platform;
  std::string url;
  std::string signature;
};

// Without notes the key is left out altogether, which differs from empty notes, written as "".
// Strings go through the JSON writer because a signature file's text spans several lines.
inline std::string manifest_json(std::string_view version, std::optional<std::string_view> notes,
                                 const std::vector<Entry>& entries) {
  std::string out = "{\"version\":";
  json::append_string(out, version);
  if (notes) {
    out += ",\"notes\":";
    json::append_string(out, *notes);
  }
  out += ",\"pub_date\":\"2026-12-01T00:00:00Z\",\"platforms\":{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, entries[i].platform);
    out += ":{\"url\":";
    json::append_string(out, entries[i].url);
    out += ",\"signature\":";
    json::append_string(out, entries[i].signature);
    out += '}';
  }
  return out + "}}";
}

// These two differ only in the fourth flag; the fixture installs the second as a function, not as
// its result.
inline CpuFeatures all_features() { return {true, true, true, true, true}; }
inline CpuFeatures no_bmi2() { return {true, true, true, false, true}; }

class ReleaseFixture : public ::testing::Test {
 protected:
  ReleaseFixture() {
    key = make_key(keys.path(), "release");
    other = make_key(keys.path(), "other");
    // The keys must exist by now, since section() writes the public key into the configuration.
    env.section = section(server.url("latest.json"));
    env.current_version = "1.1.0";
    env.https.ca_file = server.ca();
    env.https.timeout = std::chrono::seconds(10);
    env.cpu_features = no_bmi2;
    env.work_dir = work.path();
  }

  // Gives {"endpoints":[endpoint],"pubkey":key,"linux":{"installMode":mode}}. The parse result is
  // dereferenced unchecked, as the text is built right here.
  json::Value section(std::string_view endpoint, std::string_view mode = "passive") {
    std::string s = "{\"endpoints\":[";
    json::append_string(s, endpoint);
    s += "],\"pubkey\":";
    json::append_string(s, key.configured());
    s += ",\"linux\":{\"installMode\":";
    json::append_string(s, mode);
    s += "}}";
    return *json::parse(s);
  }

  // Puts the payload on the server and gives its signature by `by` (the release key unless said otherwise).
  std::string payload(const std::string& name, std::string_view bytes, const SigningKey* by = nullptr,
                      bool legacy = false) {
    const fs::path file = server.www() / name;
    fs::create_directories(file.parent_path());
    put(file, bytes);
    return sign(by ? *by : key, file, legacy);
  }
  void manifest(const std::string& name, std::string_view version, std::optional<std::string_view> notes,
                const std::vector<Entry>& entries) {
    put(server.www() / name, manifest_json(version, notes, entries));
  }
  // A manifest offering `version` under the default key, with a signed payload named after it.
  void release(const std::string& name, std::string_view version, std::optional<std::string_view> notes = "notes") {
    // Version 1.2.0 gives 1.2.0.bin holding "payload of 1.2.0". Two manifests offering the same
    // version share that file, and the equal bytes keep both signatures valid.
    const std::string file = std::string(version) + ".bin";
    const std::string sig = payload(file, "payload of " + std::string(version));
    manifest(name, version, notes, {{std::string(kDefaultPlatformKey), server.url(file), sig}});
  }

  UpdateServer server;
  TempDir keys;
  TempDir work;
  // section() configures key alone, so what other signs is foreign to the updater.
  SigningKey key, other;
  UpdaterEnv env;
};

}  // namespace orvek::desktop::update::testing
