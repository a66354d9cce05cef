#include "run/driver.h"

int main(int argc, char** argv) { pako::run::pako_main(argc, argv); }
