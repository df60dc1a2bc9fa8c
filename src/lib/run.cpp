/*
 * Ends the process through platform::fatal with a fixed message.
 */
#include "lib/run.hpp"

#include "platform/fatal/fatal.hpp"

namespace velk_ithra_lib {

void run() { platform::fatal("error while running Velk Ithra: not assembled yet"); }

}  // namespace velk_ithra_lib
