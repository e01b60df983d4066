#pragma once
// Writers of the configuration records, in two forms that read back to the same record: the text written
// directly (compact, keys in the order of the records' fields, 32-bit floats in their shortest 32-bit form) and
// the generic value (objects sorted by key, 32-bit floats widened), which the configuration file is printed from.

#include <expected>
#include <string>

#include "base/json/builder.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "config/config.h"

namespace orvek::config {

// The one way a write fails: a file-system path that is not valid Unicode.
struct WriteError {
  std::string message;  // "path contains invalid UTF-8 characters"
  bool operator==(const WriteError&) const = default;
};

// Each writes one JSON value into the sink, or nothing at all when it fails.
std::expected<void, WriteError> write_json(json::Writer& w, const AppConfig& c);
std::expected<void, WriteError> write_json(json::ValueBuilder& w, const AppConfig& c);
std::expected<void, WriteError> write_json(json::Writer& w, const RadioConfig& r);
std::expected<void, WriteError> write_json(json::ValueBuilder& w, const RadioConfig& r);
std::expected<void, WriteError> write_json(json::Writer& w, const DeviceSelector& d);
std::expected<void, WriteError> write_json(json::ValueBuilder& w, const DeviceSelector& d);
void write_json(json::Writer& w, const GainConfig& g);
void write_json(json::ValueBuilder& w, const GainConfig& g);
void write_json(json::Writer& w, const RtlGain& g);
void write_json(json::ValueBuilder& w, const RtlGain& g);
void write_json(json::Writer& w, const Cu8Command& c);
void write_json(json::ValueBuilder& w, const Cu8Command& c);

// Compact text in field order (command results).
std::expected<std::string, WriteError> to_json_text(const AppConfig& c);
// The generic value (objects sorted by key).
std::expected<json::Value, WriteError> to_json_value(const AppConfig& c);
// The generic value printed indented, keys in ascending byte order.
std::expected<std::string, WriteError> to_indented_text(const AppConfig& c);

}  // namespace orvek::config
