// The simulator program: parses its command line and runs until stopped.
#include <string>
#include <vector>

#include "zebsimulator/app/simulator_program.h"

int main(int argc, char** argv) {
  return zeb::simulator_main(std::vector<std::string>(argv + 1, argv + argc));
}
