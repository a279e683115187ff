/* Subhalo catalogues of run mode 3 against the particles of the snapshot.
 * A small box of dark matter in clumps with substructure, stars, two black
 * holes and low-resolution particles around one group, and one hot clump
 * that binds nothing (the start adds the gas), is written as a snapshot at the start of a run of a few tiny steps; a
 * script gives its gas, stars and black holes varied galaxy-formation
 * fields; run mode 3 then writes the HDF5 catalogues of that snapshot on 1
 * and on 3 tasks.  tests/lumtrak_runs_readback.py (numpy, h5py) recomputes
 * every property it can from the snapshot's particles and the catalogue's
 * membership lists and compares; the two catalogues must agree. */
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
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/lumtrak_runs_readback.py";

constexpr double BOX = 12.5, OMEGA0 = 0.307, A_SNAP = 0.0078125;

struct particle {
  std::array<double, 3> x, v;
  double m;
};

/* n particles in a Gaussian blob about centre (wrapped into the box), with
 * a Gaussian velocity spread about a bulk velocity */
void blob(std::vector<particle> &out, std::mt19937_64 &rng, const std::array<double, 3> &centre, double sigma,
          int n, double m, const std::array<double, 3> &bulk, double vsigma)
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
      p.m = m * (0.8 + 0.4 * std::uniform_real_distribution<double>(0, 1)(rng));
      out.push_back(p);
    }
}

/* the initial conditions: types 1 to 5, every particle with its own mass */
std::string box_description(void)
{
  std::mt19937_64 rng(2026121534);
  std::uniform_real_distribution<double> uni(0.0, BOX);

  /* the mass of a box at the mean matter density, over about 1200 particles */
  const double unit_time = 3.085678e24 / 1e5;
  const double g = 6.672e-8 * 1.989e43 * unit_time * unit_time / pow(3.085678e24, 3);
  const double hubble = 3.2407789e-18 * unit_time;
  const double m = OMEGA0 * 3 * hubble * hubble / (8 * M_PI * g) * BOX * BOX * BOX / 1200.0;
  /* velocity variable of the file: peculiar velocity / sqrt(a); about a
   * third of the circular velocity of a clump of 300 particles at 0.1 */
  const double vc = sqrt(g * 300 * m / (0.1 * A_SNAP));
  const double vfile = 0.3 * vc / sqrt(A_SNAP);
  const std::array<double, 3> rest = {0, 0, 0};

  std::vector<particle> type[6];
  /* background */
  for(int i = 0; i < 220; i++)
    type[1].push_back({{uni(rng), uni(rng), uni(rng)}, {0, 0, 0}, m});
  /* group A: a host with one dense satellite */
  blob(type[1], rng, {3.0, 4.0, 5.0}, 0.12, 260, m, rest, vfile);
  blob(type[1], rng, {3.3, 4.1, 4.9}, 0.025, 70, m, {0.5 * vfile, -0.3 * vfile, 0}, 0.3 * vfile);
  blob(type[4], rng, {3.0, 4.0, 5.0}, 0.04, 40, 0.3 * m, rest, vfile);
  blob(type[4], rng, {3.3, 4.1, 4.9}, 0.01, 15, 0.3 * m, {0.5 * vfile, -0.3 * vfile, 0}, 0.3 * vfile);
  blob(type[5], rng, {3.0, 4.0, 5.0}, 0.01, 1, 0.05 * m, rest, 0.2 * vfile);
  /* group B: a host with two satellites, low-resolution particles around it */
  blob(type[1], rng, {9.0, 2.5, 7.5}, 0.1, 200, m, rest, vfile);
  blob(type[1], rng, {8.75, 2.6, 7.45}, 0.02, 50, m, {0, 0.4 * vfile, 0}, 0.25 * vfile);
  blob(type[1], rng, {9.2, 2.3, 7.7}, 0.02, 45, m, {-0.4 * vfile, 0, 0.2 * vfile}, 0.25 * vfile);
  blob(type[4], rng, {9.0, 2.5, 7.5}, 0.03, 30, 0.3 * m, rest, vfile);
  blob(type[5], rng, {9.0, 2.5, 7.5}, 0.01, 1, 0.05 * m, rest, 0.2 * vfile);
  blob(type[2], rng, {9.0, 2.5, 7.5}, 0.6, 14, 3 * m, rest, 0.5 * vfile);
  blob(type[3], rng, {9.0, 2.5, 7.5}, 0.8, 10, 5 * m, rest, 0.5 * vfile);
  /* group C: one clump across a corner of the box, with stars */
  blob(type[1], rng, {0.03, 12.45, 0.05}, 0.08, 130, m, rest, 0.8 * vfile);
  blob(type[4], rng, {0.03, 12.45, 0.05}, 0.03, 12, 0.3 * m, rest, 0.8 * vfile);
  /* group D: a clump so hot that nothing in it stays bound, no subhalo */
  blob(type[1], rng, {6.0, 10.0, 2.0}, 0.05, 45, m, rest, 30 * vfile);
  /* low-resolution particles far from every group */
  for(int i = 0; i < 6; i++)
    type[2 + i % 2].push_back({{6.0 + 0.1 * i, 8.0, 11.0 - 0.2 * i}, {0, 0, 0}, 4 * m});

  /* the whole box at the mean matter density */
  double total = 0;
  for(int t = 1; t < 6; t++)
    for(const particle &p : type[t])
      total += p.m;
  for(int t = 1; t < 6; t++)
    for(particle &p : type[t])
      p.m *= 1200.0 * m / total;

  std::ostringstream d;
  d.precision(12);
  d << "time " << A_SNAP << "\nbox " << BOX << "\nomega0 " << OMEGA0
    << "\nomegalambda 0.693\nomegabaryon 0.0482519\nhubble 0.6777\nflag_ic_info 0\n";
  d << "masstable 0 0 0 0 0 0\ncounts 0";
  for(int t = 1; t < 6; t++)
    d << " " << type[t].size();
  d << "\nblock POS_ Coordinates f4 3 1,2,3,4,5\n";
  for(int t = 1; t < 6; t++)
    for(const particle &p : type[t])
      d << p.x[0] << " " << p.x[1] << " " << p.x[2] << "\n";
  d << "block VEL_ Velocity f4 3 1,2,3,4,5\n";
  for(int t = 1; t < 6; t++)
    for(const particle &p : type[t])
      d << p.v[0] << " " << p.v[1] << " " << p.v[2] << "\n";
  d << "block ID__ ParticleIDs u8 1 1,2,3,4,5\n";
  unsigned long long id = 1;
  for(int t = 1; t < 6; t++)
    for(size_t i = 0; i < type[t].size(); i++)
      d << id++ << "\n";
  d << "block MASS Mass f4 1 1,2,3,4,5\n";
  for(int t = 1; t < 6; t++)
    for(const particle &p : type[t])
      d << p.m << "\n";
  return d.str();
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

TEST(LumtrakRuns, SubhaloCataloguesAgainstTheSnapshotParticles)
{
  std::string dir = make_scratch_dir("lumtrak_runs");
  write_file(dir + "/ics.txt", box_description());
  ProcessResult ics = run_process({MAKE_ICS, "--format", "3", "--out", dir + "/ics", "--input", dir + "/ics.txt"});
  ASSERT_EQ(ics.status, 0) << ics.errors;

  write_file(dir + "/snapshot_times.txt", number(A_SNAP) + "\n");
  Lines params = fixture_parameters(dir + "/out");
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

  /* a run of a few tiny steps writes the snapshot at its start */
  ProcessResult run = run_mpi(2, {PCX_EXECUTABLE, "param.txt"}, dir);
  ASSERT_EQ(run.status, 0) << tail(run.output) << run.errors;
  const std::string out = dir + "/out";
  const std::string snap = only_directory(out, "snapshot_000_z");

  ProcessResult prep = run_process({PYTHON, READBACK, "prepare", snap});
  ASSERT_EQ(prep.status, 0) << prep.output << prep.errors;

  /* run mode 3 on 1 task, then on 3 tasks */
  std::string catalogues[2];
  const int ntasks[2] = {1, 3};
  for(int c = 0; c < 2; c++)
    {
      SCOPED_TRACE("tasks " + std::to_string(ntasks[c]));
      /* the run that wrote the snapshot wrote catalogues too */
      std::vector<fs::path> old;
      for(const auto &entry : fs::directory_iterator(out))
        for(const std::string prefix : {"groups_000_z", "particledata_000_z"})
          if(entry.path().filename().string().rfind(prefix, 0) == 0)
            old.push_back(entry.path());
      for(const fs::path &path : old)
        fs::remove_all(path);
      ProcessResult mode3 = run_mpi(ntasks[c], {PCX_EXECUTABLE, "param.txt", "3", "0"}, dir);
      ASSERT_EQ(mode3.status, 0) << tail(mode3.output) << mode3.errors;
      EXPECT_NE(mode3.output.find("Group catalogues number 0 saved."), std::string::npos) << tail(mode3.output);
      catalogues[c] = dir + "/catalogue_np" + std::to_string(ntasks[c]);
      fs::rename(only_directory(out, "groups_000_z"), catalogues[c]);
      const std::string particles = dir + "/particles_np" + std::to_string(ntasks[c]);
      fs::rename(only_directory(out, "particledata_000_z"), particles);

      ProcessResult r =
          run_process({PYTHON, READBACK, "check", snap, catalogues[c], std::to_string(ntasks[c]), particles});
      EXPECT_EQ(r.status, 0) << r.output << r.errors;
      std::cout << r.output;
    }

  ProcessResult same = run_process({PYTHON, READBACK, "compare", catalogues[0], "1", catalogues[1], "3"});
  EXPECT_EQ(same.status, 0) << same.output << same.errors;
}

}  // namespace
