/* A whole run in a box built to grow black holes, on 1 and on 3 tasks: two
 * dense clumps of dark matter and gas, one holding two black holes of the
 * initial conditions close together, the other none.  The group pass at
 * the start seeds a black hole in the second clump; the two of the first
 * merge; the black holes swallow gas and heat it.  The snapshots are read
 * back with h5py: the seeded gas particle is a black hole (PartType5) in the
 * last snapshot, mass is conserved and the momentum stays small against
 * the sum of |p|; the logs have their formats. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/blackhole_runs_readback.py";

const double BOX = 1.0;
const double CLUMP_RADIUS = 0.02;
const double CLUMP_A[3] = {0.3, 0.3, 0.3}, CLUMP_B[3] = {0.7, 0.7, 0.7};
const int CLUMP_DM = 40, CLUMP_GAS = 60;
const double DM_MASS = 0.0085; /* before the gas twins take their share */
const double GAS_MASS = 3e-5;
const unsigned long long BH_ID[2] = {900001, 900002};

/* a point uniform in the clump's sphere */
void in_sphere(std::mt19937_64 &rng, const double *centre, double *pos)
{
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  double d[3];
  do
    for(int k = 0; k < 3; k++)
      d[k] = uni(rng);
  while(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > 1);
  for(int k = 0; k < 3; k++)
    pos[k] = centre[k] + CLUMP_RADIUS * d[k];
}

std::string description(void)
{
  std::mt19937_64 rng(99);
  std::ostringstream d, pos, vel, ids, mass;
  d.precision(12);
  pos.precision(12);
  mass.precision(12);

  int ngas = 2 * CLUMP_GAS, ndm = 2 * CLUMP_DM, nbh = 2;
  /* a lattice of heavy low-resolution particles holds the rest of the
   * mass of the box */
  const int NBG = 4;
  int nbg = NBG * NBG * NBG;
  double box_mass = 0.307 * 27.7536627 * BOX * BOX * BOX;
  double bg_mass = (box_mass - ndm * DM_MASS - ngas * GAS_MASS - nbh * GAS_MASS) / nbg;
  d << "time 0.5\nbox " << BOX << "\nomega0 0.307\nomegalambda 0.693\nomegabaryon 0.0482519\nhubble 0.6777\n"
    << "flag_ic_info 0\n";
  d << "masstable 0 " << DM_MASS << " 0 0 0 0\ncounts " << ngas << " " << ndm << " " << nbg << " 0 0 " << nbh << "\n";

  unsigned long long id = 1;
  const double *clumps[2] = {CLUMP_A, CLUMP_B};
  /* gas at rest in both clumps */
  for(const double *c : clumps)
    for(int n = 0; n < CLUMP_GAS; n++)
      {
        double p[3];
        in_sphere(rng, c, p);
        pos << p[0] << " " << p[1] << " " << p[2] << "\n";
        vel << "0 0 0\n";
        ids << id++ << "\n";
        mass << GAS_MASS << "\n";
      }
  for(const double *c : clumps)
    for(int n = 0; n < CLUMP_DM; n++)
      {
        double p[3];
        in_sphere(rng, c, p);
        pos << p[0] << " " << p[1] << " " << p[2] << "\n";
        vel << "0 0 0\n";
        ids << id++ << "\n";
      }
  for(int n = 0; n < nbg; n++)
    {
      pos << (n / NBG / NBG + 0.5) * BOX / NBG << " " << ((n / NBG) % NBG + 0.5) * BOX / NBG << " "
          << (n % NBG + 0.5) * BOX / NBG << "\n";
      vel << "0 0 0\n";
      ids << id++ << "\n";
      mass << bg_mass << "\n";
    }
  /* two black holes at rest near the centre of clump B, within the merging
   * distance */
  for(int b = 0; b < 2; b++)
    {
      pos << CLUMP_B[0] + 0.0005 * b << " " << CLUMP_B[1] << " " << CLUMP_B[2] << "\n";
      vel << "0 0 0\n";
      ids << BH_ID[b] << "\n";
      mass << GAS_MASS << "\n";
    }
  d << "block POS_ Coordinates f8 3 0,1,2,5\n" << pos.str();
  d << "block VEL_ Velocity f4 3 0,1,2,5\n" << vel.str();
  d << "block ID__ ParticleIDs u8 1 0,1,2,5\n" << ids.str();
  d << "block MASS Mass f4 1 0,2,5\n" << mass.str();
  /* the gas starts at InitGasTemp */
  std::string zeros;
  for(int n = 0; n < ngas; n++)
    zeros += "0\n";
  d << "block ENTR Entropy f4 1 0\n" << zeros;
  d << "block U___ InternalEnergy f4 1 0\n" << zeros;
  return d.str();
}

struct Readback {
  std::map<double, std::vector<double>> snapshots; /* mass, momentum, sum of m|v| */
  std::map<double, std::set<unsigned long long>> bh_ids, gas_ids;
};

Readback read_back(const std::vector<std::string> &files)
{
  std::vector<std::string> args = {PYTHON, READBACK};
  args.insert(args.end(), files.begin(), files.end());
  ProcessResult r = run_process(args);
  EXPECT_EQ(r.status, 0) << r.errors;
  Readback rb;
  std::istringstream in(r.output);
  std::string kind;
  while(in >> kind)
    {
      double time;
      in >> time;
      if(kind == "snapshot")
        {
          std::vector<double> v(5);
          for(double &x : v)
            in >> x;
          rb.snapshots[time] = v;
        }
      else if(kind == "bh")
        {
          unsigned long long id;
          double m, bhm;
          in >> id >> m >> bhm;
          rb.bh_ids[time].insert(id);
        }
      else if(kind == "gas")
        {
          unsigned long long id;
          in >> id;
          rb.gas_ids[time].insert(id);
        }
    }
  return rb;
}

std::vector<std::string> snapshot_files(const std::string &outdir)
{
  std::vector<std::string> files;
  for(const auto &entry : std::filesystem::recursive_directory_iterator(outdir))
    {
      std::string name = entry.path().filename().string();
      if(name.rfind("snap_", 0) == 0 && entry.path().extension() == ".hdf5")
        files.push_back(entry.path().string());
    }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while(std::getline(in, line))
    lines.push_back(line);
  return lines;
}

struct RunResult {
  Readback rb;
  std::string output;
  std::vector<std::string> totals;  /* velta_blackholes.txt */
  std::vector<std::string> accretion; /* blackholes.txt */
  std::string details;             /* all detail logs */
};

RunResult run_box(int ntask)
{
  RunResult res;
  std::string dir = make_scratch_dir("bh_run_" + std::to_string(ntask));
  write_file(dir + "/ics.txt", description());
  ProcessResult ics = run_process({MAKE_ICS, "--format", "3", "--out", dir + "/ics", "--input", dir + "/ics.txt"});
  EXPECT_EQ(ics.status, 0) << ics.errors;

  auto params = fixture_parameters(dir + "/out");
  set_parameter(params, "InitCondFile", dir + "/ics");
  set_parameter(params, "ICFormat", "3");
  set_parameter(params, "BoxSize", "1.0");
  set_parameter(params, "TimeBegin", "0.5");
  set_parameter(params, "TimeMax", "0.5203");
  set_parameter(params, "TimeOfFirstSnapshot", "0.5");
  set_parameter(params, "TimeBetSnapshot", "1.02");
  set_parameter(params, "OutputListOn", "0");
  set_parameter(params, "TimeBetOnTheFlyFoF", "1.5");
  set_parameter(params, "MinFoFMassForNewSeed_Msun", "1e9");
  set_parameter(params, "SeedBlackHoleMass_Msun", "1e6");
  set_parameter(params, "BH_ConstantHeatTemp", "1e7");
  set_parameter(params, "StarformationOn", "0");
  write_parameter_file(dir + "/param.txt", params);
  std::filesystem::create_directories(dir + "/out");

  ProcessResult run = run_mpi(ntask, {PCX_EXECUTABLE, "param.txt"}, dir);
  EXPECT_EQ(run.status, 0) << run.output.substr(run.output.size() > 4000 ? run.output.size() - 4000 : 0)
                           << run.errors;
  res.output = run.output;

  std::vector<std::string> files = snapshot_files(dir + "/out");
  EXPECT_GE(files.size(), 2u);
  res.rb = read_back(files);
  res.totals = lines_of(read_file(dir + "/out/velta_blackholes.txt"));
  res.accretion = lines_of(read_file(dir + "/out/blackholes.txt"));
  for(int t = 0; t < ntask; t++)
    res.details += read_file(dir + "/out/blackhole_details/blackhole_details_" + std::to_string(t) + ".txt");
  return res;
}

void check_run(const RunResult &res, int ntask)
{
  SCOPED_TRACE("tasks " + std::to_string(ntask));
  const Readback &rb = res.rb;
  ASSERT_GE(rb.snapshots.size(), 2u);
  double first = rb.snapshots.begin()->first, last = rb.snapshots.rbegin()->first;

  /* the black holes of the initial conditions (IDs doubled when read), and
   * at the end the survivor of their merger and the seeded one */
  std::set<unsigned long long> ic_bhs = {2 * BH_ID[0], 2 * BH_ID[1]};
  EXPECT_EQ(rb.bh_ids.at(first), ic_bhs);
  const std::set<unsigned long long> &end_bhs = rb.bh_ids.at(last);
  ASSERT_EQ(end_bhs.size(), 2u) << "the merged black hole is gone, the seeded one is there";
  EXPECT_EQ(end_bhs.count(2 * BH_ID[1]), 1u) << "the larger ID swallows the smaller";
  unsigned long long seeded = 0;
  for(unsigned long long id : end_bhs)
    if(!ic_bhs.count(id))
      seeded = id;
  EXPECT_EQ(rb.gas_ids.at(first).count(seeded), 1u) << "the seeded black hole was gas at the start";
  EXPECT_EQ(rb.gas_ids.at(last).count(seeded), 0u);

  /* gas was swallowed */
  EXPECT_LT(rb.gas_ids.at(last).size() + 1, rb.gas_ids.at(first).size());

  /* mass is conserved; momentum stays at the level of the force errors */
  const std::vector<double> &s0 = rb.snapshots.at(first), &s1 = rb.snapshots.at(last);
  EXPECT_NEAR(s1[0], s0[0], 1e-6 * s0[0]) << "total mass (single-precision file values)";
  for(int k = 0; k < 3; k++)
    EXPECT_LT(fabs(s1[1 + k] - s0[1 + k]), 0.01 * s1[4]) << "momentum " << k;

  /* the logs: a totals line per step with active black holes, in its
   * format, with energy given to gas in some step */
  ASSERT_GE(res.totals.size(), 3u);
  EXPECT_EQ(res.totals[0], " aexp N_BH(total) N_BH(active) M_sun[Msun] M_tot[Msun] BH_Mdot[Msun/yr] E_BH[10^51 erg]  "
                           "E_lost[10^51 erg] E_recv[10^51 erg]");
  double recv_total = 0, lost_total = 0;
  int steps = 0;
  for(size_t n = 1; n < res.totals.size(); n++)
    {
      double a, msub, mtot, mdot, ebh, elost, erecv;
      int ntot, nact;
      ASSERT_EQ(sscanf(res.totals[n].c_str(), "%lf %d %d %lf %lf %lf %lf %lf %lf", &a, &ntot, &nact, &msub, &mtot,
                       &mdot, &ebh, &elost, &erecv),
                9)
          << res.totals[n];
      EXPECT_GE(ntot, 2);
      EXPECT_LE(ntot, 3);
      recv_total += erecv;
      lost_total += elost;
      steps++;
    }
  EXPECT_GT(recv_total, 0) << "black holes heat gas";
  EXPECT_GT(lost_total, 0);
  EXPECT_EQ(res.accretion.size(), (size_t) steps) << "one accretion line per step with active black holes";
  EXPECT_NE(res.output.find("Making 1 new black hole particles"), std::string::npos);

  EXPECT_NE(res.details.find("# P.ID Time BH_Mass(subgrid)[UM]"), std::string::npos);
  std::string swallow = "id=" + std::to_string(2 * BH_ID[1]) + " swallows " + std::to_string(2 * BH_ID[0]);
  EXPECT_EQ(count_occurrences(res.details, swallow), 1) << "one merger";
}

TEST(BlackHoleRuns, BlackHolesAreSeededMergeSwallowAndHeatOnOneAndThreeTasks)
{
  RunResult one = run_box(1);
  check_run(one, 1);
  RunResult three = run_box(3);
  check_run(three, 3);
}

}  // namespace
