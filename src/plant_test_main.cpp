// plant-test: runs scenario files against the simulated plant and the controller under test,
// headless, and reports pass or fail per scenario (console, JUnit).
#include <string>
#include <vector>

#include "zebsimulator/app/plant_test_program.h"

int main(int argc, char** argv) {
  return zeb::plant_test_main(std::vector<std::string>(argv + 1, argv + argc));
}
