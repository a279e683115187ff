/* Pieces of the preparation of a run that can be checked in place: the
 * snapshot number taken from a file name, the search for a snipshot
 * directory near its computed redshift, the density check on its passing
 * side, and the second-order displacement against the analytic growth of
 * an Einstein-de Sitter universe. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

/* Internal units of the tests: Mpc/h, 1e10 Msun/h, km/s. */
constexpr double UNIT_LENGTH_CM = 3.085678e24;
constexpr double UNIT_MASS_G = 1.989e43;
constexpr double UNIT_VELOCITY_CMPS = 1e5;

void set_test_units(void)
{
  All.UnitLength_in_cm = UNIT_LENGTH_CM;
  All.UnitMass_in_g = UNIT_MASS_G;
  All.UnitVelocity_in_cm_per_s = UNIT_VELOCITY_CMPS;
  All.GravityConstantInternal = 0;
  All.MinGasTemp = 100;
  set_units();
}

/* The particle store, taken once per process. */
void take_store(void)
{
  static bool taken = false;
  if(taken)
    return;
  taken = true;
  All.MaxMemSize = 64;
  mymalloc_init();
  All.MaxPart = 8;
  All.MaxPartSph = All.MaxPartMet = All.MaxPartBH = 0;
  allocate_memory();
}

TEST(InitSnapshotNumber, TakenFromTheTextAfterTheLastUnderscore)
{
  const struct {
    const char *name;
    int found;
    int number;
  } cases[] = {
      {"snap_012", 1, 12},
      {"out/run_3/snap_7", 1, 7},
      {"snap_012.hdf5", 1, 12},
      {"snap_abc", 1, 0},
      {"output/snapshot_003_z001p000/snap_003_z001p000", 1, 0},
      {"snap_", 1, 0},
      {"snapshot", 0, 0},
  };
  for(const auto &c : cases)
    {
      int number = -5;
      EXPECT_EQ(snapshot_number_of_file_name(c.name, &number), c.found) << c.name;
      if(c.found)
        {
          EXPECT_EQ(number, c.number) << c.name;
        }
    }
}

/* Directories made by task 0 for every case; the search runs on all tasks. */
class SnipshotSearch : public testing::Test {
protected:
  std::string dir;

  void SetUp() override
  {
    dir = scratch_dir_path("init_snipsearch");
    if(ThisTask == 0)
      make_scratch_dir("init_snipsearch");
    MPI_Barrier(MPI_COMM_WORLD);
    snprintf(All.OutputDir, sizeof All.OutputDir, "%s/", dir.c_str());
  }

  void TearDown() override
  {
    MPI_Barrier(MPI_COMM_WORLD);
    if(ThisTask == 0)
      std::filesystem::remove_all(dir);
  }

  void make(int num, int zint, int zdec)
  {
    if(ThisTask == 0)
      {
        char name[64];
        snprintf(name, sizeof name, "/snipshot_%03d_z%03dp%03d", num, zint, zdec);
        std::filesystem::create_directories(dir + name);
      }
    MPI_Barrier(MPI_COMM_WORLD);
  }
};

TEST_F(SnipshotSearch, NearbyDecimalsAreTriedUpThenDownWithCarries)
{
  const struct {
    int zint, zdec;                /* computed from the list */
    int made[2][2];                /* directories that exist */
    int found_int, found_dec;      /* the one the search must take */
  } cases[] = {
      {2, 500, {{2, 500}, {2, 501}}, 2, 500}, /* the computed name exists */
      {2, 500, {{2, 501}, {2, 499}}, 2, 501}, /* first try: one up */
      {2, 500, {{2, 499}, {2, 502}}, 2, 499}, /* second try: one down, before two up */
      {2, 500, {{2, 537}, {2, 462}}, 2, 537}, /* +37 comes before -37 */
      {4, 999, {{5, 0}, {4, 998}}, 5, 0},     /* one up carries into the integer part */
      {4, 0, {{3, 999}, {4, 2}}, 3, 999},     /* one down borrows from it */
      {4, 950, {{5, 49}, {4, 851}}, 5, 49},   /* +99 carries and comes before -99 */
      {4, 950, {{4, 851}, {5, 50}}, 4, 851},  /* -99 comes before +100 */
      {4, 950, {{5, 50}, {4, 850}}, 5, 50},   /* +100 is the last name; -100 is never tried */
  };

  int num = 0;
  for(const auto &c : cases)
    {
      num++;
      for(const auto &m : c.made)
        make(num, m[0], m[1]);
      int zint = c.zint, zdec = c.zdec;
      EXPECT_EQ(find_snipshot_directory(num, &zint, &zdec), 1) << "case " << num;
      EXPECT_EQ(zint, c.found_int) << "case " << num;
      EXPECT_EQ(zdec, c.found_dec) << "case " << num;
    }
}

TEST_F(SnipshotSearch, NoDirectoryNearbyIsReported)
{
  make(1, 2, 400); /* 100 below: never tried */
  make(1, 2, 399); /* 101 below: out of reach */
  make(1, 2, 601); /* 101 above */
  int zint = 2, zdec = 500;
  EXPECT_EQ(find_snipshot_directory(1, &zint, &zdec), 0);
}

/* Critical density 3 H0^2 / (8 pi G) with H0 = 100 km/s/Mpc, computed from
 * the cgs constant of gravitation: about 27.755 in the test units. */
double critical_density(void)
{
  double unit_time_s = UNIT_LENGTH_CM / UNIT_VELOCITY_CMPS;
  double g_internal = 6.672e-8 * UNIT_MASS_G * unit_time_s * unit_time_s / pow(UNIT_LENGTH_CM, 3);
  return 3 * 100.0 * 100.0 / (8 * M_PI * g_internal);
}

TEST(InitCheckOmega, MassesWithinTheToleranceLetTheRunGoOn)
{
  ASSERT_NEAR(critical_density(), 27.755, 0.001);
  take_store();
  set_test_units();
  All.BoxSize = 12.5;
  All.Omega0 = 0.307;

  /* deviations inside 0.001 on either side: check_omega would stop the run */
  for(double deviation : {-0.0009, 0.0, 0.0009})
    {
      double total = (All.Omega0 + deviation) * critical_density() * pow(All.BoxSize, 3);
      NumPart = 2;
      for(int i = 0; i < NumPart; i++)
        {
          P[i] = particle_data{};
          P[i].Type = PARTTYPE_DM;
          P[i].Mass = total / (2.0 * NTask);
        }
      check_omega();
      SUCCEED();
    }
  NumPart = 0;
}

TEST(InitSecondOrder, GrowthRatesOfOpenAndFlatCosmologies)
{
  All.Omega0 = 1;
  All.OmegaLambda = 0;
  for(double a : {0.01, 0.5, 1.0})
    {
      EXPECT_DOUBLE_EQ(F1_Omega(a), 1.0);
      EXPECT_DOUBLE_EQ(F2_Omega(a), 2.0);
    }

  /* flat: Omega(a) = Omega0 / (Omega0 + a^3 OmegaLambda) */
  All.Omega0 = 0.3;
  All.OmegaLambda = 0.7;
  double omega = 0.3 / (0.3 + 0.125 * 0.7);
  EXPECT_NEAR(F1_Omega(0.5), pow(omega, 5.0 / 9.0), 1e-14);
  EXPECT_NEAR(F2_Omega(0.5), 2 * pow(omega, 6.0 / 11.0), 1e-14);

  /* open: Omega(a) = Omega0 / (Omega0 + a (1 - Omega0)) */
  All.OmegaLambda = 0;
  omega = 0.3 / (0.3 + 0.5 * 0.7);
  EXPECT_NEAR(F1_Omega(0.5), pow(omega, 5.0 / 9.0), 1e-14);
  EXPECT_NEAR(F2_Omega(0.5), 2 * pow(omega, 6.0 / 11.0), 1e-14);
}

/* In an Einstein-de Sitter universe D1 = a, H = H0 a^-1.5 and both growth
 * rates are fixed (f1 = 1, f2 = 2).  The velocity variable of the run is
 * a^2 dx/dt, so a first-order displacement s1 comes with the velocity
 * a^2 H f1 s1 = H0 a^0.5 s1, and a second-order displacement s2 with
 * a^2 H f2 s2 = 2 H0 a^0.5 s2.  Given the velocity and the second-order
 * field g with s2 = lpt_scalingfactor g, the particle must end at
 * q + s1 + s2 with velocity H0 a^0.5 (s1 + 2 s2). */
TEST(InitSecondOrder, EinsteinDeSitterDisplacementAndRestoredMasses)
{
  take_store();
  set_test_units();
  All.Omega0 = 1;
  All.OmegaLambda = 0;
  All.BoxSize = 100;
  /* km/s per Mpc/h; the run's constant for 100 km/s/Mpc differs from it
   * in the eighth digit */
  const double h0 = 100;

  const double masstable[PARTTYPE_COUNT] = {0, 7.5, 0, 0, 0, 0};
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    All.MassTable[t] = masstable[t];

  for(double a : {0.02, 0.25})
    for(float lpt : {0.0f, -0.4f, 1.5f})
      {
        All.TimeBegin = a;
        header.lpt_scalingfactor = lpt;
        const double vel_per_disp = h0 * sqrt(a);

        NumPart = 4;
        double q[4][3], s1[4][3], g[4][3];
        for(int i = 0; i < NumPart; i++)
          {
            P[i] = particle_data{};
            P[i].Type = i % 2 == 0 ? PARTTYPE_DM : PARTTYPE_LOWRES_NEAR;
            P[i].Mass = 100 + i;   /* the second-order source */
            P[i].OldAcc = 3 + i;   /* the true mass */
            for(int k = 0; k < 3; k++)
              {
                q[i][k] = 10 + 7 * i + k;
                s1[i][k] = 0.3 * (k + 1) - 0.2 * i;
                g[i][k] = -0.05 * (i + 1) + 0.02 * k;
                P[i].Pos[k] = q[i][k];
                P[i].Vel[k] = vel_per_disp * s1[i][k];
                P[i].GravAccel[k] = 0.25 * g[i][k];
                P[i].GravPM[k] = 0.75 * g[i][k];
              }
          }

        apply_second_order_displacement();

        for(int i = 0; i < NumPart; i++)
          {
            for(int k = 0; k < 3; k++)
              {
                double s2 = lpt * g[i][k];
                EXPECT_NEAR(P[i].Pos[k], q[i][k] + s1[i][k] + s2, 1e-7) << "a=" << a << " lpt=" << lpt;
                EXPECT_NEAR(P[i].Vel[k], vel_per_disp * (s1[i][k] + 2 * s2), 1e-7 * vel_per_disp)
                    << "a=" << a << " lpt=" << lpt;
              }
            EXPECT_EQ(P[i].Mass, P[i].Type == PARTTYPE_DM ? 7.5 : 3.0 + i);
          }
      }
  NumPart = 0;
}

/* The mass of one dark-matter particle, formed from the type-1 particles of
 * all tasks: their common mass where they agree to 1e-5, whatever the
 * other types hold and whichever tasks hold them, else massDMpart.  A
 * fresh start from second-order initial conditions takes the masses the
 * particles get back after the displacement, not the source they hold. */
TEST(InitDarkMatterMass, CommonMassOfTheTypeOneParticlesElseMassDMpart)
{
  take_store();
  struct Slot {
    int type;
    double mass, oldacc;
  };
  struct Case {
    const char *name;
    /* the particle in slot i of task t; type -1: the slot is empty */
    Slot (*slot)(int t, int i);
    int restart_flag, flag_ic_info;
    double masstable_dm;
    double common; /* expected DMCommonMass */
  };
  const double MASSDMPART = 0.1;
  const Case cases[] = {
      {"one mass on every task, gas of others",
       [](int t, int i) { return i % 2 ? Slot{PARTTYPE_DM, 0.25, 0} : Slot{PARTTYPE_GAS, 0.01 * (t + i + 1), 0}; }, 0,
       0, 0, 0.25},
      {"masses within the rounding of single precision",
       [](int t, int i) { return Slot{PARTTYPE_DM, (t + i) % 2 ? 0.25 * (1 + 8e-6) : 0.25, 0}; }, 0, 0, 0,
       0.25 * (1 + 4e-6)},
      {"one particle of another mass, on the last task",
       [](int t, int i) {
         return Slot{PARTTYPE_DM, t == NTask - 1 && i == 3 ? 0.25 * (1 + 2e-5) : 0.25, 0};
       },
       0, 0, 0, 0},
      {"type-1 particles on the first task only",
       [](int t, int i) { return t == 0 ? Slot{PARTTYPE_DM, 0.25, 0} : Slot{PARTTYPE_STAR, 0.125 * i, 0}; }, 0, 0, 0,
       0.25},
      {"no type-1 particle", [](int, int i) { return Slot{i % 2 ? PARTTYPE_GAS : PARTTYPE_BH, 0.25, 0}; }, 0, 0, 0,
       0},
      {"no particle at all on the tasks after the first",
       [](int t, int) { return t == 0 ? Slot{PARTTYPE_DM, 0.25, 0} : Slot{-1, 0, 0}; }, 0, 0, 0, 0.25},
      {"second order: true masses in OldAcc",
       [](int t, int i) { return Slot{PARTTYPE_DM, 100.0 + t + i, 0.25}; }, 0, 2, 0, 0.25},
      {"second order: the mass table",
       [](int t, int i) { return Slot{PARTTYPE_DM, 100.0 + t + i, 0}; }, 0, 2, 0.3, 0.3},
      {"a snapshot holds masses whatever its flag",
       [](int, int) { return Slot{PARTTYPE_DM, 0.25, 7}; }, 2, 2, 0, 0.25},
  };
  const int restart_flag = RestartFlag, flag_ic_info = header.flag_ic_info;
  for(const Case &c : cases)
    {
      SCOPED_TRACE(c.name);
      RestartFlag = c.restart_flag;
      header.flag_ic_info = c.flag_ic_info;
      All.MassTable[PARTTYPE_DM] = c.masstable_dm;
      All.massDMpart = MASSDMPART;
      NumPart = 0;
      for(int i = 0; i < 4; i++)
        {
          Slot s = c.slot(ThisTask, i);
          if(s.type < 0)
            continue;
          P[NumPart] = particle_data{};
          P[NumPart].Type = s.type;
          P[NumPart].Mass = s.mass;
          P[NumPart].OldAcc = s.oldacc;
          NumPart++;
        }
      set_dark_matter_particle_mass();
      EXPECT_NEAR(All.DMCommonMass, c.common, 1e-15);
      EXPECT_EQ(All.DMParticleMass, c.common > 0 ? All.DMCommonMass : MASSDMPART);
    }
  RestartFlag = restart_flag;
  header.flag_ic_info = flag_ic_info;
  All.MassTable[PARTTYPE_DM] = 0;
  NumPart = 0;
}

TEST(InitDarkMatterMass, MassesAgreeToOnePartIn1e5)
{
  EXPECT_TRUE(dm_masses_agree(0.25, 0.25));
  EXPECT_TRUE(dm_masses_agree(0.25, 0.25 * (1 + 9e-6)));
  EXPECT_TRUE(dm_masses_agree(0.25 * (1 + 9e-6), 0.25));
  EXPECT_FALSE(dm_masses_agree(0.25, 0.25 * (1 + 1.1e-5)));
  EXPECT_FALSE(dm_masses_agree(0.1, 0.0140372));
  /* a mass copied from the six digits that are printed */
  EXPECT_TRUE(dm_masses_agree(0.0140372, 0.01403721234));
  EXPECT_FALSE(dm_masses_agree(0.0, 0.25));
}

}  // namespace
