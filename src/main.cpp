/*
 * Process entry: hands control to run(), which never returns.
 */
#include "shell/startup.hpp"

int main() {
  velk_ithra_lib::run();
}
