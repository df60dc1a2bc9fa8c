#pragma once
// The page's build output, Brotli-compressed, with its script hashes; defined by a source generated at build
// time from web/.
#include "platform/assets/asset_provider.hpp"

namespace velk_ithra_lib::manifest {

platform::assets::AssetRecord embedded_assets();

}  // namespace velk_ithra_lib::manifest
