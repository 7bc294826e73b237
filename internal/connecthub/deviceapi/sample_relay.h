// The registry input of a telemetry sample, written straight from the body:
// the sample is read and written again one miner at a time, so neither the
// decoded sample nor a copy of the body is ever held beside the text sent.
#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/core/error.h"

namespace qx::devices {

struct sampleRelay {
  enum class Outcome {
    Relay,       // input holds {"device_id":...,"sample":...}
    Invalid,     // the body is not a sample the hub accepts
    Unwritable,  // the sample reads but cannot be written; err says why
  };
  Outcome outcome = Outcome::Invalid;
  std::string input;
  std::size_t miners = 0;  // miners written (none for a missing or null list)
  Error err;
};

// Reads body strictly as a Telemetry record within the sample bounds
// (sequence 1 to 2147483647, at most 65536 miners, the body's memory budget)
// and writes the registry's "sample" input for deviceID. The body is freed
// before this returns.
sampleRelay relaySample(std::string body, std::string deviceID);

}  // namespace qx::devices
