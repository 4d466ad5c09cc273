/*
 * Serves uniform and normal draws from one shared engine, seeded from the system on first use.
 */
#include "zeblib/process/random.h"

#include <random>

namespace zeb {

namespace {

std::mt19937_64& generator() {
  static std::mt19937_64 g{std::random_device{}()};
  return g;
}

}  // namespace

void seed_random(uint64_t seed) { generator().seed(seed); }

double random_uniform(double a, double b) {
  return std::uniform_real_distribution<double>(a, b)(generator());
}

double random_normal(double mu, double sigma) {
  // Returns without a draw, so the generator's sequence does not advance.
  if (sigma <= 0.0) return mu;
  return std::normal_distribution<double>(mu, sigma)(generator());
}

}  // namespace zeb
