#include "lib/run.hpp"

int main() { velk_ithra_lib::run(); }
