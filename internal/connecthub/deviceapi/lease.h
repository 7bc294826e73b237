// The lease handed to an enrolled or restored device: its record, the
// gateway's tunnel key and endpoint, the API port and its snapshot's
// fingerprint.
#pragma once

#include <string>

#include "internal/connectprotocol/protocol/records.h"

namespace qx::devices {

struct LeaseSettings {
  std::string GatewayEndpoint;
  std::string GatewayPublicKey;  // the tunnel's public key, never the gateway's secret

  protocol::Lease lease(const protocol::Device& device, std::string hash) const;
};

}  // namespace qx::devices
