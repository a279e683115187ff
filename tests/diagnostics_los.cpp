/* Particle sightlines against a brute-force selection.  The sightline code
 * is built into this test with a buffer of 8 records, so that every task
 * sends its particles of a sightline in many batches; the rows of each
 * sightline, read back with h5py, must be exactly the gas particles a direct
 * test over all particles selects, in task order and within a task in
 * gas-block order, without gaps or repeats, with every value recomputed
 * here.  Special particles sit across a box face, exactly on the rim of a
 * smoothing sphere, in a converted star and in swallowed gas. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "allvars.h"
#include "box_util.h"
#include "proto.h"
#include "test_util.h"
#include "velta/velta_vars.h"

namespace {

const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/diagnostics_readback.py";
constexpr int NSIGHTLINES = 100;
constexpr int BUFFER = 8; /* the buffer this test's sightline code is built with */

class LosEnvironment : public testing::Environment {
  void SetUp() override
  {
    std::string dir = scratch_dir_path("los_env_np" + std::to_string(NTask));
    if(ThisTask == 0)
      {
        make_scratch_dir("los_env_np" + std::to_string(NTask));
        write_parameter_file(dir + "/param.txt", fixture_parameters(dir));
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    mymalloc_init();
    set_units();
    velta_init_chemistry();
    All.BoxSize = 100;
    All.Time = 0.5;
    All.ComovingIntegrationOn = 1;
    All.Ti_Current = 0;
    set_cosmo_factors_for_current_time();
  }
};
testing::Environment *const los_env = testing::AddGlobalTestEnvironment(new LosEnvironment);

/* An analytic stand-in for the tables that depends on all three inputs. */
double test_temperature(double u_cgs, double n_h, double helium)
{
  return 1e-8 * u_cgs + 3 * n_h + 7 * helium;
}

/* one particle of the set, identical on every task */
struct Gas {
  double pos[3];
  double hsml;
  int type;
  double mass;
};

/* Gas in the cube [0, 50)^3 and the special particles; particle k has ID
 * 1000 + k and lives on task k % NTask, in this order. */
std::vector<Gas> gas_set(void)
{
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::vector<Gas> all;
  for(int k = 0; k < 900; k++)
    {
      Gas g;
      for(int a = 0; a < 3; a++)
        g.pos[a] = 50 * uni(rng);
      g.hsml = 3 + 9 * uni(rng);
      g.type = PARTTYPE_GAS;
      g.mass = 0.25 * (1 + k % 5);
      all.push_back(g);
    }
  /* across the face x = 0 from sightline 0 at x = 1, y = 30 */
  all.push_back({{99.0, 30.0, 25.0}, 3.0, PARTTYPE_GAS, 1.0});
  /* on the rim of sightline 2 (along y at z = 62.5, x = 62.5): distance 5 */
  all.push_back({{66.5, 10.0, 65.5}, 5.0, PARTTYPE_GAS, 1.0});
  all.push_back({{66.5, 11.0, 65.5}, nextafter(5.0, 6.0), PARTTYPE_GAS, 1.0});
  /* on sightline 2 itself: a converted star and swallowed gas */
  all.push_back({{62.5, 12.0, 62.5}, 2.0, PARTTYPE_STAR, 1.0});
  all.push_back({{62.5, 13.0, 62.5}, 2.0, PARTTYPE_GAS, 0.0});
  return all;
}

/* the random table: sightline 0 along z at (1, 30), sightline 1 along x at
 * y = z = 75 in empty space, sightline 2 along y at z = x = 62.5; the rest
 * random */
void set_sightline_table(void)
{
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    RndTable[i] = uni(rng);
  const double fixed[9] = {0.9999, 0.01, 0.3, 0.2, 0.75, 0.75, 0.5, 0.625, 0.625};
  for(int i = 0; i < 9; i++)
    RndTable[i] = fixed[i];
}

std::vector<particle_data> store_p;
std::vector<sph_particle_data> store_sph;
std::vector<int> local_ids; /* set index of each local particle */

double entropy_of(int k)
{
  return 1.0 + 0.01 * k;
}
double weighted_density_of(int k)
{
  return 0.5 + 0.001 * k;
}
double density_of(int k)
{
  return 0.25 + 0.002 * k;
}

void load_gas(const std::vector<Gas> &all)
{
  const int ndm = 4;
  store_p.assign(all.size() + ndm, particle_data{});
  store_sph.assign(all.size(), sph_particle_data{});
  P = store_p.data();
  SphP = store_sph.data();
  local_ids.clear();
  NumPart = N_gas = 0;
  for(size_t k = 0; k < all.size(); k++)
    {
      if((int) (k % NTask) != ThisTask)
        continue;
      int i = NumPart++;
      N_gas++;
      local_ids.push_back((int) k);
      P[i].Type = all[k].type;
      P[i].ID = 1000 + k;
      P[i].Mass = all[k].mass;
      P[i].Hsml = all[k].hsml;
      for(int a = 0; a < 3; a++)
        {
          P[i].Pos[a] = all[k].pos[a];
          P[i].Vel[a] = 0.5 * a - 0.001 * k;
        }
      SphP[i].Entropy = entropy_of(k);
      SphP[i].WeightedDensity = weighted_density_of(k);
      SphP[i].Density = density_of(k);
      SphP[i].Sfr = k % 3 ? 0 : 0.01 * k;
      SphP[i].Metallicity = 0.001 * (k % 11);
      /* a fraction of the particle's mass, as between enrichment passes */
      SphP[i].IronFromSNIa = 0.0005 * (1 + k % 3);
      for(int e = 0; e < BG_NELEMENTS; e++)
        SphP[i].Metals[e] = all[k].mass * (e == 0 ? 0.75 : (e == 1 ? 0.24 : 0.001 * e));
    }
  /* dark matter on sightline 0 behind the gas block */
  for(int d = 0; d < 4; d++)
    {
      int i = NumPart++;
      P[i].Type = PARTTYPE_DM;
      P[i].Mass = 1;
      P[i].Hsml = 5;
      P[i].Pos[0] = 1.0;
      P[i].Pos[1] = 30.0;
      P[i].Pos[2] = 20.0 * d;
    }
}

/* the set indices a direct test selects for a sightline, in row order */
std::vector<int> brute_force(const std::vector<Gas> &all, int xaxis, int yaxis, double xpos, double ypos, int ntask,
                             std::vector<int> *per_task = nullptr)
{
  std::vector<int> rows;
  if(per_task)
    per_task->assign(ntask, 0);
  for(int t = 0; t < ntask; t++)
    for(size_t k = t; k < all.size(); k += ntask)
      {
        const Gas &g = all[k];
        if(g.type != PARTTYPE_GAS || g.mass == 0)
          continue;
        double dx = nearest_image(g.pos[xaxis] - xpos, 100.0), dy = nearest_image(g.pos[yaxis] - ypos, 100.0);
        if(dx * dx + dy * dy < g.hsml * g.hsml)
          {
            rows.push_back((int) k);
            if(per_task)
              (*per_task)[t]++;
          }
      }
  return rows;
}

struct LosGroup {
  int npart, xaxis, yaxis, zaxis;
  double xpos, ypos;
  std::map<std::string, std::vector<double>> data;
};

std::map<std::string, double> read_los(const std::string &file, std::vector<LosGroup> &groups)
{
  ProcessResult r = run_process({PYTHON, READBACK, "los", file});
  EXPECT_EQ(r.status, 0) << r.errors;
  std::map<std::string, double> attrs;
  std::istringstream lines(r.output);
  std::string line;
  while(std::getline(lines, line))
    {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if(word == "attr")
        {
          std::string name;
          double v;
          in >> name >> v;
          attrs[name] = v;
        }
      else if(word == "los")
        {
          LosGroup g;
          std::string name;
          in >> name >> g.npart >> g.xaxis >> g.yaxis >> g.zaxis >> g.xpos >> g.ypos;
          groups.push_back(g);
        }
      else
        {
          size_t n;
          in >> n;
          std::vector<double> v(n);
          for(size_t k = 0; k < n; k++)
            in >> v[k];
          groups.back().data[word.substr(word.find('/') + 1)] = v;
        }
    }
  return attrs;
}

std::string outdir_for(const std::string &name)
{
  std::string dir = scratch_dir_path("los_" + name + "_np" + std::to_string(NTask));
  if(ThisTask == 0)
    make_scratch_dir("los_" + name + "_np" + std::to_string(NTask));
  MPI_Barrier(MPI_COMM_WORLD);
  return dir;
}

TEST(Sightlines, RowsAgainstBruteForce)
{
  const std::vector<Gas> all = gas_set();
  load_gas(all);
  set_sightline_table();
  std::vector<double> table(RndTable, RndTable + RANDOM_TABLE_LENGTH);
  std::string dir = outdir_for("rows");
  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", dir.c_str());
  All.SnapFormat = 3;

  velta_write_los(test_temperature);

  /* nothing stays marked, and the table was not redrawn */
  for(int i = 0; i < NumPart; i++)
    {
      int expected = i < N_gas ? all[local_ids[i]].type : PARTTYPE_DM;
      ASSERT_EQ(P[i].Type, expected) << "particle " << i;
    }
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    ASSERT_EQ(RndTable[i], table[i]);

  if(ThisTask != 0)
    return;

  std::vector<LosGroup> groups;
  auto attrs = read_los(dir + "/los/part_los_z1.000.hdf5", groups);
  EXPECT_EQ(attrs["Number_of_sight_lines"], 100.0);
  EXPECT_EQ(attrs["Time"], 0.5);
  EXPECT_EQ(attrs["Redshift"], 1.0);
  ASSERT_EQ(groups.size(), (size_t) NSIGHTLINES);

  const double a3inv = 8;
  int batched = 0;
  for(int n = 0; n < NSIGHTLINES; n++)
    {
      const LosGroup &g = groups[n];
      int zaxis = (int) (3 * table[3 * n]);
      EXPECT_EQ(g.zaxis, zaxis) << "sightline " << n;
      EXPECT_EQ(g.xaxis, (zaxis + 1) % 3);
      EXPECT_EQ(g.yaxis, (zaxis + 2) % 3);
      EXPECT_EQ(g.xpos, table[3 * n + 1] * 100);
      EXPECT_EQ(g.ypos, table[3 * n + 2] * 100);

      std::vector<int> per_task;
      std::vector<int> rows = brute_force(all, g.xaxis, g.yaxis, g.xpos, g.ypos, NTask, &per_task);
      for(int c : per_task)
        batched += c > 2 * BUFFER;
      ASSERT_EQ(g.npart, (int) rows.size()) << "sightline " << n;

      const auto &pos = g.data.at("Positions");
      const auto &hsml = g.data.at("SmoothingLength");
      const auto &mass = g.data.at("Mass");
      const auto &u = g.data.at("InternalEnergy");
      const auto &temp = g.data.at("Temperature");
      const auto &rho = g.data.at("Density");
      const auto &helium = g.data.at("ElementAbundance/Helium");
      const auto &iron = g.data.at("IronFromSNIa");
      const auto &vel = g.data.at("Velocity");
      ASSERT_EQ(pos.size(), 3 * rows.size());
      ASSERT_EQ(helium.size(), rows.size());
      for(size_t r = 0; r < rows.size(); r++)
        {
          int k = rows[r];
          for(int a = 0; a < 3; a++)
            {
              ASSERT_EQ(pos[3 * r + a], all[k].pos[a]) << "sightline " << n << " row " << r;
              /* the snapshots' velocity convention: a^1/2 times the stored value is
               * the peculiar velocity, the velocity variable over a */
              EXPECT_DOUBLE_EQ(vel[3 * r + a] * sqrt(All.Time), (0.5 * a - 0.001 * k) / All.Time);
            }
          EXPECT_EQ(hsml[r], all[k].hsml);
          EXPECT_EQ(mass[r], all[k].mass);
          EXPECT_EQ(rho[r], density_of(k));
          EXPECT_DOUBLE_EQ(iron[r], 0.0005 * (1 + k % 3));
          EXPECT_DOUBLE_EQ(helium[r], 0.24);
          double u_expected = entropy_of(k) / (2.0 / 3) * pow(a3inv * weighted_density_of(k), 2.0 / 3);
          EXPECT_NEAR(u[r], u_expected, 1e-13 * u_expected);
          double n_h = a3inv * density_of(k) * All.UnitDensity_in_cgs * All.HubbleParam * All.HubbleParam * 0.75 /
                       1.6726e-24;
          double u_cgs = u_expected * All.UnitPressure_in_cgs / All.UnitDensity_in_cgs;
          double t_expected = test_temperature(u_cgs, n_h, 0.24);
          EXPECT_NEAR(temp[r], t_expected, 1e-12 * t_expected);
        }
    }
  EXPECT_GT(batched, 10) << "tasks must send more than two buffers in many sightlines";

  /* the special cases */
  const int nspecial = 900;
  std::vector<int> rows0 = brute_force(all, 0, 1, 1.0, 30.0, NTask);
  EXPECT_NE(std::find(rows0.begin(), rows0.end(), nspecial), rows0.end()) << "found across the face";
  EXPECT_EQ(groups[1].npart, 0) << "sightline 1 crosses no gas";
  EXPECT_EQ(groups[1].data.at("Positions").size(), 0u);
  EXPECT_EQ(groups[1].data.size(), 20u) << "empty sightlines keep all datasets";
  std::vector<int> rows2 = brute_force(all, 2, 0, 62.5, 62.5, NTask);
  EXPECT_EQ(rows2, std::vector<int>{nspecial + 2}) << "only the particle whose rim reaches past the sightline";
}

/* Without the HDF5 format every sightline has its plain file: count, axes
 * and numbers, then the records. */
TEST(Sightlines, PlainFilesHoldTheSameRecords)
{
  const std::vector<Gas> all = gas_set();
  load_gas(all);
  set_sightline_table();
  std::string dir = outdir_for("plain");
  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", dir.c_str());
  All.SnapFormat = 1;
  velta_write_los(test_temperature);
  All.SnapFormat = 3;
  if(ThisTask != 0)
    return;

  for(int n = 0; n < NSIGHTLINES; n += 7)
    {
      std::string name = dir + "/los/part_los_z1.000_" + string_printf("%03d", n) + ".dat";
      FILE *fd = fopen(name.c_str(), "r");
      ASSERT_NE(fd, nullptr) << name;
      int count, axes[3];
      double numbers[5];
      ASSERT_EQ(fread(&count, sizeof(int), 1, fd), 1u);
      ASSERT_EQ(fread(axes, sizeof(int), 3, fd), 3u);
      ASSERT_EQ(fread(numbers, sizeof(double), 5, fd), 5u);
      std::vector<double> records(24 * (size_t) count);
      ASSERT_EQ(fread(records.data(), sizeof(double), records.size(), fd), records.size());
      char extra;
      EXPECT_EQ(fread(&extra, 1, 1, fd), 0u) << "nothing after the records";
      fclose(fd);

      std::vector<int> rows = brute_force(all, axes[0], axes[1], numbers[0], numbers[1], NTask);
      ASSERT_EQ(count, (int) rows.size()) << name;
      EXPECT_EQ(numbers[2], 100.0);
      EXPECT_EQ(numbers[4], 0.5);
      for(size_t r = 0; r < rows.size(); r++)
        for(int a = 0; a < 3; a++)
          EXPECT_EQ(records[24 * r + a], all[rows[r]].pos[a]);
    }
}

TEST(Sightlines, PeriodicImageAndSchedule)
{
  All.BoxSize = 100;
  EXPECT_EQ(los_periodic(60.0), -40.0);
  EXPECT_EQ(los_periodic(50.0), -50.0);
  EXPECT_EQ(los_periodic(-50.0), -50.0);
  EXPECT_EQ(los_periodic(-50.5), 49.5);
  EXPECT_EQ(los_periodic(49.0), 49.0);

  snprintf(All.OutputDir, sizeof(All.OutputDir), "out");
  const double a[3] = {0.25, 0.8, 1 / 13.5};
  const char *names[3] = {"out/los/part_los_z3.000.hdf5", "out/los/part_los_z0.250.hdf5",
                          "out/los/part_los_z12.500.hdf5"};
  for(int k = 0; k < 3; k++)
    {
      All.Time = a[k];
      EXPECT_EQ(velta_los_file_name(), names[k]);
    }
  All.Time = 0.5;

  All.TimeOfFirstLineOfSight = 0.1;
  All.TimeBetLineOfSight = 2.0;
  All.TimeMax = 1.0;
  EXPECT_EQ(find_next_losoutputtime(0.15), 0.2);
  EXPECT_EQ(find_next_losoutputtime(0.2), 0.2);
  EXPECT_EQ(find_next_losoutputtime(0.9), TIME_NEVER);
}

}  // namespace
