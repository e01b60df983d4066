#pragma once
// For tests: the records written while it lives as their log lines show them, without time and level:
// "target [context]: text", or "target: text" for a record without a context.

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_context.h"

namespace orvek::testing {

class LogLines {
 public:
  LogLines() { log::add_output(sink_); }
  ~LogLines() { log::remove_output(sink_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string line(msg.logger_name.data(), msg.logger_name.size());
      if (const std::string_view c = log::record_context(); !c.empty()) line += " [" + std::string(c) + "]";
      line += ": ";
      line.append(msg.payload.data(), msg.payload.size());
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace orvek::testing
