/* The mass-distribution grid read back with h5py.  Gas particles sit at and
 * around the limits and separators of each axis; the cell each must land
 * in is written out by hand in the case table, and every projection the
 * file holds is recomputed here from the table.  The same particles held by
 * task 0 alone and spread over all tasks must give the same file. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"
#include "velta/velta_vars.h"

namespace {

const std::string PYTHON = "/usr/bin/python3";
const std::string READBACK = std::string(PCX_SOURCE_DIR) + "/tests/diagnostics_readback.py";

constexpr int NZ = 13, NT = 14, ND = 20;

class GridEnvironment : public testing::Environment {
  void SetUp() override
  {
    std::string dir = scratch_dir_path("grid_env_np" + std::to_string(NTask));
    if(ThisTask == 0)
      {
        make_scratch_dir("grid_env_np" + std::to_string(NTask));
        write_parameter_file(dir + "/param.txt", fixture_parameters(dir));
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    mymalloc_init();
    set_units();
    velta_init_chemistry();
    All.Time = 0.5;
    All.Ti_Current = 0;
    set_cosmo_factors_for_current_time();
  }
};
testing::Environment *const grid_env = testing::AddGlobalTestEnvironment(new GridEnvironment);

double rho_crit(void)
{
  return 3 * All.OmegaBaryon * All.Hubble * All.Hubble / (8 * M_PI * All.G);
}

/* A value v near base 10^lg for which the grid's own computation
 * log10(v / base) gives exactly lg: a value on a limit or separator. */
double exactly_on(double base, double lg)
{
  double ratio = pow(10.0, lg);
  for(int k = 0; k < 200 && log10(ratio) != lg; k++)
    ratio = nextafter(ratio, log10(ratio) < lg ? INFINITY : -INFINITY);
  EXPECT_EQ(log10(ratio), lg) << "no ratio with a logarithm of exactly " << lg;
  double v = ratio * base;
  for(int k = 0; k < 200 && v / base != ratio; k++)
    v = nextafter(v, v / base < ratio ? INFINITY : -INFINITY);
  EXPECT_EQ(log10(v / base), lg);
  return v;
}

/* One gas particle: its axis values and the cell it must land in. */
struct Case {
  const char *what;
  double log_z;    /* log10 of the metallicity over solar; NAN: MetallicitySmoothed 0 */
  double log_t;    /* log10 of the temperature */
  double log_d;    /* log10 of the density over the mean baryon density */
  double above;    /* relative nudge above the value (0: exactly on it) */
  int axis_nudged; /* 0 Z, 1 T, 2 D */
  double sfr;
  int iz, it, id;
  bool sf;
};

/* base cell: log Z -1 (bin 8), log T 4 (bin 4), log D 1 (bin 6) */
const Case cases[] = {
    {"metallicity 0", NAN, 4, 1, 0, 0, 0, 0, 4, 6, false},
    {"metallicity at the lower limit", -5, 4, 1, 0, 0, 0, 0, 4, 6, false},
    {"metallicity just above the lower limit", -5, 4, 1, 1e-9, 0, 0, 1, 4, 6, false},
    {"metallicity on separator 2", -4, 4, 1, 0, 0, 0, 2, 4, 6, false},
    {"metallicity solar, separator 10", 0, 4, 1, 0, 0, 0, 10, 4, 6, false},
    {"metallicity at the upper limit", 0.5, 4, 1, 0, 0, 0, 11, 4, 6, false},
    {"metallicity just above the upper limit", 0.5, 4, 1, 1e-9, 0, 0, 12, 4, 6, false},
    {"metallicity far below", -7, 4, 1, 0, 0, 1e-3, 0, 4, 6, true},
    {"temperature at the lower limit", -1, 2, 1, 0, 1, 0, 8, 0, 6, false},
    {"temperature just above the lower limit", -1, 2, 1, 1e-9, 1, 0, 8, 1, 6, false},
    {"temperature below the lower limit", -1, 1, 1, 0, 1, 0, 8, 0, 6, false},
    {"temperature at the upper limit", -1, 8, 1, 0, 1, 0, 8, 12, 6, false},
    {"temperature just above the upper limit", -1, 8, 1, 1e-9, 1, 0, 8, 13, 6, false},
    {"temperature on separator 6", -1, 5, 1, 0, 1, 2.5e-3, 8, 6, 6, true},
    {"density at the lower limit", -1, 4, -2, 0, 2, 0, 8, 4, 0, false},
    {"density just above the lower limit", -1, 4, -2, 1e-9, 2, 0, 8, 4, 1, false},
    {"density at the mean", -1, 4, 0, 0, 2, 0, 8, 4, 4, false},
    {"density at the upper limit", -1, 4, 7, 0, 2, 0, 8, 4, 18, false},
    {"density just above the upper limit", -1, 4, 7, 1e-9, 2, 0, 8, 4, 19, false},
    {"density far below", -1, 4, -4, 0, 2, 1e-3, 8, 4, 0, true},
    {"base cell, not forming stars", -1, 4, 1, 0, 0, 0, 8, 4, 6, false},
    {"base cell, forming stars", -1, 4, 1, 0, 0, 1e-2, 8, 4, 6, true},
    {"base cell, a NaN rate forms stars", -1, 4, 1, 0, 0, NAN, 8, 4, 6, true},
};
constexpr int NCASES = sizeof(cases) / sizeof(cases[0]);

/* the inputs of case c as the particle carries them */
struct GasValues {
  double mass, zsmoothed, temperature, density, metallicity, iron;
};

GasValues values_of(int c)
{
  const Case &k = cases[c];
  GasValues v;
  v.mass = 0.125 * (1 + c % 5);
  v.metallicity = 0.0625 * (1 + c % 3);
  v.iron = (1 + c % 4) / 64.0;
  double nudge[3] = {1, 1, 1};
  nudge[k.axis_nudged] = 1 + k.above;
  v.zsmoothed = std::isnan(k.log_z) ? 0 : exactly_on(Z_Solar, k.log_z) * nudge[0];
  v.temperature = exactly_on(1.0, k.log_t) * nudge[1];
  v.density = exactly_on(rho_crit(), k.log_d) * nudge[2];
  return v;
}

std::vector<double> case_temperature;

double temperature_of_case(int i)
{
  return case_temperature.at(P[i].ID - 1000);
}

std::vector<particle_data> store_p;
std::vector<sph_particle_data> store_sph;

/* The cases as gas, then a star and a black hole made from gas and still
 * in the gas block, followed by stars and dark matter; particle k goes to
 * task owner(k).  Baryons: gas plus stars, the star from gas included; the
 * black hole is no baryon and no gas. */
const double STAR_MASS[3] = {0.5, 0.75, 1.25};
const double DM_MASS = 4.0;
const double CONVERTED_MASS[2] = {0.375, 0.625}; /* the star, the black hole */

void load_cases(int (*owner)(int))
{
  const int nconverted = 2, nstars = 3, ndm = 2;
  store_p.assign(NCASES + nconverted + nstars + ndm, particle_data{});
  store_sph.assign(NCASES + nconverted, sph_particle_data{});
  P = store_p.data();
  SphP = store_sph.data();
  case_temperature.assign(NCASES + nconverted, 0);

  NumPart = N_gas = 0;
  for(int c = 0; c < NCASES; c++)
    {
      GasValues v = values_of(c);
      case_temperature[c] = v.temperature;
      if(owner(c) != ThisTask)
        continue;
      int i = NumPart++;
      N_gas++;
      P[i].Type = PARTTYPE_GAS;
      P[i].ID = 1000 + c;
      P[i].Mass = v.mass;
      P[i].Ti_current = All.Ti_Current;
      SphP[i].Density = v.density;
      SphP[i].MetallicitySmoothed = v.zsmoothed;
      SphP[i].Metallicity = v.metallicity;
      SphP[i].Sfr = cases[c].sfr;
      /* a fraction of the particle's mass, as between enrichment passes */
      SphP[i].IronFromSNIa = v.iron;
      for(int e = 0; e < BG_NELEMENTS; e++)
        SphP[i].Metals[e] = v.mass * (e + 1) / 64;
    }
  /* converted since the last compaction: gas records of the base cell that
   * would count as gas if their type were not looked at */
  for(int c = 0; c < nconverted; c++)
    {
      GasValues v = values_of(NCASES - 3);
      case_temperature[NCASES + c] = v.temperature;
      if(owner(NCASES + c) != ThisTask)
        continue;
      int i = NumPart++;
      N_gas++;
      P[i].Type = c == 0 ? PARTTYPE_STAR : PARTTYPE_BH;
      P[i].ID = 1000 + NCASES + c;
      P[i].Mass = CONVERTED_MASS[c];
      P[i].Ti_current = All.Ti_Current;
      SphP[i].Density = v.density;
      SphP[i].MetallicitySmoothed = v.zsmoothed;
      SphP[i].Metallicity = v.metallicity;
      SphP[i].IronFromSNIa = v.iron;
      for(int e = 0; e < BG_NELEMENTS; e++)
        SphP[i].Metals[e] = CONVERTED_MASS[c] * (e + 1) / 64;
    }
  for(int s = 0; s < nstars + ndm; s++)
    {
      if(owner(NCASES + nconverted + s) != ThisTask)
        continue;
      int i = NumPart++;
      P[i].Type = s < nstars ? PARTTYPE_STAR : PARTTYPE_DM;
      P[i].Mass = s < nstars ? STAR_MASS[s] : DM_MASS;
      P[i].Ti_current = All.Ti_Current;
    }
}

int all_on_task0(int)
{
  return 0;
}

int round_robin(int k)
{
  return k % NTask;
}

std::string write_grid_into(const std::string &name, int (*owner)(int))
{
  std::string dir = scratch_dir_path("grid_" + name + "_np" + std::to_string(NTask));
  if(ThisTask == 0)
    make_scratch_dir("grid_" + name + "_np" + std::to_string(NTask));
  MPI_Barrier(MPI_COMM_WORLD);
  snprintf(All.OutputDir, sizeof(All.OutputDir), "%s", dir.c_str());
  load_cases(owner);
  velta_write_grid(temperature_of_case);
  MPI_Barrier(MPI_COMM_WORLD);
  return dir + "/grid/massdist_z01.000.hdf5";
}

/* "name n v0 v1 ... [shape s]" lines of the readback, by name */
std::map<std::string, std::vector<double>> parse_datasets(const std::string &text, std::map<std::string, int> &same,
                                                         std::map<std::string, std::string> &texts)
{
  std::map<std::string, std::vector<double>> out;
  std::istringstream lines(text);
  std::string line;
  while(std::getline(lines, line))
    {
      std::istringstream in(line);
      std::string name;
      in >> name;
      if(name == "same")
        {
          std::string ds;
          int flag;
          in >> ds >> flag;
          same[ds] = flag;
          continue;
        }
      if(name == "text")
        {
          std::string ds;
          int size;
          in >> ds >> size;
          std::string rest;
          std::getline(in, rest);
          texts[ds] = std::to_string(size) + ":" + rest.substr(1);
          continue;
        }
      if(name == "attr")
        {
          std::string attr;
          double v;
          in >> attr >> v;
          out["attr " + attr] = {v};
          continue;
        }
      size_t n;
      in >> n;
      std::vector<double> v(n);
      for(size_t k = 0; k < n; k++)
        in >> v[k];
      out[name] = v;
    }
  return out;
}

TEST(Grid, BinIndexAtAndAroundTheLimits)
{
  struct Edge {
    double x, lower, upper;
    int nsep, bin;
  };
  const Edge edges[] = {
      {-5, -5, 0.5, 12, 0},   {-4.999, -5, 0.5, 12, 1}, {-4.5, -5, 0.5, 12, 1}, {-4.4999, -5, 0.5, 12, 2},
      {0.5, -5, 0.5, 12, 11}, {0.5001, -5, 0.5, 12, 12}, {-9, -5, 0.5, 12, 0},  {2, 2, 8, 13, 0},
      {8, 2, 8, 13, 12},      {8.0001, 2, 8, 13, 13},    {0, -2, 7, 19, 4},     {7, -2, 7, 19, 18},
      {7.5, -2, 7, 19, 19},   {-2, -2, 7, 19, 0},        {NAN, -2, 7, 19, 0},   {-INFINITY, -2, 7, 19, 0},
  };
  for(const Edge &e : edges)
    EXPECT_EQ(velta_grid_bin_index(e.x, e.lower, e.upper, e.nsep), e.bin) << "x = " << e.x;
}

TEST(Grid, FileNamesFollowRedshiftOrTime)
{
  snprintf(All.OutputDir, sizeof(All.OutputDir), "out");
  All.ComovingIntegrationOn = 1;
  const double a[3] = {1 / 13.5, 1 / 1.5, 1 / 3.0};
  const char *names[3] = {"out/grid/massdist_z12.500.hdf5", "out/grid/massdist_z00.500.hdf5",
                          "out/grid/massdist_z02.000.hdf5"};
  for(int k = 0; k < 3; k++)
    {
      All.Time = a[k];
      EXPECT_EQ(velta_grid_file_name(), names[k]);
    }
  All.ComovingIntegrationOn = 0;
  All.Time = 0.25;
  EXPECT_EQ(velta_grid_file_name(), "out/grid/massdist_t0.250.hdf5");
  All.ComovingIntegrationOn = 1;
  All.Time = 0.5;
}

TEST(Grid, FileReadBackWithH5py)
{
  std::string single = write_grid_into("single", all_on_task0);
  std::string spread = write_grid_into("spread", round_robin);
  if(ThisTask != 0)
    return;

  ProcessResult r = run_process({PYTHON, READBACK, "grid", spread, single});
  ASSERT_EQ(r.status, 0) << r.errors;
  std::map<std::string, int> same;
  std::map<std::string, std::string> texts;
  auto ds = parse_datasets(r.output, same, texts);

  /* one file whatever the tasks that held the particles */
  EXPECT_EQ(same.size(), 5u + 2 * 10 + 2 * BG_NELEMENTS) << r.output;
  for(const auto &s : same)
    EXPECT_EQ(s.second, 1) << s.first << " differs between one task and " << NTask;

  EXPECT_EQ(ds["attr Time"], std::vector<double>{0.5});
  EXPECT_EQ(ds["attr Redshift"], std::vector<double>{1.0});
  EXPECT_EQ(ds["attr OmegaBaryon"], std::vector<double>{All.OmegaBaryon}) << "the unit of the density axis";
  EXPECT_EQ(ds["ReferenceMetallicity_SOLAR"], std::vector<double>{0.012663729});
  ASSERT_EQ(texts.count("Comment"), 1u);
  EXPECT_EQ(texts["Comment"].substr(0, 4), "237:");
  EXPECT_EQ(texts["Comment"].size(), 4u + 236);

  /* separators: 0.5 dex from the lower to the upper limit */
  const struct {
    const char *name;
    double lower;
    int n;
  } axes[3] = {{"LogMetallicityBins_SOLAR", -5, 12}, {"LogTemperatureBins_K", 2, 13},
               {"LogDensityBins_MEANBARYONDENSITY", -2, 19}};
  for(const auto &axis : axes)
    {
      ASSERT_EQ(ds[axis.name].size(), (size_t) axis.n);
      for(int k = 0; k < axis.n; k++)
        EXPECT_NEAR(ds[axis.name][k], axis.lower + 0.5 * k, 1e-12) << axis.name << " " << k;
    }

  /* everything recomputed from the case table */
  double gas = 0, metal_mass = 0;
  for(int c = 0; c < NCASES; c++)
    {
      GasValues v = values_of(c);
      gas += v.mass;
      metal_mass += v.mass * v.metallicity;
    }
  const double baryons = gas + STAR_MASS[0] + STAR_MASS[1] + STAR_MASS[2] + CONVERTED_MASS[0];

  for(int set = 0; set < 2; set++)
    {
      const std::string suffix = set ? "_StarFormingParticles" : "_NonStarFormingParticles";
      std::vector<double> mass(NZ * NT * ND, 0), mt_d(ND, 0), m_d(ND, 0), mrho_z(NZ, 0), m_z(NZ, 0);
      std::vector<double> mzm_td(NT * ND, 0), m_td(NT * ND, 0), iron_mass(NZ * NT * ND, 0);
      for(int c = 0; c < NCASES; c++)
        {
          const Case &k = cases[c];
          if(k.sf != (set == 1))
            continue;
          GasValues v = values_of(c);
          mass[(k.iz * NT + k.it) * ND + k.id] += v.mass;
          iron_mass[(k.iz * NT + k.it) * ND + k.id] += v.mass * v.iron;
          mt_d[k.id] += v.mass * v.temperature;
          m_d[k.id] += v.mass;
          mrho_z[k.iz] += v.mass * v.density;
          m_z[k.iz] += v.mass;
          mzm_td[k.it * ND + k.id] += v.mass * v.metallicity;
          m_td[k.it * ND + k.id] += v.mass;
        }

      const auto &md = ds["MassDistribution" + suffix];
      const auto &iron = ds["IronFromSNIa" + suffix];
      const auto &oxygen = ds["ElementMassDistribution" + suffix + "/Oxygen"];
      ASSERT_EQ(md.size(), (size_t) NZ * NT * ND);
      ASSERT_EQ(oxygen.size(), (size_t) NZ * NT * ND);
      for(int cell = 0; cell < NZ * NT * ND; cell++)
        {
          EXPECT_DOUBLE_EQ(md[cell], mass[cell] / baryons) << suffix << " cell " << cell;
          /* the iron fraction of the cell's gas, then over all baryons */
          EXPECT_DOUBLE_EQ(iron[cell], mass[cell] > 0 ? iron_mass[cell] / mass[cell] / baryons : 0)
              << suffix << " cell " << cell;
          EXPECT_DOUBLE_EQ(oxygen[cell], mass[cell] > 0 ? 5.0 / 64 : 0) << suffix << " cell " << cell;
        }

      const auto &temp_d = ds["MassWeightedMeanTemperature_DBins" + suffix];
      ASSERT_EQ(temp_d.size(), (size_t) ND);
      for(int d = 0; d < ND; d++)
        EXPECT_NEAR(temp_d[d], m_d[d] > 0 ? mt_d[d] / m_d[d] : 0, 1e-12 * temp_d[d]) << suffix << " D bin " << d;

      const auto &dens_z = ds["MassWeightedMeanDensity_ZBins" + suffix];
      ASSERT_EQ(dens_z.size(), (size_t) NZ);
      for(int z = 0; z < NZ; z++)
        EXPECT_NEAR(dens_z[z], m_z[z] > 0 ? mrho_z[z] / m_z[z] : 0, 1e-12 * dens_z[z]) << suffix << " Z bin " << z;

      const auto &mean_met = ds["MassWeightedMeanMetallicity" + suffix];
      const auto &metal_dist = ds["MetalMassDistribution" + suffix];
      ASSERT_EQ(mean_met.size(), (size_t) NT * ND);
      for(int td = 0; td < NT * ND; td++)
        {
          EXPECT_DOUBLE_EQ(mean_met[td], m_td[td] > 0 ? mzm_td[td] / m_td[td] : 0) << suffix << " cell " << td;
          EXPECT_DOUBLE_EQ(metal_dist[td], mzm_td[td] / metal_mass) << suffix << " cell " << td;
        }
    }

  /* the two mass distributions together hold the gas share of the baryons */
  double sum = 0;
  for(const char *suffix : {"_NonStarFormingParticles", "_StarFormingParticles"})
    for(double v : ds[std::string("MassDistribution") + suffix])
      sum += v;
  EXPECT_NEAR(sum, gas / baryons, 1e-14);
  EXPECT_LT(sum, 1.0);
}

TEST(Grid, ScheduleOfTheGridTimes)
{
  All.ComovingIntegrationOn = 1;
  All.TimeOfFirstGridOutput = 0.1;
  All.TimeBetGridOutput = 2.0;
  All.TimeMax = 1.0;
  EXPECT_EQ(find_next_gridoutputtime(0.05), 0.1);
  EXPECT_EQ(find_next_gridoutputtime(0.1), 0.1) << "a time equal to the current one is returned again";
  EXPECT_EQ(find_next_gridoutputtime(nextafter(0.1, 1.0)), 0.2);
  EXPECT_EQ(find_next_gridoutputtime(0.75), 0.8);
  EXPECT_EQ(find_next_gridoutputtime(0.81), TIME_NEVER);

  All.TimeOfFirstGridOutput = 1.5;
  EXPECT_EQ(find_next_gridoutputtime(0.01), TIME_NEVER) << "a first time after TimeMax gives no grid at all";

  All.ComovingIntegrationOn = 0;
  All.TimeOfFirstGridOutput = 0.25;
  All.TimeBetGridOutput = 0.25;
  All.TimeMax = 2.0;
  EXPECT_EQ(find_next_gridoutputtime(0.3), 0.5);
  EXPECT_EQ(find_next_gridoutputtime(2.0), 2.0);
  All.ComovingIntegrationOn = 1;
}

}  // namespace
