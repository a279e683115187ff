/* The stops of star formation and of the stellar-physics step, each with
 * its message and code: star records full (and, with room for the one
 * record, no stop), no room for a spawned particle, gas IDs that reach into
 * the generation bits, an enrichment interval of 0, and a velocity
 * dispersion whose radius cannot converge. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

void expect_stop(const ProcessResult &r, int code, const std::string &message)
{
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("driver finished"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of " + std::to_string(code) + "\n"), std::string::npos)
      << r.output;
}

TEST(StarFormationStops, FullStoresAndBadSettingsStopWithTheirCodes)
{
  expect_stop(run_mpi(2, {DRIVER, "records"}), 8889,
              "with N_stars=0 we try to form a star. Sorry, no space left...(All.MaxPartMet=0)\n");

  ProcessResult r = run_mpi(2, {DRIVER, "roomy"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("task 1: N_stars=1 type=4\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("converted 2 gas particles into stars"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("driver finished"), std::string::npos) << r.output;

  expect_stop(run_mpi(2, {DRIVER, "spawn"}), 8888,
              "with NumPart=2 we try to spawn 0 particles. Sorry, no space left...(All.MaxPart=2)\n");

  expect_stop(run_mpi(1, {DRIVER, "ids"}), 8887,
              "Task=0: gas particle ID=4294967296 has spawn generation 4, but Generations=4 allows at most 3");

  expect_stop(run_mpi(2, {DRIVER, "interval"}), 2801,
              "StellarEvolutionTimestepInterval=1 and StellarEvolutionTimestepInterval_2=0 must both be at least 1\n");
}

TEST(StarFormationStops, VelocityDispersionIterationIsBounded)
{
  ProcessResult r = run_mpi(2, {DRIVER, "veldisp"});
  expect_stop(r, 1155, "failed to converge in neighbour iteration in "
                       "velta_stellar_feedback_set_tvir_from_dm_velocity_dispersion()\n");
  EXPECT_NE(r.output.find("[vel-disp] (ngb iteration) iteration # 150: need to repeat for 2 particles.\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("iteration # 151:"), std::string::npos) << r.output;
}

}  // namespace
