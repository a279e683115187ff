/* The global quantities of small particle systems whose energies, momenta,
 * angular momenta and centres of mass are known by hand, spread over the
 * tasks one particle each; and the energy log written from them. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "test_util.h"

namespace {

struct TestParticle {
  int type;
  double mass;
  double pos[3], vel[3];
  double grav[3], hydro[3];
  double potential;
  int bin;
  integertime begstep;
  double entropy, dtentropy, wdensity; /* gas only */
};

/* The velocity a particle has at the current tick, worked out by hand by each
 * test and handed in alongside the particle. */
struct Expected {
  double v[3];
  double entropy; /* gas: the entropy at the current tick */
};

class EnergyStatisticsTest : public ::testing::Test {
 protected:
  static constexpr int capacity = 16;

  static void SetUpTestSuite()
  {
    All.MaxMemSize = 16;
    mymalloc_init();
    P = (particle_data *) mymalloc("P", capacity * sizeof(particle_data));
    SphP = (sph_particle_data *) mymalloc("SphP", capacity * sizeof(sph_particle_data));
  }

  void SetUp() override
  {
    All.ComovingIntegrationOn = 0;
    All.Time = 1;
    All.TimeBegin = 0;
    All.Timebase_interval = 1;
    All.Ti_Current = 0;
    All.PM_Ti_begstep = All.PM_Ti_endstep = 0;
    NumPart = N_gas = 0;
  }

  /* Particle g of the list goes to task g mod NTask; each task keeps its gas
   * first, as the particle store requires. */
  static void distribute(const std::vector<TestParticle> &list)
  {
    NumPart = N_gas = 0;
    for(int pass = 0; pass < 2; pass++)
      for(size_t g = 0; g < list.size(); g++)
        {
          const TestParticle &tp = list[g];
          if((int) (g % NTask) != ThisTask || (pass == 0) != (tp.type == PARTTYPE_GAS))
            continue;
          int i = NumPart++;
          P[i] = particle_data{};
          P[i].Type = tp.type;
          P[i].Mass = tp.mass;
          P[i].Potential = tp.potential;
          P[i].TimeBin = tp.bin;
          P[i].Ti_begstep = tp.begstep;
          P[i].Ti_current = All.Ti_Current;
          for(int k = 0; k < 3; k++)
            {
              P[i].Pos[k] = tp.pos[k];
              P[i].Vel[k] = tp.vel[k];
              P[i].GravAccel[k] = tp.grav[k];
            }
          if(tp.type == PARTTYPE_GAS)
            {
              SphP[i] = sph_particle_data{};
              for(int k = 0; k < 3; k++)
                SphP[i].HydroAccel[k] = tp.hydro[k];
              SphP[i].Entropy = tp.entropy;
              SphP[i].DtEntropy = tp.dtentropy;
              SphP[i].WeightedDensity = tp.wdensity;
              N_gas++;
            }
        }
  }

  /* Brute-force sums over the whole list with the expected velocities. */
  static void check_against(const std::vector<TestParticle> &list, const std::vector<Expected> &expected, double a,
                            double tol)
  {
    double mass[6] = {0}, ekin[6] = {0}, epot[6] = {0}, eint[6] = {0};
    double mom[6][3] = {{0}}, ang[6][3] = {{0}}, com[6][3] = {{0}};
    for(size_t g = 0; g < list.size(); g++)
      {
        const TestParticle &tp = list[g];
        const double *v = expected[g].v, *x = tp.pos;
        int t = tp.type;
        mass[t] += tp.mass;
        ekin[t] += 0.5 * tp.mass * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) / (a * a);
        epot[t] += 0.5 * tp.mass * tp.potential / a;
        if(t == PARTTYPE_GAS)
          eint[t] += tp.mass * expected[g].entropy * 1.5 * std::pow(tp.wdensity / (a * a * a), 2.0 / 3);
        double cross[3] = {x[1] * v[2] - x[2] * v[1], x[2] * v[0] - x[0] * v[2], x[0] * v[1] - x[1] * v[0]};
        for(int k = 0; k < 3; k++)
          {
            mom[t][k] += tp.mass * v[k];
            ang[t][k] += tp.mass * cross[k];
            com[t][k] += tp.mass * x[k];
          }
      }

    auto near = [tol](double expect, double actual) { EXPECT_NEAR(actual, expect, tol * (1 + std::fabs(expect))); };
    double mtot = 0, etot = 0, ptot[3] = {0}, ltot[3] = {0}, ctot[3] = {0};
    for(int t = 0; t < 6; t++)
      {
        SCOPED_TRACE(t);
        near(mass[t], SysState.MassComp[t]);
        near(ekin[t], SysState.EnergyKinComp[t]);
        near(epot[t], SysState.EnergyPotComp[t]);
        near(eint[t], SysState.EnergyIntComp[t]);
        near(ekin[t] + epot[t] + eint[t], SysState.EnergyTotComp[t]);
        for(int k = 0; k < 3; k++)
          {
            near(mom[t][k], SysState.MomentumComp[t][k]);
            near(ang[t][k], SysState.AngMomentumComp[t][k]);
            near(mass[t] > 0 ? com[t][k] / mass[t] : 0, SysState.CenterOfMassComp[t][k]);
            ptot[k] += mom[t][k];
            ltot[k] += ang[t][k];
            ctot[k] += com[t][k];
          }
        near(std::sqrt(mom[t][0] * mom[t][0] + mom[t][1] * mom[t][1] + mom[t][2] * mom[t][2]),
             SysState.MomentumComp[t][3]);
        mtot += mass[t];
        etot += ekin[t] + epot[t] + eint[t];
      }
    near(mtot, SysState.Mass);
    near(etot, SysState.EnergyTot);
    for(int k = 0; k < 3; k++)
      {
        near(ptot[k], SysState.Momentum[k]);
        near(ltot[k], SysState.AngMomentum[k]);
        near(ctot[k] / mtot, SysState.CenterOfMass[k]);
      }
    near(std::sqrt(ltot[0] * ltot[0] + ltot[1] * ltot[1] + ltot[2] * ltot[2]), SysState.AngMomentum[3]);
    near(std::sqrt(ctot[0] * ctot[0] + ctot[1] * ctot[1] + ctot[2] * ctot[2]) / mtot, SysState.CenterOfMass[3]);

    /* every task holds the same record */
    std::vector<char> mine(sizeof(SysState)), root(sizeof(SysState));
    memcpy(mine.data(), &SysState, sizeof(SysState));
    memcpy(root.data(), &SysState, sizeof(SysState));
    MPI_Bcast(root.data(), sizeof(SysState), MPI_BYTE, 0, MPI_COMM_WORLD);
    EXPECT_EQ(mine, root);
  }
};

/* Three particles at rest on the timeline (bin 0, no step under way). */
std::vector<TestParticle> three_particles()
{
  std::vector<TestParticle> list(3);
  list[0] = {PARTTYPE_GAS, 2, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}, -3, 0, 0, 3, 0, 8};
  list[1] = {PARTTYPE_DM, 1, {0, 2, 0}, {1, 0, 1}, {0, 0, 0}, {0, 0, 0}, -2, 0, 0, 0, 0, 0};
  list[2] = {PARTTYPE_STAR, 3, {0, 0, 1}, {0, -1, 0}, {0, 0, 0}, {0, 0, 0}, -1, 0, 0, 0, 0, 0};
  return list;
}

TEST_F(EnergyStatisticsTest, ThreeParticlesAtRestOnTheTimeline)
{
  std::vector<TestParticle> list = three_particles();
  distribute(list);
  compute_global_quantities_of_system();

  /* by hand: kinetic 1/2 (2*1 + 1*2 + 3*1), thermal 2 * 3 * 3/2 * 8^(2/3) */
  EXPECT_DOUBLE_EQ(SysState.EnergyKin, 3.5);
  EXPECT_DOUBLE_EQ(SysState.EnergyPot, 0.5 * (-6 - 2 - 3));
  EXPECT_NEAR(SysState.EnergyInt, 36, 1e-12);
  EXPECT_DOUBLE_EQ(SysState.Momentum[0], 1);
  EXPECT_DOUBLE_EQ(SysState.Momentum[1], -1);
  EXPECT_DOUBLE_EQ(SysState.Momentum[2], 1);
  /* L = 2 (1,0,0)x(0,1,0) + (0,2,0)x(1,0,1) + 3 (0,0,1)x(0,-1,0) = (2-0+3, 0, 2-2+0) */
  EXPECT_DOUBLE_EQ(SysState.AngMomentum[0], 5);
  EXPECT_DOUBLE_EQ(SysState.AngMomentum[1], 0);
  EXPECT_DOUBLE_EQ(SysState.AngMomentum[2], 0);
  EXPECT_DOUBLE_EQ(SysState.CenterOfMass[0], 2.0 / 6);
  EXPECT_DOUBLE_EQ(SysState.CenterOfMass[1], 2.0 / 6);
  EXPECT_DOUBLE_EQ(SysState.CenterOfMass[2], 3.0 / 6);
  EXPECT_DOUBLE_EQ(SysState.Mass, 6);
  /* types without particles */
  for(int t : {2, 3, 5})
    {
      EXPECT_EQ(SysState.MassComp[t], 0);
      EXPECT_EQ(SysState.CenterOfMassComp[t][3], 0);
      EXPECT_EQ(SysState.MomentumComp[t][3], 0);
    }

  std::vector<Expected> expected;
  for(const TestParticle &tp : list)
    expected.push_back({{tp.vel[0], tp.vel[1], tp.vel[2]}, tp.entropy});
  check_against(list, expected, 1, 1e-14);
}

/* At tick 24 with ticks of length 0.5: a bin-5 step begun at 0 is under way
 * (its first half kick reached tick 16), a bin-3 step begun at 16 has just
 * ended and been kicked in full; the mesh step [0, 32] is under way. */
TEST_F(EnergyStatisticsTest, VelocitiesAndEntropyAreCarriedOnlyAcrossStepsUnderWay)
{
  All.Timebase_interval = 0.5;
  All.Ti_Current = 24;
  All.PM_Ti_begstep = 0;
  All.PM_Ti_endstep = 32;

  std::vector<TestParticle> list(3);
  list[0] = {PARTTYPE_GAS, 2, {1, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 0, 5, 0, 1, 0.25, 1};
  list[1] = {PARTTYPE_DM, 1, {0, 2, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 0}, 0, 5, 0, 0, 0, 0};
  list[2] = {PARTTYPE_DM, 3, {0, 0, 1}, {0, 0, 1}, {5, 5, 5}, {0, 0, 0}, 0, 3, 16, 0, 0, 0};
  distribute(list);
  for(int i = 0; i < NumPart; i++)
    P[i].GravPM[2] = 0.5;

  /* 8 ticks = 4 time units from the middle of a step, and of the mesh step */
  std::vector<Expected> expected = {{{4, 4, 2}, 2}, {{1, 8, 2}, 0}, {{0, 0, 3}, 0}};
  compute_global_quantities_of_system();
  check_against(list, expected, 1, 1e-14);

  /* a mesh step that ends now has had both its half kicks */
  All.PM_Ti_begstep = 8;
  All.PM_Ti_endstep = 24;
  expected = {{{4, 4, 0}, 2}, {{1, 8, 0}, 0}, {{0, 0, 1}, 0}};
  compute_global_quantities_of_system();
  check_against(list, expected, 1, 1e-14);
}

/* In a comoving run the energies carry powers of the expansion factor and
 * the velocity is carried with the gravity kick integral over a, here
 * integrated independently of the factor tables. */
TEST_F(EnergyStatisticsTest, ComovingScalingAndKickIntegral)
{
  All.ComovingIntegrationOn = 1;
  All.Omega0 = 0.3;
  All.OmegaLambda = 0.7;
  All.Hubble = 0.1;
  All.TimeBegin = 0.1;
  All.TimeMax = 1.0;
  All.Timebase_interval = log(All.TimeMax / All.TimeBegin) / TIMELINE_TICKS;
  init_drift_table();

  const integertime ti_now = 7 << 25;
  All.Ti_Current = ti_now;
  All.Time = All.TimeBegin * exp(ti_now * All.Timebase_interval);
  const double a = All.Time;

  std::vector<TestParticle> list = three_particles();
  /* the star is under way in a bin-27 step begun at tick 2^27 */
  list[2].bin = 27;
  list[2].begstep = 1 << 27;
  list[2].grav[0] = 2;
  for(TestParticle &tp : list)
    if(tp.bin == 0)
      tp.begstep = ti_now;
  distribute(list);

  auto hubble = [](double x) {
    return All.Hubble * std::sqrt(All.Omega0 / (x * x * x) + (1 - All.Omega0 - All.OmegaLambda) / (x * x) +
                                  All.OmegaLambda);
  };
  double a0 = All.TimeBegin * exp(((1 << 27) + (1 << 26)) * All.Timebase_interval);
  const int n = 20000; /* Simpson over a */
  double h = (a - a0) / n, integral = 0;
  for(int k = 0; k <= n; k++)
    {
      double x = a0 + k * h;
      double w = (k == 0 || k == n) ? 1 : (k % 2 ? 4 : 2);
      integral += w / (hubble(x) * x * x);
    }
  integral *= h / 3;

  std::vector<Expected> expected;
  for(const TestParticle &tp : list)
    expected.push_back({{tp.vel[0], tp.vel[1], tp.vel[2]}, tp.entropy});
  expected[2].v[0] += 2 * integral;

  compute_global_quantities_of_system();
  check_against(list, expected, a, 1e-4); /* the tables interpolate the integral linearly */
}

/* One energy line per step at most; its 28 columns are time, the three total
 * energies, the three energies per type and the masses per type. */
TEST_F(EnergyStatisticsTest, EnergyLogLinesAndTheirCadence)
{
  std::string dir = "energy_np" + std::to_string(NTask);
  std::string path = dir + "/energy.txt";
  if(ThisTask == 0)
    {
      std::string made = make_scratch_dir(dir);
      path = made + "/energy.txt";
      FdEnergy = fopen(path.c_str(), "w");
      ASSERT_NE(FdEnergy, nullptr);
    }

  distribute(three_particles());
  All.TimeBetStatistics = 0.1;
  All.TimeLastStatistics = 0;
  All.Time = 0.35;

  compute_statistics(); /* 0.35 - 0   >= 0.1 */
  EXPECT_DOUBLE_EQ(All.TimeLastStatistics, 0.1);
  compute_statistics(); /* 0.35 - 0.1 >= 0.1 */
  compute_statistics(); /* 0.35 - 0.2 >= 0.1 */
  compute_statistics(); /* 0.35 - 0.3 <  0.1: no line */
  EXPECT_NEAR(All.TimeLastStatistics, 0.3, 1e-15);

  if(ThisTask == 0)
    {
      fclose(FdEnergy);
      FdEnergy = nullptr;
      std::istringstream in(read_file(path));
      std::string line;
      int nlines = 0;
      while(std::getline(in, line))
        {
          nlines++;
          std::istringstream cols(line);
          std::vector<double> v;
          double x;
          while(cols >> x)
            v.push_back(x);
          ASSERT_EQ(v.size(), 28u) << line;
          EXPECT_DOUBLE_EQ(v[0], 0.35);
          EXPECT_NEAR(v[1], 36, 1e-4);
          EXPECT_DOUBLE_EQ(v[2], -5.5);
          EXPECT_DOUBLE_EQ(v[3], 3.5);
          /* gas: thermal, potential, kinetic */
          EXPECT_NEAR(v[4], 36, 1e-4);
          EXPECT_DOUBLE_EQ(v[5], -3);
          EXPECT_DOUBLE_EQ(v[6], 1);
          /* dark matter, then the star */
          EXPECT_DOUBLE_EQ(v[7], 0);
          EXPECT_DOUBLE_EQ(v[8], -1);
          EXPECT_DOUBLE_EQ(v[9], 1);
          EXPECT_DOUBLE_EQ(v[16], 0);
          EXPECT_DOUBLE_EQ(v[17], -1.5);
          EXPECT_DOUBLE_EQ(v[18], 1.5);
          const double masses[6] = {2, 1, 0, 0, 3, 0};
          for(int t = 0; t < 6; t++)
            EXPECT_DOUBLE_EQ(v[22 + t], masses[t]);
        }
      EXPECT_EQ(nlines, 3);
    }
}

}  // namespace
