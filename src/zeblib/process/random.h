// The one process-wide pseudo-random generator the equipment draws noise from (scale jitter,
// probe readings). Seeded from the system at start; tests seed it for repeatable draws.
// Simulation thread only.
#pragma once

#include <cstdint>

namespace zeb {

// Restarts the generator from `seed`.
void seed_random(uint64_t seed);
// A sample uniform in [a, b).
double random_uniform(double a, double b);
// A sample of the normal distribution with mean `mu` and standard deviation `sigma`.
double random_normal(double mu, double sigma);

}  // namespace zeb
