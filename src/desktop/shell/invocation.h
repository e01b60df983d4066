#pragma once
// One command call from a page, and the ordered reply channel a page can pass inside a call's arguments.
//
// A call is answered exactly once, from any thread: with a JSON value, with bytes (the page receives an
// ArrayBuffer) or with a rejection carrying any JSON value. The page receives a JSON answer as the envelope
// {"ok":true,"value":…} or {"ok":false,"error":…}, so a rejection keeps whatever JSON it carries.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/read.h"
#include "base/json/value.h"

namespace orvek::desktop::shell {

// Messages from native code to one page, which receives them in the order they were sent.
class Channel {
 public:
  virtual ~Channel() = default;
  // Queues one message (compact JSON text) for the page. False when the page can no longer receive it: its
  // window is gone, it was reloaded or navigated away, or an earlier delivery failed. A true answer means the
  // message was queued; a failure found while delivering it shows in the next send.
  virtual bool send(std::string json_text) = 0;
  virtual bool alive() const = 0;
  // False while the page has a good deal of sent text still to read (a page busier than its sender); true again
  // once it has read most of it, or when the channel is dead (a send then says so).
  virtual bool has_room() const { return true; }
  // `fn` is called, from any thread, whenever has_room() may have turned true again; an empty one unsets it.
  virtual void on_room(std::function<void()> fn) { (void)fn; }
};

// How the page writes a channel inside a call's arguments: {"__orvek_channel": id}.
inline constexpr std::string_view kChannelKey = "__orvek_channel";
json::ReadResult<std::uint64_t> read_channel_id(const json::Value& v);

// What goes back to the page.
struct JsonAnswer {
  bool ok;
  std::string json;  // compact JSON text of the value or of the error
};
struct BytesAnswer {
  std::vector<std::uint8_t> bytes;
};
using Answer = std::variant<JsonAnswer, BytesAnswer>;

// {"ok":true,"value":…} / {"ok":false,"error":…}
std::string envelope_text(const JsonAnswer& answer);
// {"ok":true,"bytes":"<Base64>"}: the page's bridge resolves it with an ArrayBuffer of the bytes.
std::string bytes_envelope_text(std::string_view base64);

class Invocation {
 public:
  // Hands the one answer back to the page; called at most once, from any thread.
  using Responder = std::move_only_function<void(Answer)>;
  // The channel the page made with that id, bound to the calling page.
  using ChannelMaker = std::function<std::shared_ptr<Channel>(std::uint64_t id)>;

  Invocation(std::string command, json::Value args, std::string window, Responder respond,
             ChannelMaker channels = {});
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;

  const std::string& command() const { return command_; }
  // The argument object (an empty object when the page sent none).
  const json::Value& args() const { return args_; }
  // The label of the calling window.
  const std::string& window() const { return window_; }

  // Each answers the call; a second answer is ignored and returns false.
  bool resolve(const json::Value& value);
  bool resolve_json(std::string json_text);
  bool resolve_bytes(std::vector<std::uint8_t> bytes);
  bool reject(const json::Value& error);
  bool reject_json(std::string json_text);
  bool answered() const { return !respond_; }

  // The channel whose id the page sent under `key`: missing key or not a channel gives the read error.
  json::ReadResult<std::shared_ptr<Channel>> channel(std::string_view key) const;

 private:
  bool answer(Answer a);

  std::string command_;
  json::Value args_;
  std::string window_;
  Responder respond_;
  ChannelMaker channels_;
};

}  // namespace orvek::desktop::shell
