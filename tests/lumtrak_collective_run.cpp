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
  const double unit_time = 3.085678e24 / 1e5;
  const double g = 6.672e-8 * 1.989e43 * unit_time * unit_time / pow(3.085678e24, 3);
  const double hubble = 3.2407789e-18 * unit_time;
  return OMEGA0 * 3 * hubble * hubble / (8 * M_PI * g) * BOX * BOX * BOX / NDM;
}

/* velocity variable of the file (peculiar velocity / sqrt(a)): a third of
 * the circular velocity of 300 particles at 0.1 */
double file_velocity(void)
{
  const double unit_time = 3.085678e24 / 1e5;
  const double g = 6.672e-8 * 1.989e43 * unit_time * unit_time / pow(3.085678e24, 3);
  const double vc = sqrt(g * 300 * particle_mass() / (0.1 * A_SNAP));
  return 0.3 * vc / sqrt(A_SNAP);
}

/* dark matter of the box, filled up to NDM with a thin uniform background */
std::string describe(std::vector<particle> dm, std::mt19937_64 &rng)
{
  std::uniform_real_distribution<double> uni(0.0, BOX);
  while((int) dm.size() < NDM)
    dm.push_back({{uni(rng), uni(rng), uni(rng)}, {0, 0, 0}});

  std::ostringstream d;
  d.precision(12);
  d << "time " << A_SNAP << "\nbox " << BOX << "\nomega0 " << OMEGA0
    << "\nomegalambda 0.693\nomegabaryon 0.0482519\nhubble 0.6777\nflag_ic_info 0\n";
  d << "masstable 0 " << particle_mass() << " 0 0 0 0\ncounts 0 " << dm.size() << " 0 0 0 0\n";
  d << "block POS_ Coordinates f4 3 1\n";
  for(const particle &p : dm)
    d << p.x[0] << " " << p.x[1] << " " << p.x[2] << "\n";
  d << "block VEL_ Velocity f4 3 1\n";
  for(const particle &p : dm)
    d << p.v[0] << " " << p.v[1] << " " << p.v[2] << "\n";
  d << "block ID__ ParticleIDs u8 1 1\n";
  for(size_t i = 0; i < dm.size(); i++)
    d << i + 1 << "\n";
  return d.str();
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

std::string only_directory(const std::string &dir, const std::string &prefix)
{
  std::vector<std::string> found;
  for(const auto &entry : fs::directory_iterator(dir))
    if(entry.is_directory() && entry.path().filename().string().rfind(prefix, 0) == 0)
      found.push_back(entry.path().string());
  EXPECT_EQ(found.size(), 1u) << prefix << " in " << dir;
  return found.empty() ? dir + "/" + prefix + "-missing" : found[0];
}

std::string number(double x)
{
  char text[32];
  snprintf(text, sizeof text, "%.17g", x);
  return text;
}

std::string tail(const std::string &text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); }

/* Makes the box of the description and runs the program just long enough
 * to write its snapshot 0 at the start; param.txt in dir is left for the
 * run mode 3 that follows (HDF5 catalogues). */
void write_start_snapshot(const std::string &dir, const std::string &description, Lines &params)
{
  write_file(dir + "/ics.txt", description);
  ProcessResult ics = run_process({MAKE_ICS, "--format", "3", "--out", dir + "/ics", "--input", dir + "/ics.txt"});
  ASSERT_EQ(ics.status, 0) << ics.errors;

  write_file(dir + "/snapshot_times.txt", number(A_SNAP) + "\n");
  params = fixture_parameters(dir + "/out");
  set_parameter(params, "InitCondFile", dir + "/ics");
  set_parameter(params, "ICFormat", "3");
  set_parameter(params, "TimeBegin", number(A_SNAP));
  set_parameter(params, "TimeMax", number(A_SNAP * (1 + 1e-6)));
  set_parameter(params, "MaxSizeTimestep", "2.5e-7");
  set_parameter(params, "OutputListOn", "1");
  set_parameter(params, "OutputListFilename", dir + "/snapshot_times.txt");
  set_parameter(params, "FoFFormat", "3");
  write_parameter_file(dir + "/param.txt", params);
  fs::create_directories(dir + "/out");
  /* only the snapshot at the start is needed: the run ends after its first step */
  write_file(dir + "/out/stop", "");

  ProcessResult run = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(run.status, 0) << tail(run.output) << run.errors;
}

/* Run mode 3 on snapshot 0 with the given parameters; its catalogue
 * directory moves to dir/name.  The output of the run. */
ProcessResult catalogue_run(const std::string &dir, const Lines &params, int ntask, const std::string &name)
{
  const std::string out = dir + "/out";
  for(const auto &entry : fs::directory_iterator(out))
    for(const std::string prefix : {"groups_000_z", "particledata_000_z"})
      if(entry.path().filename().string().rfind(prefix, 0) == 0)
        fs::remove_all(entry.path());
  write_parameter_file(dir + "/param_" + name + ".txt", params);
  ProcessResult mode3 = run_mpi(ntask, {PCX_EXECUTABLE, "param_" + name + ".txt", "3", "0"}, dir);
  if(mode3.status == 0)
    {
      fs::remove_all(dir + "/" + name);
      fs::rename(only_directory(out, "groups_000_z"), dir + "/" + name);
    }
  return mode3;
}

TEST(LumtrakCollectiveRun, LargeGroupGivesTheCatalogueOfTheSerialSearch)
{
  std::string dir = make_scratch_dir("lumtrak_collective_run");
  Lines params;
  write_start_snapshot(dir, box_description(), params);
  if(HasFatalFailure())
    return;
  const std::string out = dir + "/out";

  /* 2400 particles with the gas: the limit is 3360 on one task, 1120 on three */
  std::string catalogues[2];
  const int ntasks[2] = {1, 3};
  const char *collective[2] = {"Number of FOF halos treated with collective LumTrak code = 0\n",
                               "Number of FOF halos treated with collective LumTrak code = 1\n"};
  for(int c = 0; c < 2; c++)
    {
      SCOPED_TRACE("tasks " + std::to_string(ntasks[c]));
      for(const auto &entry : fs::directory_iterator(out))
        for(const std::string prefix : {"groups_000_z", "particledata_000_z"})
          if(entry.path().filename().string().rfind(prefix, 0) == 0)
            fs::remove_all(entry.path());
      ProcessResult mode3 = run_mpi(ntasks[c], {PCX_EXECUTABLE, "param.txt", "3", "0"}, dir);
      ASSERT_EQ(mode3.status, 0) << tail(mode3.output) << mode3.errors;
      EXPECT_NE(mode3.output.find(collective[c]), std::string::npos) << tail(mode3.output);
      if(c == 1)
        {
          EXPECT_NE(mode3.output.find("\ncollectively doing halo 1, num=0\n"), std::string::npos)
              << tail(mode3.output);
        }
      catalogues[c] = dir + "/catalogue_np" + std::to_string(ntasks[c]);
      fs::remove_all(catalogues[c]);
      fs::rename(only_directory(out, "groups_000_z"), catalogues[c]);
    }

  ProcessResult same = run_process({PYTHON, COMPARE, catalogues[0], "1", catalogues[1], "3", number(BOX)});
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
  write_start_snapshot(dir, box_with_group_below_the_limit(), params);
  if(HasFatalFailure())
    return;

  ProcessResult roomy = catalogue_run(dir, params, 3, "roomy");
  ASSERT_EQ(roomy.status, 0) << tail(roomy.output) << roomy.errors;
  EXPECT_NE(roomy.output.find("Number of FOF halos treated with collective LumTrak code = 0\n"), std::string::npos)
      << tail(roomy.output);
  ProcessResult first = run_process({PYTHON, COMPARE, "--first-group-length", dir + "/roomy", "3"});
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  const int len = std::stoi(first.output);

  /* the limit is (int) (TotNumPart / NTask x PartAllocFactor x 0.7): one above the group */
  const int per_task = 2 * NDM / 3;
  const double factor = (len + 1.5) / (0.7 * per_task);
  Lines tight = params;
  set_parameter(tight, "PartAllocFactor", number(factor));
  ProcessResult r = catalogue_run(dir, tight, 3, "tight");
  ASSERT_EQ(r.status, 0) << tail(r.output) << r.errors;
  EXPECT_NE(r.output.find("(the adopted size-limit for the collective algorithm was " + std::to_string(len + 1) +
                          " particles.)\n"),
            std::string::npos)
      << tail(r.output);
  EXPECT_LT(factor, 1.4);
  EXPECT_NE(r.output.find("Number of FOF halos treated with collective LumTrak code = 1\n(the adopted size-limit"),
            std::string::npos)
      << tail(r.output);
  EXPECT_NE(r.output.find("(1 of them below that limit: not every task could hold the groups dealt to it beside its "
                          "own particles.)\n"),
            std::string::npos)
      << tail(r.output);
  EXPECT_NE(r.output.find("\ncollectively doing halo 1, num=0\n"), std::string::npos) << tail(r.output);

  ProcessResult same = run_process({PYTHON, COMPARE, dir + "/roomy", "3", dir + "/tight", "3", number(BOX)});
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
      EXPECT_NE(r.output.find("\ncollectively doing halo 1, num=0\n"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("endrun called with an error level of " + std::to_string(c.second) + "\n"),
                std::string::npos)
          << r.output << r.errors;
      EXPECT_EQ(r.output.find("driver finished"), std::string::npos);
      if(!HasFailure())
        fs::remove_all(dir);
    }
}

}  // namespace
