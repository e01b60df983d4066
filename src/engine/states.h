#pragma once
// The state of one receiver's session as the engine reports it, and its JSON form, which the "states" replies
// and the "radio_status" events share: {"state": "idle" | "opening" | "running"} or, for the two states that
// carry a reason, {"state": "reconnecting" | "error", "message": text}.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/json_text.h"

namespace orvek::engine {

struct RadioState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Opening {
    bool operator==(const Opening&) const = default;
  };
  struct Running {
    bool operator==(const Running&) const = default;
  };
  struct Reconnecting {
    std::string message;
    bool operator==(const Reconnecting&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<Idle, Opening, Running, Reconnecting, Error> kind;
  bool operator==(const RadioState&) const = default;
};

// One entry of `Engine::states`: the receiver's id and its session's state.
struct RadioStateEntry {
  std::string radio_id;
  RadioState state;
  bool operator==(const RadioStateEntry&) const = default;
};

// Works with any sink of the JSON kit's call set (json::Writer, json::ValueBuilder).
template <typename W>
void write_json(W& w, const RadioState& s) {
  struct Visit {
    W& w;
    void word(std::string_view t) const {
      w.key("state");
      w.string(t);
    }
    void operator()(const RadioState::Idle&) const { word("idle"); }
    void operator()(const RadioState::Opening&) const { word("opening"); }
    void operator()(const RadioState::Running&) const { word("running"); }
    void operator()(const RadioState::Reconnecting& r) const {
      word("reconnecting");
      w.key("message");
      write_text(w, r.message);
    }
    void operator()(const RadioState::Error& e) const {
      word("error");
      w.key("message");
      write_text(w, e.message);
    }
  };
  w.begin_object();
  std::visit(Visit{w}, s.kind);
  w.end_object();
}

}  // namespace orvek::engine
