#pragma once
#include <string>

namespace velk_ithra_lib::updates {

// A newer version found at this launch: installed for the next launch, or, where the app cannot replace
// itself, to download from the site.
struct UpdateReady {
  std::string version;
  bool installed = false;
  bool operator==(const UpdateReady&) const = default;
};

}  // namespace velk_ithra_lib::updates
