/* The density pass's stop after too many iterations and its start-up
 * clamp of tiny smoothing lengths, in a driver run as a child process. */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

TEST(SphStops, IterationThatNeverConvergesStopsWith1155)
{
  std::string dir = make_scratch_dir("sph_stop_noconverge");
  ProcessResult r = run_mpi(2, {DRIVER, "noconverge"}, dir);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("failed to converge in neighbour iteration in density()\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of 1155\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ngb iteration 151: need to repeat for 0000000001 particles.\n"), std::string::npos);
  EXPECT_EQ(r.output.find("ngb iteration 152"), std::string::npos);
  /* the last iterations name their particles */
  EXPECT_NE(r.output.find("Right-Left="), std::string::npos);
  EXPECT_EQ(r.output.find("driver finished"), std::string::npos);
}

TEST(SphStops, FirstComovingPassRaisesTinySmoothingLengthsOnce)
{
  std::string dir = make_scratch_dir("sph_stop_clamp");
  ProcessResult r = run_mpi(2, {DRIVER, "clamp"}, dir);
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("driver finished"), std::string::npos);
  /* task 0 holds 30 of the 60 particles below 0.9 MinGasHsml and names nine */
  EXPECT_EQ(count_occurrences(r.output, "    ... setting this particle's Hsml to minimum\n"), 9) << r.output;
  EXPECT_EQ(count_occurrences(r.output, " density init: ID = "), 9);
  EXPECT_NE(r.output.find(",Type = 0  Hsml=0.010000, MinGasHSMl=0.500000 \n"), std::string::npos) << r.output;
  /* the second pass of the process leaves tiny star lengths alone */
  EXPECT_EQ(count_occurrences(r.output, "star hsml 0.01\n"), 20) << r.output;
}

/* Energy that no state of the particle can hold (more taken out than it
 * has) stops the run with the particle named instead of being dropped. */
TEST(SphStops, InjectionWithoutASolutionStopsWith9271)
{
  std::string dir = make_scratch_dir("sph_stop_injection");
  ProcessResult r = run_mpi(3, {DRIVER, "injection"}, dir);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("energy injection did not converge: task "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(", gas particle ID=1, specific energy "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("endrun called with an error level of 9271\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("driver finished"), std::string::npos);
}

}  // namespace
