#pragma once
// One HTTPS GET through libcurl: HTTPS only, for the request and for every redirect; certificates verified; one
// time-out for the whole request. The body comes in chunks as it arrives.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::desktop::update {

struct HttpsOptions {
  std::chrono::milliseconds timeout{20'000};
  // Certificates of the authority to trust instead of the system's (tests' own authority).
  std::optional<std::filesystem::path> ca_file;
};

// Called for each chunk of a response with a status of 200 to 299, with the announced body length, if any.
using ChunkSink = std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)>;

// The final response's status, or the transfer's failure text (time-out, refused connection, a protocol other
// than HTTPS, a certificate that does not verify).
std::expected<long, std::string> https_get(const std::string& url, const HttpsOptions& options, const ChunkSink& sink);

}  // namespace orvek::desktop::update
