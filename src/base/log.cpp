/*
 * Passes records that the level admits to one process-wide list of spdlog sinks, and offers a sink
 * that captures records in memory. A record goes from write() through TargetLogger to each sink on
 * the caller's own thread, under a shared hold of sinks_mutex. Changes to the sink list take that
 * mutex alone, so the list never changes under a record being written. write_in() wraps write()
 * with a thread-local context, which formatters can read because they run on that same thread.
 */
#include "base/log.h"

#include "base/log_context.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvek::log {

namespace {

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

// "%n" prints the target, because emit() puts it where spdlog expects the logger's name. "%&" is
// not a flag of spdlog's own: ContextFlag supplies it.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%e%z %l %n%&: %v";

// The record's context on the thread that writes it: outputs are called on that thread, inside write_in.
thread_local std::string_view t_context;

// "%&": " [context]" when the record has one, nothing otherwise.
class ContextFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    if (t_context.empty()) return;
    dest.push_back(' ');
    dest.push_back('[');
    dest.append(t_context.data(), t_context.data() + t_context.size());
    dest.push_back(']');
  }
  // The flag holds no state of its own, the context being thread-local, so a new object is a full
  // copy.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ContextFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag is added first because set_pattern() compiles the pattern at once and must already
  // know "%&".
  f->add_flag<ContextFlag>('&').set_pattern(kPattern);
  return f;
}

// A logger whose records carry their own target in place of the logger's name.
class TargetLogger : public spdlog::logger {
 public:
  TargetLogger() : spdlog::logger("orvek") {
    set_level(spdlog::level::trace);  // the facade filters
    // A warning or error flushes the sinks as soon as it is written; lower levels may stay in a
    // sink's buffer.
    flush_on(spdlog::level::warn);
  }
  // Builds the message by hand and calls sink_it_ directly, past the logger's own level check. The
  // message only points at target and text, so a sink that keeps them must copy them.
  void emit(spdlog::level::level_enum level, std::string_view target, std::string_view text) {
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                                 spdlog::string_view_t(text.data(), text.size()));
    sink_it_(msg);
  }
};

struct Facade {
  std::atomic<Level> level{Level::Info};
  std::shared_mutex sinks_mutex;  // records share it; changes of the outputs take it alone
  TargetLogger logger;
  spdlog::sink_ptr console;

  // Needs no lock: no other thread can reach the object while it is being constructed.
  Facade() { set_console_locked(Console::Stderr); }

  // The caller holds sinks_mutex exclusively. The old console is found by pointer, so other
  // outputs stay; the new one goes to the end of the list. With Console::None the pointer stays
  // null and nothing is added.
  void set_console_locked(Console c) {
    auto& sinks = logger.sinks();
    if (console) std::erase(sinks, console);
    console.reset();
    if (c == Console::Stdout) console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    if (c == Console::Stderr) console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    if (console) {
      console->set_formatter(line_formatter());
      sinks.push_back(console);
    }
  }
  void add(spdlog::sink_ptr s) {
    std::unique_lock lock(sinks_mutex);
    logger.sinks().push_back(std::move(s));
  }
  void remove(const spdlog::sink_ptr& s) {
    std::unique_lock lock(sinks_mutex);
    std::erase(logger.sinks(), s);
  }
};

Facade& facade() {
  static Facade* f = new Facade;  // never destroyed: threads may still log while the process exits
  return *f;
}

}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Off: return "off";
  }
  return "off";
}

// Relaxed order is enough because no other data is published through the level; another thread may
// go on using the old one for a moment.
void set_level(Level level) { facade().level.store(level, std::memory_order_relaxed); }
Level level() { return facade().level.load(std::memory_order_relaxed); }
// Off needs its own test: as the highest enumerator it would pass the comparison at every level.
// At level Warn, Error passes and Info does not; at level Off nothing does.
bool should_log(Level l) { return l != Level::Off && l >= level(); }

// Checks the level again for callers that come here without emit(). The lock is held while the
// outputs run, so an output must not add or remove outputs from inside its own write.
void write(Level level, std::string_view target, std::string_view text) {
  if (!should_log(level)) return;
  auto& f = facade();
  std::shared_lock lock(f.sinks_mutex);
  f.logger.emit(to_spd(level), target, text);
}

void write_in(Level level, std::string_view context, std::string_view target, std::string_view text) {
  if (!should_log(level)) return;
  // The earlier context is put back afterwards, so a nested write_in() does not change the outer
  // record's context.
  const std::string_view outer = std::exchange(t_context, context);
  write(level, target, text);
  t_context = outer;
}

std::string_view record_context() { return t_context; }

void set_console(Console console) {
  auto& f = facade();
  std::unique_lock lock(f.sinks_mutex);
  f.set_console_locked(console);
}

std::expected<void, std::string> add_rotating_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                   std::size_t max_files) {
  try {
    // spdlog opens the file in this constructor and throws when it cannot; the catch below turns
    // that into the returned text.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), max_bytes, max_files);
    sink->set_formatter(line_formatter());
    facade().add(std::move(sink));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void add_output(std::shared_ptr<spdlog::sinks::sink> sink) { facade().add(std::move(sink)); }
void remove_output(const std::shared_ptr<spdlog::sinks::sink>& sink) { facade().remove(sink); }

struct RingSink::Impl final : spdlog::sinks::base_sink<std::mutex> {
  // A capacity of 0 becomes 1, otherwise the size check in sink_it_ would pop from an empty deque.
  explicit Impl(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  // base_sink already holds mutex_ here, so only copy() and clear() lock it themselves. With
  // capacity 3, a fourth record pushes out the first.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (records.size() == capacity) records.pop_front();
    records.push_back(Record{from_spd(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                             std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
  std::vector<Record> copy() {
    std::lock_guard lock(mutex_);
    return {records.begin(), records.end()};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records.clear();
  }

  const std::size_t capacity;
  std::deque<Record> records;
};

RingSink::RingSink(std::size_t capacity) : impl_(std::make_shared<Impl>(capacity)) { facade().add(impl_); }
// Removal waits for records being written to finish, since they share the mutex it takes alone.
RingSink::~RingSink() { facade().remove(impl_); }

std::vector<Record> RingSink::records() const { return impl_->copy(); }

std::vector<std::string> RingSink::texts(std::string_view target) const {
  std::vector<std::string> out;
  // Works on a copy, so the texts can be moved out and the sink is not locked during the
  // filtering.
  for (auto& r : impl_->copy())
    if (r.target == target) out.push_back(std::move(r.text));
  return out;
}

void RingSink::clear() { impl_->clear(); }

}  // namespace orvek::log
