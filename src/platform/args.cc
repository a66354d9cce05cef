// PLACEHOLDER: being written.
#include "platform/args.h"
namespace pako::platform {
std::vector<std::string> expand_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
}
