#pragma once

namespace velk_ithra_lib {

// Builds and runs the overlay; the process ends inside it.
[[noreturn]] void run();

}  // namespace velk_ithra_lib
