#pragma once
// Outcomes of the preset operations that the command replies write: a saved or imported preset with the list
// as reloaded, the refusal of an import, and a preset file handed out as text.

#include <string>
#include <variant>

#include "config/preset_library.h"

namespace orvek::app {

struct SavedPreset {
  std::string id;  // the preset that was written
  config::PresetList list;
  bool operator==(const SavedPreset&) const = default;
};

struct ImportError {
  struct Exists {
    std::string id;  // a user preset of that id exists and overwriting was not asked for
    bool operator==(const Exists&) const = default;
  };
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  std::variant<Exists, Invalid> kind;
  bool operator==(const ImportError&) const = default;
};

struct ExportedPreset {
  std::string file_name;  // "{id}.toml"; JSON key "fileName"
  std::string text;
  bool operator==(const ExportedPreset&) const = default;
};

}  // namespace orvek::app
