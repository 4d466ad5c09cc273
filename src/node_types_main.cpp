// node-types: writes the reference of every node type (docs/node-types.md) from the class
// table; see node_reference.h.
// Usage: node-types [<output.md>]   (standard output without an argument)
#include <spdlog/spdlog.h>

#include <fstream>
#include <iostream>

#include "zebsimulator/plant/node_reference.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::string(argv[1]).rfind("-", 0) == 0)) {
    std::cerr << "Usage: node-types [<output.md>]\n";
    return 2;
  }
  spdlog::set_level(spdlog::level::off);  // the trial runs' own messages are not the page
  const std::string page = zeb::node_types_reference();
  if (argc == 1) {
    std::cout << page;
    return 0;
  }
  std::ofstream file(argv[1], std::ios::binary);
  file << page;
  if (!file) {
    std::cerr << "node-types: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
