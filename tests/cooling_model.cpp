/* Radiative cooling on 1 and 3 tasks: the tables as read from the files of
 * tools/make_cooling_tables (checked against the files read here with HDF5),
 * the redshift bracket, the entropy floor against the polytropic pressure,
 * temperatures against analytic T(u) tables, and the cooling solve against
 * analytic rates written into the tables: a constant rate (linear u(t)), a
 * power law (the implicit step against an independent root and many steps
 * against the exact solution), a heating/cooling balance (its equilibrium),
 * Compton cooling, metal lines scaled by abundance, helium reionisation heat
 * and the entropy rates of the cooling step.
 *
 * The bracket search keeps state and only walks down in redshift, so the
 * bracket test runs first and every later test stays at redshift 0 or uses
 * the special indices. */
#include <gtest/gtest.h>
#include <hdf5.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

constexpr double m_p = 1.6726e-24, k_B = 1.38066e-16;

std::string TablePath;
global_data_all_processes Fixture;

void expect_rel(double value, double expected, double tol, const std::string &what = "")
{
  EXPECT_NEAR(value, expected, tol * fabs(expected)) << what << " (relative tolerance " << tol << ")";
}

/* A whole dataset of a table file, read here independently of the run's reader. */
std::vector<float> read_dataset(const std::string &fname, const std::string &name)
{
  hid_t file = H5Fopen(fname.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(file, 0) << fname;
  hid_t dset = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
  EXPECT_GE(dset, 0) << name;
  hid_t space = H5Dget_space(dset);
  std::vector<float> v(H5Sget_simple_extent_npoints(space));
  H5Dread(dset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Sclose(space);
  H5Dclose(dset);
  H5Fclose(file);
  return v;
}

/* Slot s of the five rate tables must hold file fname: transposed, the
 * rates negated, the temperatures as log10. */
void expect_slot_holds_file(int s, const std::string &fname)
{
  SCOPED_TRACE("slot " + std::to_string(s) + " <- " + fname);
  const int nT = cooling_N_Temp, nD = cooling_N_nH, nHe = cooling_N_He;
  int bad = 0;
  for(int e = 0; e < cooling_N_Elements; e++)
    {
      std::vector<float> v = read_dataset(fname, std::string("/") + cooling_ElementNames[e] + "/Net_Cooling");
      for(int t = 0; t < nT; t++)
        for(int n = 0; n < nD; n++)
          bad += cooling_MetalsNetHeating[s][e][n][t] != -v[t * nD + n];
    }
  std::vector<float> net = read_dataset(fname, "/Metal_free/Net_Cooling");
  std::vector<float> temp = read_dataset(fname, "/Metal_free/Temperature/Temperature");
  std::vector<float> ne = read_dataset(fname, "/Metal_free/Electron_density_over_n_h");
  for(int h = 0; h < nHe; h++)
    for(int t = 0; t < nT; t++)
      for(int n = 0; n < nD; n++)
        {
          int k = (h * nT + t) * nD + n;
          bad += cooling_HplusHeNetHeating[s][h][n][t] != -net[k];
          bad += cooling_HplusHeElectronAbundance[s][h][n][t] != ne[k];
          bad += cooling_ThermalToTemp[s][h][n][t] != (float) log10((double) temp[k]);
        }
  std::vector<float> solar = read_dataset(fname, "/Solar/Electron_density_over_n_h");
  for(int t = 0; t < nT; t++)
    for(int n = 0; n < nD; n++)
      bad += cooling_SolarElectronAbundance[s][n][t] != solar[t * nD + n];
  EXPECT_EQ(bad, 0);
}

/* Every task holds the same bytes as task 0. */
template <class T>
bool same_on_all_tasks(const T *p, size_t n)
{
  std::vector<T> copy(p, p + n);
  MPI_Bcast(copy.data(), (int) (n * sizeof(T)), MPI_BYTE, 0, MPI_COMM_WORLD);
  int same = memcmp(copy.data(), p, n * sizeof(T)) == 0, all;
  MPI_Allreduce(&same, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return all;
}

/* Fills every node of a [2][a][nH][T] table from f(slot, a, n, t). */
void fill_4d(float ****table, int na, const std::function<double(int, int, int, int)> &f)
{
  for(int s = 0; s < 2; s++)
    for(int a = 0; a < na; a++)
      for(int n = 0; n < cooling_N_nH; n++)
        for(int t = 0; t < cooling_N_Temp; t++)
          table[s][a][n][t] = (float) f(s, a, n, t);
}

class Cooling : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    std::string dir = "cooling_model_np" + std::to_string(NTask);
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        Lines lines = fixture_parameters(dir + "/out");
        /* the two branches of the floor with different normalisations */
        set_parameter(lines, "EOS_Cool_TempNorm_K", "4000");
        write_parameter_file(dir + "/param.txt", lines);
      }
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());
    mymalloc_init();
    set_units();
    set_velta_units();
    velta_init_chemistry();
    All.Time = All.TimeBegin;
    set_cosmo_factors_for_current_time();
    velta_init_cool();
    TablePath = All.CoolTablePath;
    Fixture = All;
  }

  void TearDown() override { All = Fixture; }

  static void set_time(double a, int comoving)
  {
    All.ComovingIntegrationOn = comoving;
    All.Time = a;
    set_cosmo_factors_for_current_time();
  }
};

/* ---- tables and bracket ---- */

TEST_F(Cooling, BracketCasesLoadTheirFilesInBothSlots)
{
  const int N = cooling_N_Redshifts;
  ASSERT_EQ(N, 8);
  All.REION_H_ZCenter = 15;

  struct Case {
    float z;
    int index;
    float dz;
    const char *slot0, *slot1;
  } cases[] = {
      {20, N, 0, "z_photodis.hdf5", nullptr},
      {10, N + 1, 0, "z_8.989nocompton.hdf5", nullptr},
      {8.989f, N - 2, 1, "z_6.000.hdf5", "z_8.989.hdf5"},
      {5, 5, 0.5, "z_4.000.hdf5", "z_6.000.hdf5"},
      {4, 4, 1, "z_3.000.hdf5", "z_4.000.hdf5"}, /* an interior node closes the bracket below it */
      {3.5, 4, 0.5, "z_3.000.hdf5", "z_4.000.hdf5"},
      {0.75, 1, 0.5, "z_0.500.hdf5", "z_1.000.hdf5"}, /* a jump: both files */
      {0.25, 0, 0.5, "z_0.000.hdf5", "z_0.500.hdf5"},
      {0, 0, 0, "z_0.000.hdf5", "z_0.500.hdf5"},
      {-0.5, 0, 0, "z_0.000.hdf5", "z_0.500.hdf5"},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE("z = " + std::to_string(c.z));
      int index;
      float dz;
      get_redshift_index(c.z, &index, &dz);
      EXPECT_EQ(index, c.index);
      EXPECT_NEAR(dz, c.dz, 1e-6);
      LoadCoolingTables(index);
      expect_slot_holds_file(0, TablePath + c.slot0);
      if(c.slot1)
        expect_slot_holds_file(1, TablePath + c.slot1);
    }
  EXPECT_TRUE(same_on_all_tasks(cooling_ThermalToTemp[0][0][0], cooling_N_Temp));
}

TEST_F(Cooling, HeaderAxesNamesAndMapsAsInTheFile)
{
  std::string header = TablePath + "z_0.000.hdf5";
  std::vector<float> temp = read_dataset(header, "/Solar/Temperature_bins");
  std::vector<float> nh = read_dataset(header, "/Solar/Hydrogen_density_bins");
  std::vector<float> therm = read_dataset(header, "/Metal_free/Temperature/Energy_density_bins");
  std::vector<float> he = read_dataset(header, "/Metal_free/Helium_mass_fraction_bins");
  ASSERT_EQ((int) temp.size(), cooling_N_Temp);
  ASSERT_EQ((int) nh.size(), cooling_N_nH);
  ASSERT_EQ((int) he.size(), cooling_N_He);
  for(int t = 0; t < cooling_N_Temp; t++)
    {
      EXPECT_EQ(cooling_Temp[t], (float) log10((double) temp[t]));
      EXPECT_EQ(cooling_Therm[t], (float) log10((double) therm[t]));
    }
  for(int n = 0; n < cooling_N_nH; n++)
    EXPECT_EQ(cooling_nH[n], (float) log10((double) nh[n]));
  for(int h = 0; h < cooling_N_He; h++)
    EXPECT_EQ(cooling_HeFrac[h], he[h]);
  EXPECT_TRUE(same_on_all_tasks(cooling_Temp, cooling_N_Temp));
  EXPECT_TRUE(same_on_all_tasks(cooling_Therm, cooling_N_Temp));
  EXPECT_TRUE(same_on_all_tasks(cooling_nH, cooling_N_nH));
  EXPECT_TRUE(same_on_all_tasks(cooling_Redshifts, cooling_N_Redshifts));

  /* the element maps: tracked elements by slot, calcium and sulphur minus silicon's */
  ASSERT_EQ(cooling_N_Elements, 9);
  for(int e = 0; e < cooling_N_Elements; e++)
    {
      std::string name = cooling_ElementNames[e];
      SCOPED_TRACE(name);
      int want = (name == "Calcium" || name == "Sulphur") ? -element_index("Silicon") : element_index(name.c_str());
      EXPECT_EQ(ElementNamePointers[e], want);
      EXPECT_STREQ(cooling_SolarAbundanceNames[SolarAbundanceNamePointers[e]], name.c_str());
    }
  EXPECT_TRUE(same_on_all_tasks(ElementNamePointers, cooling_N_Elements));

  std::vector<float> solar = read_dataset(header, "/Header/Abundances/Solar_mass_fractions");
  double metallicity = 1;
  for(int k = 0; k < cooling_N_SolarAbundances; k++)
    {
      EXPECT_EQ(cooling_SolarAbundances[k], solar[k]);
      if(!strcmp(cooling_SolarAbundanceNames[k], "Hydrogen") || !strcmp(cooling_SolarAbundanceNames[k], "Helium"))
        metallicity -= solar[k];
    }
  EXPECT_DOUBLE_EQ(SolarMetallicity, metallicity);
  EXPECT_NEAR(SolarMetallicity, 1 - 0.7065 - 0.2806, 1e-7);

  /* electron volts per proton mass */
  expect_rel(All.REION_H_Heating_ERGpG, All.REION_H_Heating_EVpH * 1.60217646e-12 / m_p, 1e-14);
  expect_rel(All.REION_He_Heating_ERGpG, All.REION_He_Heating_EVpH * 1.60217646e-12 / m_p, 1e-14);
}

/* ---- floor ---- */

TEST_F(Cooling, FloorIsThePolytropeOfTheBranchesThatApply)
{
  const double X = All.InitAbundance_Hydrogen;
  const double rho_jeans = m_p * All.EOS_Jeans_MinPhysDens_HpCM3 / X;
  const double rho_cool = m_p * All.EOS_Cool_MinPhysDens_HpCM3 / X;
  /* (2/3) rho u, u = k T per 1.3698607698607697e-24 g */
  const double p_jeans = 2.0 / 3 * rho_jeans * k_B * All.EOS_Jeans_TempNorm_K / 1.3698607698607697e-24;
  const double p_cool = 2.0 / 3 * rho_cool * k_B * All.EOS_Cool_TempNorm_K / 1.3698607698607697e-24;
  auto expected_pressure = [&](double rho_cgs, bool jeans, bool cool) {
    double p = 0;
    if(jeans)
      p = std::max(p, p_jeans * pow(rho_cgs / rho_jeans, All.EOS_Jeans_GammaEffective));
    if(cool)
      p = std::max(p, p_cool * pow(rho_cgs / rho_cool, All.EOS_Cool_GammaEffective));
    return p;
  };

  std::vector<sph_particle_data> gas(1);
  SphP = gas.data();
  auto floor_pressure_cgs = [&](double rho_code) {
    gas[0].Density = rho_code;
    double entropy = velta_get_eos_entropy_floor(0);
    return entropy * pow(rho_code, 5.0 / 3) * All.cf_Pressure_to_cgs;
  };
  /* the smallest code density whose physical density reaches rho_cgs */
  auto code_density = [&](double rho_cgs) {
    double rho = rho_cgs / All.cf_Density_to_cgs;
    while(rho * All.cf_Density_to_cgs < rho_cgs)
      rho = nextafter(rho, 2 * rho);
    return rho;
  };

  /* today every physical threshold is far above the overdensity thresholds */
  set_time(1, 1);
  struct Case {
    double rho_cgs;
    bool jeans, cool;
  } cases[] = {
      {0.5 * rho_cool, false, false},  {rho_cool, false, true},         {30 * rho_cool, false, true},
      {0.999 * rho_jeans, false, true}, {rho_jeans, true, true},         {1e3 * rho_jeans, true, true},
  };
  for(const Case &c : cases)
    {
      SCOPED_TRACE("rho_cgs = " + std::to_string(c.rho_cgs));
      double rho = code_density(c.rho_cgs);
      double p = floor_pressure_cgs(rho);
      double want = expected_pressure(rho * All.cf_Density_to_cgs, c.jeans, c.cool);
      if(want == 0)
        EXPECT_EQ(p, 0);
      else
        expect_rel(p, want, 1e-12);
    }
  /* at the thresholds the pressure is the normalisation itself */
  expect_rel(floor_pressure_cgs(code_density(rho_cool)), p_cool, 1e-12);
  expect_rel(floor_pressure_cgs(code_density(rho_jeans)), std::max(p_jeans, p_cool * rho_jeans / rho_cool), 1e-12);

  /* no density, no floor (and no NaN) */
  gas[0].Density = 0;
  EXPECT_EQ(velta_get_eos_entropy_floor(0), 0);
  gas[0].Density = -1;
  EXPECT_EQ(velta_get_eos_entropy_floor(0), 0);

  /* at a = 0.1 ten times the mean baryon density lies between the two
   * physical thresholds: the overdensity threshold decides, strictly */
  set_time(0.1, 1);
  const double over_cool = All.EOS_Cool_MinOverDens * All.OmegaBaryon * 3 * All.Hubble * All.Hubble /
                           (25.132741228718345 * All.G);
  ASSERT_GT(over_cool * All.cf_Density_to_cgs, rho_cool);
  EXPECT_EQ(floor_pressure_cgs(over_cool), 0);
  double above = over_cool * (1 + 1e-9);
  expect_rel(floor_pressure_cgs(above), expected_pressure(above * All.cf_Density_to_cgs, false, true), 1e-12);

  /* without comoving integration only the physical thresholds count */
  set_time(1, 0);
  double low = code_density(2 * rho_cool);
  expect_rel(floor_pressure_cgs(low), expected_pressure(low * All.cf_Density_to_cgs, false, true), 1e-12);
  EXPECT_EQ(floor_pressure_cgs(0.5 * rho_cool / All.cf_Density_to_cgs), 0);
}

/* ---- hydrogen reionisation ---- */

TEST_F(Cooling, HydrogenReionisationHeatsAllGasOnceInTheStepThatCrossesIt)
{
  const int ngas = 5;
  std::vector<particle_data> part(ngas);
  std::vector<sph_particle_data> gas(ngas);
  P = part.data();
  SphP = gas.data();
  N_gas = ngas;
  for(int i = 0; i < ngas; i++)
    {
      part[i].Type = PARTTYPE_GAS;
      part[i].Mass = 1e-3;
      gas[i].Entropy = gas[i].EntropyPred = 0.01 * (i + 1);
      gas[i].EntropyVarPred = pow(gas[i].EntropyPred, 0.6);
      /* weighted densities of the self term alone, which a change of the
       * particle's own entropy leaves as they are: every injection
       * converges and adds exactly its energy */
      part[i].Hsml = 0.1 * (i + 1);
      gas[i].WeightedDensity = gas[i].Density = part[i].Mass * 3.342253804929802 / pow(part[i].Hsml, 3);
    }
  auto total_energy = [&]() {
    double sum = 0;
    for(int i = 0; i < ngas; i++)
      sum += gas[i].EntropyPred * 1.5 * pow(gas[i].WeightedDensity * All.cf_a3inv, 2.0 / 3);
    return sum;
  };
  const double e = All.REION_H_Heating_ERGpG / (All.UnitEnergy_in_cgs / All.UnitMass_in_g);
  const double zc = All.REION_H_ZCenter;

  All.Timebase_interval = log(All.TimeMax / All.TimeBegin) / TIMELINE_TICKS;
  All.LowestOccupiedTimeBin = 20;
  const double step_lna = (1 << 20) * All.Timebase_interval;

  /* steps from z_start on; returns the redshifts of the steps that heated */
  auto run_steps = [&](double z_start, int nsteps, int comoving) {
    std::vector<double> heated;
    for(int k = 1; k <= nsteps; k++)
      {
        set_time(exp(log(1 / (1 + z_start)) + k * step_lna), comoving);
        double before = total_energy();
        velta_hydrogen_reionization_extraheat();
        double gained = total_energy() - before;
        if(gained != 0)
          {
            expect_rel(gained, ngas * e, 1e-5, "energy of one injection");
            heated.push_back(1 / All.Time - 1);
          }
      }
    return heated;
  };

  /* a run that starts below the redshift, or one without comoving
   * integration, never heats */
  EXPECT_TRUE(run_steps(zc - 0.3, 40, 1).empty());
  EXPECT_TRUE(run_steps(zc + 2, 60, 0).empty());

  /* across it: exactly one step, the one that ends at or below it and
   * starts above it */
  std::vector<double> heated = run_steps(zc + 2, 60, 1);
  ASSERT_EQ(heated.size(), 1u);
  double z = heated[0], z_start = (1 + z) * exp(step_lna) - 1;
  EXPECT_LE(z, zc);
  EXPECT_GT(z_start, zc);

  /* and never again */
  EXPECT_TRUE(run_steps(zc + 2, 60, 1).empty());
}

/* ---- temperatures ---- */

/* log10 T = 0.8 log10 u + 0.5 Y - 0.03 log10 n_H - 5.9 (+0.05 in slot 1):
 * linear in every table coordinate, so the interpolation reproduces it. */
double analytic_log_temperature(int slot, double log_u, double y, double log_nh)
{
  return 0.8 * log_u + 0.5 * y - 0.03 * log_nh - 5.9 + 0.05 * slot;
}

void fill_analytic_temperatures(void)
{
  fill_4d(cooling_ThermalToTemp, cooling_N_He, [](int s, int h, int n, int e) {
    return analytic_log_temperature(s, cooling_Therm[e], cooling_HeFrac[h], cooling_nH[n]);
  });
}

TEST_F(Cooling, TemperaturesReproduceAnAnalyticTable)
{
  fill_analytic_temperatures();
  const double log_u0 = cooling_Therm[0], log_u1 = cooling_Therm[cooling_N_Temp - 1];
  const double y = 0.27, n_h = 0.03;

  for(float dz : {0.0f, 0.3f, 1.0f})
    for(double log_u : {log_u0 + 0.01, 0.5 * (log_u0 + log_u1), log_u1 - 0.37})
      {
        double want = (1 - dz) * analytic_log_temperature(0, log_u, y, log10(n_h)) +
                      dz * analytic_log_temperature(1, log_u, y, log10(n_h));
        expect_rel(velta_convert_u_to_temp(dz, pow(10, log_u), n_h, y), pow(10, want), 3e-5,
                   "dz " + std::to_string(dz) + " log u " + std::to_string(log_u));
      }

  /* below the first node T is proportional to u, above the last it stays */
  double t_first = pow(10, analytic_log_temperature(0, log_u0, y, log10(n_h)));
  for(double factor : {0.5, 1e-3})
    expect_rel(velta_convert_u_to_temp(0, factor * pow(10, log_u0), n_h, y), factor * t_first, 3e-5);
  double t_last = pow(10, analytic_log_temperature(0, log_u1, y, log10(n_h)));
  expect_rel(velta_convert_u_to_temp(0, 100 * pow(10, log_u1), n_h, y), t_last, 3e-5);

  /* a particle: its specific energy from the entropy and weighted density,
   * n_H from its density and hydrogen, Y from its own helium (at z = 0) */
  set_time(1, 1);
  std::vector<particle_data> part(1);
  std::vector<sph_particle_data> gas(1);
  P = part.data();
  SphP = gas.data();
  part[0].Type = PARTTYPE_GAS;
  part[0].Mass = 2e-3;
  gas[0].Metals[element_index("Hydrogen")] = 0.74 * part[0].Mass;
  gas[0].Metals[element_index("Helium")] = 0.25 * part[0].Mass;
  const double a = 1, h = All.HubbleParam;
  const double rho_phys_cgs = 1e-26; /* n_H about 4e-3 */
  gas[0].Density = rho_phys_cgs / (h * h * All.UnitDensity_in_cgs) * a * a * a;
  gas[0].WeightedDensity = 1.3 * gas[0].Density;
  const double u_want = 3e12; /* erg/g */
  /* u = A rho_w,phys^(2/3) / (2/3), in code units */
  double rho_w_phys_code = gas[0].WeightedDensity / (a * a * a);
  double u_code = u_want / (All.UnitEnergy_in_cgs / All.UnitMass_in_g);
  gas[0].Entropy = u_code * (2.0 / 3) / pow(rho_w_phys_code, 2.0 / 3);
  double n_h_want = rho_phys_cgs * 0.74 / m_p;
  double want = analytic_log_temperature(0, log10(u_want), 0.25, log10(n_h_want));
  expect_rel(velta_get_temperature(0), pow(10, want), 3e-5);
  expect_rel(velta_get_temperature_lumtrak_so(0, 0), pow(10, want), 3e-5);
}

/* ---- rates and the implicit solve ---- */

/* Gas at n_H = 1 cm^-3, X = 0.75, Y = 0.25, no metals; T = u / U_PER_K in
 * every table cell; redshift 0 of a run without comoving integration (no
 * Compton term, no helium reionisation). */
constexpr double U_PER_K = 1.5 * k_B / (0.6 * m_p);
constexpr double X_H = 0.75;

struct Gas {
  double Z[BG_NELEMENTS] = {};
  double rho;
  double ratefact;
  explicit Gas(double n_h_cgs = 1)
  {
    Z[element_index("Hydrogen")] = X_H;
    Z[element_index("Helium")] = 1 - X_H;
    rho = n_h_cgs * m_p / X_H;
    float n_h = (float) (X_H * rho / m_p);
    ratefact = n_h * X_H / m_p;
  }
};

class CoolingSolve : public Cooling {
 protected:
  void SetUp() override
  {
    set_time(1, 0);
    All.MetDepCoolingOn = 0;
    fill_4d(cooling_ThermalToTemp, cooling_N_He,
            [](int, int, int, int e) { return cooling_Therm[e] - log10(U_PER_K); });
    fill_4d(cooling_HplusHeElectronAbundance, cooling_N_He, [](int, int, int, int) { return 1.2; });
  }

  /* net cooling Lambda(T) at the table's temperature nodes */
  static void set_net_cooling(const std::function<double(double)> &lambda)
  {
    fill_4d(cooling_HplusHeNetHeating, cooling_N_He,
            [&](int, int, int, int t) { return -lambda(pow(10, (double) cooling_Temp[t])); });
  }

  /* the same cooling rate interpolated here, linear in log T between nodes */
  static double lambda_between_nodes(const std::function<double(double)> &lambda, double temp)
  {
    double x = (log10(temp) - cooling_Temp[0]) / (cooling_Temp[1] - cooling_Temp[0]);
    int i = std::min(std::max((int) floor(x), 0), cooling_N_Temp - 2);
    double f = x - i;
    return (1 - f) * lambda(pow(10, (double) cooling_Temp[i])) + f * lambda(pow(10, (double) cooling_Temp[i + 1]));
  }

  static double cool(const Gas &g, double u, double dt) { return VeltaDoCooling(u, g.rho, dt, 0, 0, 0, g.Z); }
};

TEST_F(CoolingSolve, ConstantRateGivesLinearEnergyLoss)
{
  const double lambda = 1e-23;
  set_net_cooling([&](double) { return lambda; });
  Gas g;
  const double u0 = 1e6 * U_PER_K;
  const double loss_rate = lambda * g.ratefact; /* erg/g/s */

  /* small steps take the explicit branch, large ones the implicit solve */
  for(double fraction : {0.001, 0.02, 0.049, 0.2, 0.5, 0.9})
    {
      double dt = fraction * u0 / loss_rate;
      double u = cool(g, u0, dt);
      expect_rel(u0 - u, loss_rate * dt, 1e-7 + (fraction < 0.05 ? 0 : 2e-6 / fraction),
                 "fraction " + std::to_string(fraction));
    }
  /* heating at the same constant rate */
  set_net_cooling([&](double) { return -lambda; });
  for(double fraction : {0.01, 0.3, 3.0})
    {
      double dt = fraction * u0 / loss_rate;
      expect_rel(cool(g, u0, dt) - u0, loss_rate * dt, 1e-7 + 2e-6 * (1 + fraction) / fraction);
    }
}

TEST_F(CoolingSolve, PowerLawRateSolvesTheImplicitStepAndFollowsTheExactSolution)
{
  const double lambda0 = 2e-23, t0 = 1e6, alpha = 0.5;
  auto lambda = [&](double temp) { return lambda0 * pow(temp / t0, alpha); };
  set_net_cooling(lambda);
  Gas g;
  const double u0 = 1e7 * U_PER_K;

  /* one implicit step: the root of u - u0 + Lambda(u) ratefact dt, found
   * here by bisection to machine precision */
  for(double dt : {1e13, 1e14, 1e15})
    {
      auto f = [&](double u) { return u - u0 + lambda_between_nodes(lambda, u / U_PER_K) * g.ratefact * dt; };
      double lo = u0 * 1e-4, hi = u0;
      ASSERT_LT(f(lo), 0);
      for(int it = 0; it < 200; it++)
        (f(0.5 * (lo + hi)) > 0 ? hi : lo) = 0.5 * (lo + hi);
      expect_rel(cool(g, u0, dt), 0.5 * (lo + hi), 2e-6, "dt " + std::to_string(dt));
    }

  /* many short steps follow du/dt = -k u^alpha, whose solution is
   * u^(1-alpha) = u0^(1-alpha) - (1-alpha) k t */
  const double k = g.ratefact * lambda0 * pow(U_PER_K * t0, -alpha);
  const double t_end = 0.5 * pow(u0, 1 - alpha) / ((1 - alpha) * k);
  const int nsteps = 400;
  double u = u0;
  for(int s = 0; s < nsteps; s++)
    u = cool(g, u, t_end / nsteps);
  double exact = pow(pow(u0, 1 - alpha) - (1 - alpha) * k * t_end, 1 / (1 - alpha));
  /* the tables sample the power law every 0.2 dex */
  expect_rel(u, exact, 0.02);
}

TEST_F(CoolingSolve, HeatingAndCoolingBalanceAtTheirEquilibrium)
{
  const double log_t_eq = 4.13;
  /* net cooling linear in log T: the tables hold it exactly, zero at T_eq */
  set_net_cooling([&](double temp) { return 3e-23 * (log10(temp) - log_t_eq); });
  Gas g;
  /* one long step, far into the implicit regime, stops just short of it,
   * where the rate times the step still accounts for the change */
  auto lambda = [&](double temp) { return 3e-23 * (log10(temp) - log_t_eq); };
  const double dt = 1e16;
  for(double t_start : {3e2, 1e4, 1e7})
    {
      const double u0 = t_start * U_PER_K;
      auto f = [&](double u) { return u - u0 + lambda(u / U_PER_K) * g.ratefact * dt; };
      double lo = 1e3 * U_PER_K, hi = 1e5 * U_PER_K;
      for(int it = 0; it < 200; it++)
        (f(0.5 * (lo + hi)) > 0 ? hi : lo) = 0.5 * (lo + hi);
      double u = cool(g, u0, dt);
      expect_rel(u, 0.5 * (lo + hi), 3e-6, "from T = " + std::to_string(t_start));
      EXPECT_LT(fabs(log10(u / U_PER_K) - log_t_eq), 0.02);
    }

  /* so do many steps shorter than the relaxation time near it, explicit
   * once the change per step falls below 5 % */
  for(double t_start : {3e2, 1e7})
    {
      double u = t_start * U_PER_K;
      for(int step = 0; step < 1000; step++)
        u = cool(g, u, 3e11);
      expect_rel(u / U_PER_K, pow(10, log_t_eq), 1e-4, "steps from T = " + std::to_string(t_start));
    }
}

TEST_F(CoolingSolve, ComptonCoolingAboveTheLastTableRedshiftAndBeforeReionisation)
{
  set_net_cooling([](double) { return 1e-23; });
  const double u = 2e5 * U_PER_K, temp = 2e5;
  const float n_h = 1e-3f;
  Hefrac = 0.25f;
  double Z[BG_NELEMENTS] = {};
  ASSERT_GT(All.REION_H_ZCenter, 10);
  double base = VeltaCoolingRate(u, n_h, 8.0, 0, Z);
  for(double z : {10.0, 12.0})
    {
      double zp1 = 1 + z;
      double compton = 5.6369193466775724e-36 * pow(zp1, 4) * (temp - 2.728 * zp1) * 1.2 / n_h;
      expect_rel(VeltaCoolingRate(u, n_h, z, 0, Z) - base, -compton, 1e-5, "z " + std::to_string(z));
    }
  expect_rel(base, -1e-23, 1e-6);
}

TEST_F(CoolingSolve, MetalLinesScaleWithAbundanceAndElectrons)
{
  All.MetDepCoolingOn = 1;
  set_net_cooling([](double) { return 0; });
  fill_4d(cooling_HplusHeElectronAbundance, cooling_N_He, [](int, int, int, int) { return 1.1; });
  for(int s = 0; s < 2; s++)
    for(int n = 0; n < cooling_N_nH; n++)
      for(int t = 0; t < cooling_N_Temp; t++)
        cooling_SolarElectronAbundance[s][n][t] = 1.2f;
  auto element_rate = [](int e) { return -(e + 1) * 1e-24; };
  fill_4d(cooling_MetalsNetHeating, cooling_N_Elements, [&](int, int e, int, int) { return element_rate(e); });

  double Z[BG_NELEMENTS] = {};
  const char *names[BG_NELEMENTS] = {"Hydrogen", "Helium", "Carbon", "Nitrogen", "Oxygen",
                                     "Neon", "Magnesium", "Silicon", "Iron"};
  const double fractions[BG_NELEMENTS] = {0.7, 0.28, 0.002, 0, 0.005, 0.0008, 0.0007, 0.001, 0.0013};
  for(int k = 0; k < BG_NELEMENTS; k++)
    Z[element_index(names[k])] = fractions[k];
  Hefrac = 0.28f / 0.98f;

  /* each table element by its name: calcium and sulphur at silicon's ratio */
  auto expected = [&](const std::string &skip) {
    double sum = 0;
    for(int e = 0; e < cooling_N_Elements; e++)
      {
        std::string name = cooling_ElementNames[e];
        if(name == skip)
          continue;
        std::string model = (name == "Calcium" || name == "Sulphur") ? "Silicon" : name;
        int solar_model = get_element_index(cooling_SolarAbundanceNames, cooling_N_SolarAbundances, model.c_str());
        double ratio = Z[element_index(model.c_str())] / cooling_SolarAbundances[solar_model];
        sum += element_rate(e) * 1.1 / 1.2 * ratio;
      }
    return sum;
  };
  const double u = 3e5 * U_PER_K;
  expect_rel(VeltaCoolingRate(u, 1e-2f, 0, 0, Z), expected(""), 1e-6);

  /* an element that the model does not follow adds nothing and is never an index */
  int neon = get_element_index(cooling_ElementNames, cooling_N_Elements, "Neon");
  ASSERT_GE(neon, 0);
  int saved = ElementNamePointers[neon];
  ElementNamePointers[neon] = COOLING_ELEMENT_UNTRACKED;
  expect_rel(VeltaCoolingRate(u, 1e-2f, 0, 0, Z), expected("Neon"), 1e-6);
  ElementNamePointers[neon] = saved;

  /* without hydrogen and helium lines and without metals there is nothing */
  double none[BG_NELEMENTS] = {};
  EXPECT_EQ(VeltaCoolingRate(u, 1e-2f, 0, 0, none), 0);
}

TEST_F(CoolingSolve, HeliumHeatOverARedshiftSweepIsItsTotal)
{
  set_time(1, 1);
  double total = 0, z_prev = 20;
  for(int k = 1; k <= 4000; k++)
    {
      double z = 20 - 20.0 * k / 4000;
      double heat = velta_helium_reionization_extraheat(z, z - z_prev);
      EXPECT_GE(heat, 0);
      total += heat;
      z_prev = z;
    }
  double s = sqrt(2.0) * All.REION_He_ZSigma;
  double covered = 0.5 * (erf((20 - All.REION_He_ZCenter) / s) - erf((0 - All.REION_He_ZCenter) / s));
  expect_rel(total, All.REION_He_Heating_ERGpG * covered, 1e-10);
  expect_rel(total, All.REION_He_Heating_ERGpG, 1e-9);

  set_time(1, 0);
  EXPECT_EQ(velta_helium_reionization_extraheat(3.5, -0.1), 0);
}

/* ---- the cooling step ---- */

TEST_F(CoolingSolve, CoolingStepStoresTheFlooredEntropyRate)
{
  const double lambda = 1e-23;
  set_net_cooling([&](double) { return lambda; });
  All.CoolingOn = 1;

  /* thin gas, below both floors, loses 30 % of its energy over the step;
   * dense gas lies above the Jeans threshold */
  const double n_h_thin = 1e-6;
  Gas g(n_h_thin);
  const double u_start = 1e6 * U_PER_K;
  const double dt_cgs = 0.3 * u_start / (lambda * g.ratefact);
  const double dt = dt_cgs / All.cf_Time_to_cgs;
  All.Ti_Current = 1 << 20;
  All.Timebase_interval = dt / (1 << 10);

  enum { QUIET, BIN0, BOTH_BELOW_FLOOR, NEW_BELOW_FLOOR, TO_MIN_TEMP, NPART };
  std::vector<particle_data> part(NPART);
  std::vector<sph_particle_data> gas(NPART);
  std::vector<int> next(NPART);
  P = part.data();
  SphP = gas.data();
  NextActiveParticle = next.data();
  FirstActiveParticle = 0;
  for(int i = 0; i < NPART; i++)
    next[i] = i + 1 < NPART ? i + 1 : -1;

  const double rho_floor_cgs = 100 * m_p * All.EOS_Jeans_MinPhysDens_HpCM3 / All.InitAbundance_Hydrogen;
  const double u_unit = All.UnitEnergy_in_cgs / All.UnitMass_in_g;
  auto entropy_of = [&](double u_cgs, double rho_code) { return u_cgs / u_unit * (2.0 / 3) / pow(rho_code, 2.0 / 3); };
  for(int i = 0; i < NPART; i++)
    {
      part[i].Type = PARTTYPE_GAS;
      part[i].Mass = 1e-3;
      part[i].TimeBin = 10;
      gas[i].MetalsSmoothed[element_index("Hydrogen")] = X_H * part[i].Mass;
      gas[i].MetalsSmoothed[element_index("Helium")] = (1 - X_H) * part[i].Mass;
      double rho_cgs = (i == BOTH_BELOW_FLOOR || i == NEW_BELOW_FLOOR) ? rho_floor_cgs : g.rho;
      gas[i].Density = gas[i].WeightedDensity = rho_cgs / All.cf_Density_to_cgs;
      gas[i].Entropy = entropy_of(u_start, gas[i].Density);
      gas[i].DtEntropy = 0;
    }
  part[BIN0].TimeBin = 0;
  gas[BIN0].DtEntropy = 123;
  /* the hydrodynamic rate: 10 % more entropy over the step, before cooling */
  gas[QUIET].DtEntropy = 0.1 * gas[QUIET].Entropy / dt;

  EXPECT_EQ(velta_get_eos_entropy_floor(QUIET), 0);
  double floor_dense = velta_get_eos_entropy_floor(BOTH_BELOW_FLOOR);
  ASSERT_GT(floor_dense, 0);
  gas[BOTH_BELOW_FLOOR].Entropy = 0.5 * floor_dense;
  gas[NEW_BELOW_FLOOR].Entropy = 1.0001 * floor_dense;
  gas[TO_MIN_TEMP].Entropy = entropy_of(2 * All.MinGasTemp * 101531256.72605525, gas[TO_MIN_TEMP].Density);

  std::vector<sph_particle_data> before = gas;
  velta_cooling();

  /* a step with the hydrodynamic rate, then the constant cooling over dt */
  double u_hydro = (before[QUIET].Entropy + dt * before[QUIET].DtEntropy) * u_unit / (2.0 / 3) *
                   pow(before[QUIET].WeightedDensity, 2.0 / 3);
  double u_new = u_hydro - lambda * g.ratefact * dt_cgs;
  ASSERT_GT(u_new, 0.5 * u_hydro);
  ASSERT_LT(u_new, 0.95 * u_hydro);
  expect_rel(gas[QUIET].DtEntropy, (entropy_of(u_new, gas[QUIET].Density) - before[QUIET].Entropy) / dt, 1e-5);

  EXPECT_EQ(gas[BIN0].DtEntropy, 123);
  EXPECT_EQ(gas[BOTH_BELOW_FLOOR].DtEntropy, 0);
  expect_rel(gas[NEW_BELOW_FLOOR].DtEntropy, (floor_dense - before[NEW_BELOW_FLOOR].Entropy) / dt, 1e-12);
  /* strong cooling stops at the minimum temperature */
  double u_min = All.MinGasTemp * 1.5 * k_B / (4 / (1 + 3 * 0.76) * m_p);
  expect_rel(gas[TO_MIN_TEMP].DtEntropy,
             (entropy_of(u_min, gas[TO_MIN_TEMP].Density) - before[TO_MIN_TEMP].Entropy) / dt, 1e-6);

  /* without radiative cooling only the hydrodynamic change and the floors
   * remain */
  All.CoolingOn = 0;
  gas = before;
  const double cold = entropy_of(0.5 * All.MinGasTemp * 101531256.72605525, gas[TO_MIN_TEMP].Density);
  gas[TO_MIN_TEMP].Entropy = cold;
  SphP = gas.data();
  velta_cooling();
  expect_rel(gas[QUIET].DtEntropy, (entropy_of(u_hydro, gas[QUIET].Density) - before[QUIET].Entropy) / dt, 1e-12);
  EXPECT_EQ(gas[BOTH_BELOW_FLOOR].DtEntropy, 0);
  expect_rel(gas[TO_MIN_TEMP].DtEntropy, (entropy_of(u_min, gas[TO_MIN_TEMP].Density) - cold) / dt, 1e-6);
}

/* The helium reionisation heat follows its own key: without radiative
 * cooling the step at the centre of the helium Gaussian still gives the
 * gas the share of the heat between the redshifts at the two ends of its
 * step; with cooling, in thin gas that hardly cools, the same heat, given
 * once. */
TEST_F(CoolingSolve, HeliumHeatReachesTheGasWithAndWithoutRadiativeCooling)
{
  const double a = 1 / (1 + All.REION_He_ZCenter), dlna = 0.01;
  set_time(a, 1);
  All.Ti_Current = 1 << 20;
  All.Timebase_interval = dlna / (1 << 10);

  std::vector<particle_data> part(1);
  std::vector<sph_particle_data> gas(1);
  std::vector<int> next(1, -1);
  P = part.data();
  NextActiveParticle = next.data();
  FirstActiveParticle = 0;
  part[0].Type = PARTTYPE_GAS;
  part[0].Mass = 1e-3;
  part[0].TimeBin = 10;
  const double h = All.HubbleParam, n_h = 1e-8;
  const double rho_phys_cgs = n_h * m_p / X_H;
  gas[0].Density = gas[0].WeightedDensity = rho_phys_cgs / (h * h * All.UnitDensity_in_cgs) * a * a * a;
  gas[0].MetalsSmoothed[element_index("Hydrogen")] = X_H * part[0].Mass;
  gas[0].MetalsSmoothed[element_index("Helium")] = (1 - X_H) * part[0].Mass;
  const double u0 = 1e4 * U_PER_K;
  const double u0_code = u0 / (All.UnitEnergy_in_cgs / All.UnitMass_in_g);
  gas[0].Entropy = u0_code * (2.0 / 3) / pow(gas[0].WeightedDensity / (a * a * a), 2.0 / 3);

  /* the share of the Gaussian in redshift crossed by the step */
  const double z = 1 / a - 1, z_start = z + dlna / a, width = sqrt(2.0) * All.REION_He_ZSigma;
  const double heat = All.REION_He_Heating_ERGpG * 0.5 *
                      (erf((z_start - All.REION_He_ZCenter) / width) - erf((z - All.REION_He_ZCenter) / width));
  ASSERT_GT(heat, 0.01 * u0);

  for(int cooling : {0, 1})
    {
      SCOPED_TRACE("CoolingOn " + std::to_string(cooling));
      All.CoolingOn = cooling;
      std::vector<sph_particle_data> step = gas;
      SphP = step.data();
      velta_cooling();
      /* the entropy grows with the energy at fixed density */
      expect_rel(step[0].DtEntropy * dlna / step[0].Entropy, heat / u0, cooling ? 1e-3 : 1e-9);
    }
}

}  // namespace
