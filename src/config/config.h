#pragma once
// The configuration record model: one form for the configuration file, the desktop commands and the web console.
// Fields are declared in the order the records are written directly (command results).

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvek::config {

// ---- receiver device and gain ----

struct DeviceSelector {
  struct RtlSdr {
    std::string serial;
    bool operator==(const RtlSdr&) const = default;
  };
  struct HackRf {
    std::string serial;
    bool operator==(const HackRf&) const = default;
  };
  struct Airspy {
    std::string serial;
    bool operator==(const Airspy&) const = default;
  };
  struct Cu8 {
    std::filesystem::path path;
    bool operator==(const Cu8&) const = default;
  };
  struct Soapy {
    std::string driver;
    std::string serial;
    std::map<std::string, std::string> args;
    bool operator==(const Soapy&) const = default;
  };
  struct RtlTcp {
    std::string host;
    std::uint16_t port = 1234;
    // false: receive only, send the server no frequency, rate or gain commands.
    bool control = true;
    // A USB driver application on this device serves the dongle.
    bool launch_driver = false;
    bool operator==(const RtlTcp&) const = default;
  };
  struct SpyServer {
    std::string host;
    std::uint16_t port = 5555;
    bool operator==(const SpyServer&) const = default;
  };

  std::variant<RtlSdr, HackRf, Airspy, Cu8, Soapy, RtlTcp, SpyServer> kind;
  bool operator==(const DeviceSelector&) const = default;
};

struct RtlGain {
  struct Auto {
    bool operator==(const Auto&) const = default;
  };
  struct ManualDb {
    float db = 0;
    bool operator==(const ManualDb&) const = default;
  };

  std::variant<Auto, ManualDb> mode;
  bool operator==(const RtlGain&) const = default;
};

struct AirspyGain {
  std::uint8_t lna = 0;
  std::uint8_t mixer = 0;
  std::uint8_t vga = 0;
  bool lna_agc = false;
  bool mixer_agc = false;
  bool operator==(const AirspyGain&) const = default;
};

struct GainConfig {
  // No member initialisers here: the variant's first alternative must be default-constructible while
  // GainConfig is still incomplete (value-initialisation zeroes the flags).
  struct RtlSdr {
    RtlGain gain;
    bool bias_t;
    bool direct_sampling;
    bool operator==(const RtlSdr&) const = default;
  };
  struct HackRf {
    bool amp = false;
    std::uint8_t lna_db = 0;
    std::uint8_t vga_db = 0;
    bool bias_t = false;
    bool operator==(const HackRf&) const = default;
  };
  struct Airspy {
    AirspyGain gain;
    bool bias_t = false;
    bool operator==(const Airspy&) const = default;
  };
  struct Soapy {
    bool agc = false;
    std::map<std::string, double> elements;  // gain element name -> dB
    bool bias_t = false;
    bool operator==(const Soapy&) const = default;
  };
  struct SpyServer {
    std::uint32_t gain = 0;
    bool operator==(const SpyServer&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };

  std::variant<RtlSdr, HackRf, Airspy, Soapy, SpyServer, None> kind;
  bool operator==(const GainConfig&) const = default;
};

// ---- configuration ----

struct RadioConfig {
  std::string id;
  std::string label;
  DeviceSelector device;
  std::uint64_t center_hz = 0;
  std::uint32_t sample_rate = 0;
  // Negative when signals appear higher than their true frequency.
  double ppm = 0;
  GainConfig gain;
  bool gain_auto = false;
  std::optional<std::string> preset;
  std::vector<std::string> monitored;
  bool operator==(const RadioConfig&) const = default;
};

enum class FrameColumns { split, merged };
std::string_view to_string(FrameColumns c);

struct DisplayConfig {
  FrameColumns frame_columns = FrameColumns::split;
  bool show_frames = true;
  std::array<float, 2> waterfall_db{-90.0f, -30.0f};  // low, high
  bool operator==(const DisplayConfig&) const = default;
};

struct TcpSinkConfig {
  bool enabled = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 35263;
  bool frames = true;
  bool events = true;
  bool operator==(const TcpSinkConfig&) const = default;
};

struct OutputConfig {
  std::filesystem::path dir;
  bool write_frames = true;
  bool write_events = true;
  bool write_audio = true;
  std::uint8_t day_boundary_hour = 3;
  bool iq_on_voice = false;
  TcpSinkConfig tcp;
  bool operator==(const OutputConfig&) const = default;
};

// The default output settings: "dir" is $HOME (else $USERPROFILE, else ".") joined with "orvek-captures", read
// from the environment at each call; a HOME that is set but empty gives the relative "orvek-captures".
OutputConfig default_output_dir();

// The id of the correspondence-table set shipped with the program.
std::string default_tables();

struct AppConfig {
  std::vector<RadioConfig> radios;
  DisplayConfig display;
  OutputConfig output = default_output_dir();
  bool operator==(const AppConfig&) const = default;
};

// ---- playback command of a receiver that plays a recorded IQ file ----

struct Cu8Command {
  struct Pause {
    bool operator==(const Pause&) const = default;
  };
  struct Resume {
    bool operator==(const Resume&) const = default;
  };
  struct Seek {
    std::uint64_t samples = 0;
    bool operator==(const Seek&) const = default;
  };
  struct Speed {
    float speed = 0;  // 0: as fast as possible
    bool operator==(const Speed&) const = default;
  };

  std::variant<Pause, Resume, Seek, Speed> kind;
  bool operator==(const Cu8Command&) const = default;
};

}  // namespace orvek::config
