/* Run mode 3 with one group larger than the collective limit: a small box
 * of dark matter (the start adds the gas) where one host with two dense
 * satellites holds three quarters of all particles, beside a thin uniform
 * background, is written as a snapshot at the start of a run of a few tiny
 * steps.  On one task the group lies below the limit and the serial search
 * finds its subhaloes; on three tasks it lies above it and all tasks find
 * them together.  tests/lumtrak_collective_run_compare.py (numpy, h5py)
 * compares the two HDF5 catalogues: the same groups, subhalo counts,
 * numbers and parents, lengths and masses within 1%, centres within a
 * softening length.  A group one particle below the limit on three tasks
 * with PartAllocFactor just large enough for the particles, which no task
 * can hold beside its own, is searched collectively and gives the
 * catalogue of a roomy run.  And the stops of the start of the collective
 * processing, in a driver. */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

const std::string PYTHON = "/usr/bin/python3";
const std::string COMPARE = std::string(PCX_SOURCE_DIR) + "/tests/lumtrak_collective_run_compare.py";

constexpr double BOX = 12.5, OMEGA0 = 0.307, A_SNAP = 0.0078125;
constexpr int NDM = 1200;

struct particle {
  std::array<double, 3> x, v;
};

/* n particles in a Gaussian blob about centre (wrapped into the box), with
 * a Gaussian velocity spread about a bulk velocity */
void blob(std::vector<particle> &out, std::mt19937_64 &rng, const std::array<double, 3> &centre, double sigma,
          int n, const std::array<double, 3> &bulk, double vsigma)
{
  std::normal_distribution<double> gauss(0.0, 1.0);
  for(int i = 0; i < n; i++)
    {
      particle p;
      for(int k = 0; k < 3; k++)
        {
          p.x[k] = fmod(centre[k] + sigma * gauss(rng) + 2 * BOX, BOX);
          p.v[k] = bulk[k] + vsigma * gauss(rng);
        }
      out.push_back(p);
    }
}

/* the mass of a box at the mean matter density over NDM particles */
double particle_mass(void)
{
  return box_particle_mass(BOX, OMEGA0, NDM);
}

/* velocity variable of the file (peculiar velocity / sqrt(a)): a third of
 * the circular velocity of 300 particles at 0.1 */
double file_velocity(void)
{
  const double vc = sqrt(description_gravity() * 300 * particle_mass() / (0.1 * A_SNAP));
  return 0.3 * vc / sqrt(A_SNAP);
}

/* dark matter of the box, filled up to NDM with a thin uniform background */
std::string describe(std::vector<particle> dm, std::mt19937_64 &rng)
{
  std::uniform_real_distribution<double> uni(0.0, BOX);
  while((int) dm.size() < NDM)
    dm.push_back({{uni(rng), uni(rng), uni(rng)}, {0, 0, 0}});
  std::vector<std::array<double, 3>> pos, vel;
  std::vector<unsigned long long> ids;
  for(const particle &p : dm)
    {
      pos.push_back(p.x);
      vel.push_back(p.v);
      ids.push_back(ids.size() + 1);
    }
  return dark_matter_description(A_SNAP, BOX, OMEGA0, particle_mass(), pos, &vel, ids);
}

/* the large group: a host with two dense satellites, across a face of the box */
std::string box_description(void)
{
  std::mt19937_64 rng(36107);
  const double vfile = file_velocity();
  const std::array<double, 3> rest = {0, 0, 0};
  std::vector<particle> dm;
  blob(dm, rng, {0.1, 6.0, 6.5}, 0.15, 700, rest, 1.5 * vfile);
  blob(dm, rng, {0.4, 6.1, 6.4}, 0.025, 120, {0.5 * vfile, -0.3 * vfile, 0}, 0.3 * vfile);
  blob(dm, rng, {12.35, 5.8, 6.6}, 0.02, 80, {0, 0.4 * vfile, 0.2 * vfile}, 0.25 * vfile);
  return describe(dm, rng);
}

/* Run mode 3 on snapshot 0 with the given parameters; its catalogue
 * directory moves to dir/name.  The output of the run. */
ProcessResult catalogue_run(const std::string &dir, const Lines &params, int ntask, const std::string &name)
{
  write_parameter_file(dir + "/param_" + name + ".txt", params);
  ProcessResult mode3 = catalogues_of_snapshot(ntask, dir, "param_" + name + ".txt", 0);
  if(mode3.status == 0)
    {
      fs::remove_all(dir + "/" + name);
      fs::rename(only_directory(dir + "/out", "groups_000_z"), dir + "/" + name);
    }
  return mode3;
}

TEST(LumtrakCollectiveRun, LargeGroupGivesTheCatalogueOfTheSerialSearch)
{
  std::string dir = make_scratch_dir("lumtrak_collective_run");
  Lines params;
  ProcessResult run = write_start_snapshot(MAKE_ICS, dir, box_description(), A_SNAP, params);
  ASSERT_EQ(run.status, 0) << output_tail(run.output) << run.errors;
  const std::string out = dir + "/out";

  /* 2400 particles with the gas: the limit is 3360 on one task, 1120 on three */
  std::string catalogues[2];
  const int ntasks[2] = {1, 3};
  const char *collective[2] = {"Number of FOF halos treated with collective LumTrak code = 0\n",
                               "Number of FOF halos treated with collective LumTrak code = 1\n"};
  for(int c = 0; c < 2; c++)
    {
      SCOPED_TRACE("tasks " + std::to_string(ntasks[c]));
      ProcessResult mode3 = catalogues_of_snapshot(ntasks[c], dir, "param.txt", 0);
      ASSERT_EQ(mode3.status, 0) << output_tail(mode3.output) << mode3.errors;
      EXPECT_NE(mode3.output.find(collective[c]), std::string::npos) << output_tail(mode3.output);
      if(c == 1)
        {
          EXPECT_TRUE(has_lines(mode3.output, "\ncollectively doing halo 1, num=0\n")) << output_tail(mode3.output);
        }
      catalogues[c] = dir + "/catalogue_np" + std::to_string(ntasks[c]);
      fs::remove_all(catalogues[c]);
      fs::rename(only_directory(out, "groups_000_z"), catalogues[c]);
    }

  ProcessResult same = run_process({PYTHON, COMPARE, catalogues[0], "1", catalogues[1], "3", exact_number(BOX)});
  EXPECT_EQ(same.status, 0) << same.output << same.errors;
  std::cout << same.output;
  if(!HasFailure())
    fs::remove_all(dir);
}

/* a host with two dense satellites, far from the corner where the curve of
 * the domain decomposition starts, with half of the dark matter */
std::string box_with_group_below_the_limit(void)
{
  std::mt19937_64 rng(44012);
  const double vfile = file_velocity();
  std::vector<particle> dm;
  blob(dm, rng, {8.5, 8.0, 9.0}, 0.15, 400, {0, 0, 0}, 1.5 * vfile);
  blob(dm, rng, {8.8, 8.1, 8.9}, 0.025, 60, {0.5 * vfile, -0.3 * vfile, 0}, 0.3 * vfile);
  blob(dm, rng, {8.25, 7.8, 9.1}, 0.02, 50, {0, 0.4 * vfile, 0.2 * vfile}, 0.25 * vfile);
  return describe(dm, rng);
}

/* A group one particle below the collective limit, with PartAllocFactor
 * just large enough for the particles: no task can hold it beside its own
 * particles, so it must be searched collectively, and the catalogue is the
 * one of a roomy run in which the serial search takes it. */
TEST(LumtrakCollectiveRun, GroupBelowTheLimitThatNoTaskCanHold)
{
  std::string dir = make_scratch_dir("lumtrak_collective_tight");
  Lines params;
  ProcessResult run = write_start_snapshot(MAKE_ICS, dir, box_with_group_below_the_limit(), A_SNAP, params);
  ASSERT_EQ(run.status, 0) << output_tail(run.output) << run.errors;

  ProcessResult roomy = catalogue_run(dir, params, 3, "roomy");
  ASSERT_EQ(roomy.status, 0) << output_tail(roomy.output) << roomy.errors;
  EXPECT_NE(roomy.output.find("Number of FOF halos treated with collective LumTrak code = 0\n"), std::string::npos)
      << output_tail(roomy.output);
  ProcessResult first = run_process({PYTHON, COMPARE, "--first-group-length", dir + "/roomy", "3"});
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  const int len = std::stoi(first.output);

  /* the limit is (int) (TotNumPart / NTask x PartAllocFactor x 0.7): one above the group */
  const int per_task = 2 * NDM / 3;
  const double factor = (len + 1.5) / (0.7 * per_task);
  Lines tight = params;
  set_parameter(tight, "PartAllocFactor", exact_number(factor));
  ProcessResult r = catalogue_run(dir, tight, 3, "tight");
  ASSERT_EQ(r.status, 0) << output_tail(r.output) << r.errors;
  EXPECT_NE(r.output.find("(the adopted size-limit for the collective algorithm was " + std::to_string(len + 1) +
                          " particles.)\n"),
            std::string::npos)
      << output_tail(r.output);
  EXPECT_LT(factor, 1.4);
  EXPECT_TRUE(
      has_lines(r.output, "Number of FOF halos treated with collective LumTrak code = 1\n(the adopted size-limit"))
      << output_tail(r.output);
  EXPECT_NE(r.output.find("(1 of them below that limit: not every task could hold the groups dealt to it beside its "
                          "own particles.)\n"),
            std::string::npos)
      << output_tail(r.output);
  EXPECT_TRUE(has_lines(r.output, "\ncollectively doing halo 1, num=0\n")) << output_tail(r.output);

  ProcessResult same = run_process({PYTHON, COMPARE, dir + "/roomy", "3", dir + "/tight", "3", exact_number(BOX)});
  EXPECT_EQ(same.status, 0) << same.output << same.errors;
  std::cout << same.output;
  if(!HasFailure())
    fs::remove_all(dir);
}

/* The start of the collective processing checks the group's record. */
TEST(LumtrakCollectiveRun, StopsWhenTheGroupRecordDoesNotMatch)
{
  const std::pair<const char *, int> cases[] = {{"nogroup", 8}, {"grouplen", 9}};
  for(const auto &c : cases)
    {
      SCOPED_TRACE(c.first);
      std::string dir = make_scratch_dir(std::string("lumtrak_collective_stop_") + c.first);
      ProcessResult r = run_mpi(2, {DRIVER, c.first}, dir);
      EXPECT_NE(r.status, 0);
      EXPECT_TRUE(has_lines(r.output, "\ncollectively doing halo 1, num=0\n")) << r.output;
      EXPECT_NE(r.output.find("endrun called with an error level of " + std::to_string(c.second) + "\n"),
                std::string::npos)
          << r.output << r.errors;
      EXPECT_EQ(r.output.find("driver finished"), std::string::npos);
      if(!HasFailure())
        fs::remove_all(dir);
    }
}

}  // namespace
