// The connect protocol: records, signing messages and fingerprints, address
// pools and lease validation.
#pragma once

#include "internal/connectprotocol/protocol/lease.h"
#include "internal/connectprotocol/protocol/pools.h"
#include "internal/connectprotocol/protocol/records.h"
#include "internal/connectprotocol/protocol/signing.h"
