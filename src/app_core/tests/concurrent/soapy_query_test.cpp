// The SoapySDR capability query on the blocking pool: its answer or error as given, a throwing query as the
// runtime describes it.

#include <gtest/gtest.h>

#include <stdexcept>

#include "app_core/soapy_query.h"
#include "sdr/soapy_caps.h"

namespace orvek::app {
namespace {

struct SoapyQuery : ::testing::Test {
  std::unique_ptr<TaskRuntime> rt = std::move(*TaskRuntime::start({}));
  // Waits for the query on the fixture's runtime with a fixed driver and serial. The dereference
  // takes off the outer result of block_on, so the test compares the query's own value or error.
  std::expected<sdr::SoapyDeviceCaps, std::string> ask(SoapyCapsQuery query, DeviceArgs args = {}) {
    return *block_on(*rt, ops::soapy_caps(std::move(query), rt->blocking(), "rtlsdr", "0001", std::move(args)));
  }
};

TEST_F(SoapyQuery, AnswersErrorsAndThrowsArePassedOn) {
  sdr::SoapyDeviceCaps caps;
  caps.gains.push_back({"TUNER", 0, 49.6, 0.1});
  caps.has_agc = true;
  caps.rate_ranges.push_back({225'001, 300'000});
  // The query answers with caps only if driver, serial and args arrive unchanged; otherwise its
  // own error text comes back and the comparison with caps fails.
  EXPECT_EQ(ask([&](const std::string& driver, const std::string& serial,
                    const DeviceArgs& args) -> std::expected<sdr::SoapyDeviceCaps, std::string> {
              if (driver == "rtlsdr" && serial == "0001" && args.at("k") == "v") return caps;
              return std::unexpected(std::string("違う引数"));
            },
            {{"k", "v"}}),
            caps);
  EXPECT_EQ(ask([](const std::string&, const std::string&,
                   const DeviceArgs&) -> std::expected<sdr::SoapyDeviceCaps, std::string> {
              return std::unexpected(std::string("デバイスを開けない"));
            }),
            std::unexpected(std::string("デバイスを開けない")));
  // A throw inside the query must reach the caller as an error value, the exception's what()
  // behind the runtime's prefix, and not leave the awaiting code as an exception.
  EXPECT_EQ(ask([](const std::string&, const std::string&,
                   const DeviceArgs&) -> std::expected<sdr::SoapyDeviceCaps, std::string> {
              throw std::runtime_error("ドライバが壊れた");
            }),
            std::unexpected(std::string("タスクが panic した: ドライバが壊れた")));
}

}  // namespace
}  // namespace orvek::app
