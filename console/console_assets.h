// The fleet console's files, built from console/ at compile time and carried
// in the registry's program: the registry needs no Node at run time and
// serves the page from nothing but its own origin.
#pragma once

#include <span>

#include "internal/platform/web/static_assets.h"

namespace qx::console {

// "/index.html" and the digest-named files under "/assets/".
std::span<const web::StaticAsset> consoleAssets();

}  // namespace qx::console
