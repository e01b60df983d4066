#pragma once
// A named output endpoint of the fake host, the usual fixture of the device tests.

#include <string>

#include "audio_out/fake_host.h"

namespace orvek::audio_out::testing {

inline FakeEndpointSpec speaker(std::string id, std::string name,
                                StreamConfig config = StreamConfig{2, 48000, SampleFormat::f32}) {
  FakeEndpointSpec s;
  s.identifier = std::move(id);
  s.friendly_name = std::move(name);
  s.config = config;
  return s;
}

}  // namespace orvek::audio_out::testing
