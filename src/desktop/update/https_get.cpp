/*
 * Performs one blocking GET on a fresh libcurl handle and passes a successful body to the caller's
 * sink as it arrives. https_get sets the options; curl_easy_perform then calls on_body with the
 * Transfer that carries the handle and the sink. A status such as 404 is no transfer failure: it
 * is returned as the value, with the sink not called for that body, so the caller has to check it.
 */
#include "desktop/update/https_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/version.h"

namespace orvek::desktop::update {

namespace {

struct Transfer {
  CURL* curl;
  const ChunkSink* sink;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // The body of a failed response is not the release's.
  if (status < 200 || status > 299) return len;
  curl_off_t announced = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  std::optional<std::uint64_t> total;
  // libcurl reports -1 when the length is unknown, which leaves total empty.
  if (announced >= 0) total = static_cast<std::uint64_t>(announced);
  if (len > 0) (*t->sink)(std::string_view(data, len), total);
  return len;
}

}  // namespace

std::expected<long, std::string> https_get(const std::string& url, const HttpsOptions& options, const ChunkSink& sink) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("the HTTP client could not be started"));
  CURL* c = curl.get();
  // Zeroed, so that an empty first byte after a failure means libcurl gave no detail beyond the
  // code's general text.
  char error[CURL_ERROR_SIZE] = {};
  Transfer transfer{c, &sink};
  const std::string agent = fmt::format("orvek-receiver/{}", kProgramVersion);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  // libcurl takes 0 as no time limit at all.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return std::unexpected(error[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), error)
                                    : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace orvek::desktop::update
