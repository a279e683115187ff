/* The physical timestep criteria: for accelerations, softenings, signal
 * speeds, velocity divergences and black-hole growth rates chosen so that
 * the step is a known number of ticks (plus half a tick), the criteria give
 * exactly that count; the displacement limit of the dark matter; the
 * softening table; the elapsed time of a gas particle's step. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "allvars.h"
#include "kicks_support.h"
#include "proto.h"

namespace {

class TimestepCriteria : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kicks_test_storage(4000); }

  void SetUp() override
  {
    NumPart = N_gas = N_BHs = 0;
    FirstActiveParticle = -1;
  }

  /* The displacement limit is kept between steps; a full step with no
   * active particle makes the step assignment compute it afresh from the
   * particles present. */
  static void refresh_displacement_limit()
  {
    FirstActiveParticle = -1;
    All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 0;
    All.PM_Ti_begstep = 0;
    All.PM_Ti_endstep = All.Ti_Current + 2;
    find_timesteps();
  }

  static int add_particle(int type)
  {
    int i = NumPart++;
    P[i] = particle_data{};
    P[i].Type = type;
    P[i].Hsml = 0.05;
    P[i].Mass = 1;
    if(type == PARTTYPE_GAS)
      {
        SphP[i] = sph_particle_data{};
        SphP[i].MaxSignalVel = 1e-300; /* no Courant limit unless a case sets one */
        SphP[i].MinTimeBin = 1000;
        N_gas++;
      }
    if(type == PARTTYPE_BH)
      {
        BHP[N_BHs] = bh_particle_data{};
        BHP[N_BHs].PID = i;
        P[i].BHID = N_BHs++;
      }
    return i;
  }

  /* an acceleration of magnitude mag split over the tree, mesh and (gas)
   * hydrodynamic parts, in the code's variables at the current time */
  static void set_acceleration(int i, double mag_physical)
  {
    const double dir[3] = {0.6, 0, 0.8};
    for(int k = 0; k < 3; k++)
      {
        double a = mag_physical * dir[k];
        if(P[i].Type == PARTTYPE_GAS)
          {
            P[i].GravAccel[k] = 0.5 * a / All.cf_a2inv;
            P[i].GravPM[k] = 0.25 * a / All.cf_a2inv;
            SphP[i].HydroAccel[k] = 0.25 * a / All.cf_afac2;
          }
        else
          {
            P[i].GravAccel[k] = 0.7 * a / All.cf_a2inv;
            P[i].GravPM[k] = 0.3 * a / All.cf_a2inv;
          }
      }
  }
};

/* the physical time of a step of n + 1/2 ticks at the current time */
double physical_step(integertime n)
{
  return (n + 0.5) * All.Timebase_interval / All.cf_hubble_a;
}

struct CriterionCase {
  const char *name;
  bool comoving;
  int type;
  integertime ticks;
  const char *criterion; /* "gravity", "hsml-softening", "courant", "divvel", "bh-growth", "none" */
};

TEST_F(TimestepCriteria, KnownStepsGiveExactTickCounts)
{
  const CriterionCase cases[] = {
      {"dark matter, gravity", false, PARTTYPE_DM, 12345, "gravity"},
      {"star, gravity", false, PARTTYPE_STAR, 3000001, "gravity"},
      {"low-resolution matter, gravity", false, PARTTYPE_LOWRES_FAR, 2, "gravity"},
      {"gas softened by its smoothing length", false, PARTTYPE_GAS, 777777, "hsml-softening"},
      {"gas at its softening", false, PARTTYPE_GAS, 4567, "gravity"},
      {"gas, Courant", false, PARTTYPE_GAS, 4242, "courant"},
      {"gas, expansion of the smoothing length", false, PARTTYPE_GAS, 100001, "divvel"},
      {"black hole, growth", false, PARTTYPE_BH, 99999, "bh-growth"},
      {"comoving dark matter, gravity", true, PARTTYPE_DM, 54321, "gravity"},
      {"comoving gas softened by its smoothing length", true, PARTTYPE_GAS, 65432, "hsml-softening"},
      {"comoving gas, Courant", true, PARTTYPE_GAS, 8765, "courant"},
      {"comoving gas, expansion of the smoothing length", true, PARTTYPE_GAS, 23456, "divvel"},
      {"comoving black hole, growth", true, PARTTYPE_BH, 34567, "bh-growth"},
  };

  for(const CriterionCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      kicks_test_settings(c.comoving);
      All.Asmth[1] = 1e10; /* keep the displacement limit out of the way */
      All.MaxSizeTimestep = 0.5;
      All.SofteningGas = All.SofteningHalo = All.SofteningStars = All.SofteningBndry = 0.02;
      All.SofteningGasMaxPhys = All.SofteningHaloMaxPhys = All.SofteningStarsMaxPhys = All.SofteningBndryMaxPhys =
          1;
      set_softenings();
      NumPart = N_gas = N_BHs = 0;
      int i = add_particle(c.type);
      refresh_displacement_limit();

      double dt = physical_step(c.ticks);
      std::string criterion = c.criterion;
      if(criterion == "gravity" || criterion == "hsml-softening")
        {
          double softening = All.SofteningTable[c.type];
          if(criterion == "hsml-softening")
            {
              P[i].Hsml = 0.014;
              softening = P[i].Hsml / 2.8;
            }
          else if(c.type == PARTTYPE_GAS)
            P[i].Hsml = 3 * 2.8 * All.SofteningTable[0];
          /* half an acceleration times dt^2 is eta times the softening (in
           * physical length) */
          double accel = 2 * All.ErrTolIntAccuracy * All.cf_atime * softening / (dt * dt);
          set_acceleration(i, accel);
          if(c.type == PARTTYPE_GAS)
            SphP[i].DivVel = -1; /* compression sets no limit */
        }
      else if(criterion == "courant")
        {
          /* the signal crosses a fraction of the (physical) smoothing
           * length in one step */
          double hsml_phys = P[i].Hsml * All.cf_atime;
          double signal_phys = 2 * All.CourantFac * hsml_phys / dt;
          SphP[i].MaxSignalVel = signal_phys * All.cf_atime; /* c_sig is stored times a */
        }
      else if(criterion == "divvel")
        {
          /* h may grow by MaxSmoothingLengthChange while rho falls by its
           * cube; in comoving runs the criterion's time is scaled by 1/a^2 */
          SphP[i].DivVel = 3 * log(All.MaxSmoothingLengthChange) * All.cf_a2inv / dt;
        }
      else if(criterion == "bh-growth")
        {
          /* a light black hole: its accretion rate stays far below the
           * rate at which the reservoir limit would bind */
          BHP[P[i].BHID].BH_Mass = 1e-8;
          BHP[P[i].BHID].BH_Mdot = 0.25 * 1e-8 / dt;
        }

      EXPECT_EQ(get_timestep(i), c.ticks);
    }
}

/* A limit on the change of the smoothing length reads the same whether it
 * is written as the factor of growth or of shrinking: expanding gas gets
 * the same positive step from 0.26 and from 1/0.26. */
TEST_F(TimestepCriteria, SmoothingLengthLimitBelowOneActsAsItsInverse)
{
  const integertime ticks = 31415;
  for(bool comoving : {false, true})
    for(double factor : {0.26, 1 / 0.26})
      {
        SCOPED_TRACE(std::string(comoving ? "comoving" : "plain") + " factor " + std::to_string(factor));
        kicks_test_settings(comoving);
        All.Asmth[1] = 1e10;
        All.MaxSizeTimestep = 0.5;
        All.MaxSmoothingLengthChange = factor;
        NumPart = N_gas = N_BHs = 0;
        int i = add_particle(PARTTYPE_GAS);
        refresh_displacement_limit();
        /* h changes by 1/0.26 within the step: ln(1/0.26) = 3 DivVel dt */
        SphP[i].DivVel = 3 * log(1 / 0.26) * All.cf_a2inv / physical_step(ticks);
        EXPECT_EQ(get_timestep(i), ticks);
      }
  All.MaxSmoothingLengthChange = 2.0;
}

TEST_F(TimestepCriteria, WithoutABindingCriterionTheLargestStepIsTaken)
{
  kicks_test_settings(false);
  All.MaxSizeTimestep = 0.01;
  integertime max_ticks = (integertime) (0.01 * TIMELINE_TICKS);

  int dm = add_particle(PARTTYPE_DM); /* no acceleration at all */
  int gas = add_particle(PARTTYPE_GAS);
  SphP[gas].DivVel = -100; /* compressing: no smoothing-length limit */
  SphP[gas].MaxSignalVel = 1e-6;
  int bh = add_particle(PARTTYPE_BH);
  BHP[P[bh].BHID].BH_Mass = 1;
  BHP[P[bh].BHID].BH_Mdot = 0; /* not accreting */
  int bh_empty = add_particle(PARTTYPE_BH);
  BHP[P[bh_empty].BHID].BH_Mdot = 5; /* no mass: no growth limit */
  refresh_displacement_limit();

  for(int i : {dm, gas, bh, bh_empty})
    EXPECT_EQ(get_timestep(i), max_ticks) << "particle " << i;

  /* a largest step beyond the whole timeline (a short run, a restart near
   * the end, a limit of some 10^22 ticks) gives the longest step there is */
  for(double longest : {1.5, 1e300})
    {
      All.MaxSizeTimestep = longest;
      refresh_displacement_limit();
      for(int i : {dm, gas, bh, bh_empty})
        EXPECT_EQ(get_timestep(i), TIMELINE_TICKS - 1) << "particle " << i << ", MaxSizeTimestep " << longest;
    }
  All.MaxSizeTimestep = 0.01;
  refresh_displacement_limit();

  /* a lower bound on the step wins over every criterion */
  set_acceleration(dm, 1e20);
  All.MinSizeTimestep = 1000.5 * All.Timebase_interval;
  EXPECT_EQ(get_timestep(dm), 1000);
  All.MinSizeTimestep = 0;
}

/* The reservoir limit of an accreting black hole counts the gas of the
 * baryon share of a dark-matter particle: the one mass of a dark-matter
 * particle that the start-up formed, whether the files gave it in their
 * mass table or not. */
TEST_F(TimestepCriteria, BlackHoleHeatingLimitTakesTheDarkMatterParticleMass)
{
  kicks_test_settings(false);
  All.MaxSizeTimestep = 0.5;
  NumPart = N_gas = N_BHs = 0;
  int bh = add_particle(PARTTYPE_BH);
  refresh_displacement_limit();

  const double m_dm = All.DMParticleMass;
  ASSERT_GT(m_dm, 0);
  double m_gas = m_dm * All.OmegaBaryon / All.Omega0;
  /* an accretion rate at which the heating limit gives a step of 0.01 */
  double mdot = 1e8 * 209253443.7402846 * All.DesNumNgb * All.BlackHoleNgbFactor * m_gas /
                (All.BH_Radiative_Efficiency * All.BlackHoleFeedbackFactor * 2.9979e10 * 2.9979e10 * 0.01) *
                All.BH_maxHeatingProbability;
  BHP[P[bh].BHID].BH_Mass = 1e6 * mdot; /* growth sets no limit */
  BHP[P[bh].BHID].BH_Mdot = mdot;

  integertime with_table = get_timestep(bh);
  EXPECT_NEAR(with_table, 0.01 / All.Timebase_interval, 1.0);

  /* neither the mass table nor the parameter: the step of four times
   * the particle mass is four times as long */
  const double masstable1 = All.MassTable[1];
  All.MassTable[1] = 0;
  All.massDMpart = 0.25 * m_dm;
  EXPECT_EQ(get_timestep(bh), with_table);
  All.DMParticleMass = 4 * m_dm;
  EXPECT_NEAR(get_timestep(bh), 4 * 0.01 / All.Timebase_interval, 4.0);
  All.DMParticleMass = m_dm;
  All.MassTable[1] = masstable1;
}

struct DisplacementCase {
  const char *name;
  double asmth;
  bool dark_matter;
};

/* The dark matter's rms velocity and mean spacing limit every step; gas,
 * stars and black holes play no part, and without expansion there is no
 * such limit. */
TEST_F(TimestepCriteria, DisplacementLimitOfTheDarkMatter)
{
  const DisplacementCase cases[] = {
      {"spacing binds", 1e6, true},
      {"split scale binds", 3.0, true},
      {"no mesh placed", 0, true},
      {"no dark matter", 3.0, false},
  };
  const int nglobal = 30;

  for(const DisplacementCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      kicks_test_settings(true);
      All.MaxSizeTimestep = 0.5;
      All.Asmth[1] = c.asmth;
      NumPart = N_gas = N_BHs = 0;

      /* fast gas (first, as the gas block) and a massless dark-matter
       * particle change nothing */
      if(ThisTask == 0)
        {
          int gas = add_particle(PARTTYPE_GAS);
          P[gas].Mass = 0.001;
          for(int k = 0; k < 3; k++)
            P[gas].Vel[k] = 1000;
        }

      double v2 = 0, min_mass = 1e30;
      int ndm = 0;
      for(int g = 0; g < nglobal; g++)
        {
          double mass = g == nglobal - 1 ? 1.5 : 2 + 0.1 * g;
          double vel[3] = {3.0 * g, -10.0 + 0.5 * g, 20.0};
          int type = c.dark_matter ? PARTTYPE_DM : PARTTYPE_STAR;
          if(type == PARTTYPE_DM)
            {
              v2 += vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2];
              min_mass = std::min(min_mass, mass);
              ndm++;
            }
          /* the lightest particle lives on the last task */
          if(g % NTask != (NTask - 1 - ThisTask))
            continue;
          int i = add_particle(type);
          P[i].Mass = mass;
          for(int k = 0; k < 3; k++)
            P[i].Vel[k] = vel[k];
        }
      int star = add_particle(PARTTYPE_STAR);
      for(int k = 0; k < 3; k++)
        P[star].Vel[k] = 500;
      if(c.dark_matter && ThisTask == 0)
        {
          int massless = add_particle(PARTTYPE_DM);
          P[massless].Mass = 0;
          ndm++;
        }
      long long ndm_all = 0, ndm_local = ThisTask == 0 ? ndm : 0;
      MPI_Allreduce(&ndm_local, &ndm_all, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);

      refresh_displacement_limit();

      double expected = All.MaxSizeTimestep;
      if(c.dark_matter)
        {
          double rho = (All.Omega0 - All.OmegaBaryon) * 3 * All.Hubble * All.Hubble / (8 * PI * All.G);
          double dmean = pow(min_mass / rho, 1.0 / 3);
          double vrms = sqrt(v2 / ndm_all); /* the massless particle counts, at rest */
          double scale = c.asmth > 0 ? std::min(dmean, c.asmth) : dmean;
          double dlnamax = All.Time * All.Time * All.cf_hubble_a * All.MaxRMSDisplacementFac * scale / vrms;
          expected = std::min(expected, dlnamax);
          ASSERT_LT(expected, 0.5 * All.MaxSizeTimestep) << "the case does not test the limit";
        }
      EXPECT_NEAR(get_timestep(star), expected / All.Timebase_interval, 1.0);
    }

  /* without expansion the largest step stays the limit */
  kicks_test_settings(false);
  All.MaxSizeTimestep = 0.01;
  NumPart = N_gas = N_BHs = 0;
  for(int g = 0; g < 5; g++)
    {
      int i = add_particle(PARTTYPE_DM);
      P[i].Vel[0] = 1e6;
    }
  refresh_displacement_limit();
  EXPECT_EQ(get_timestep(0), (integertime) (0.01 * TIMELINE_TICKS));
}

TEST_F(TimestepCriteria, SofteningTable)
{
  kicks_test_settings(true);
  const double comoving[6] = {0.01, 0.02, 0.03, 0.04, 0.05, 0.06};
  const double max_phys[6] = {0.01, 0.005, 0.1, 0.02, 0.025, 0.012};
  All.SofteningGas = comoving[0];
  All.SofteningHalo = comoving[1];
  All.SofteningDisk = comoving[2];
  All.SofteningBulge = comoving[3];
  All.SofteningStars = comoving[4];
  All.SofteningBndry = comoving[5];
  All.SofteningGasMaxPhys = max_phys[0];
  All.SofteningHaloMaxPhys = max_phys[1];
  All.SofteningDiskMaxPhys = max_phys[2];
  All.SofteningBulgeMaxPhys = max_phys[3];
  All.SofteningStarsMaxPhys = max_phys[4];
  All.SofteningBndryMaxPhys = max_phys[5];
  All.MinGasHsmlFractional = 0.25;

  /* at a = 0.5 the physical softening is half the comoving one; types 1
   * and 5 exceed their physical caps */
  All.Time = 0.5;
  set_softenings();
  const double expected[6] = {0.01, 0.01, 0.03, 0.04, 0.05, 0.024};
  for(int t = 0; t < 6; t++)
    {
      EXPECT_DOUBLE_EQ(All.SofteningTable[t], expected[t]) << "type " << t;
      EXPECT_DOUBLE_EQ(All.ForceSoftening[t], 2.8 * expected[t]) << "type " << t;
    }
  EXPECT_DOUBLE_EQ(All.MinGasHsml, 0.25 * 2.8 * 0.01);

  /* early on every comoving softening is below its cap */
  All.Time = 0.1;
  set_softenings();
  for(int t = 0; t < 6; t++)
    EXPECT_DOUBLE_EQ(All.SofteningTable[t], comoving[t]) << "type " << t;

  /* without expansion the parameters are taken as they are */
  All.ComovingIntegrationOn = 0;
  All.Time = 0.5;
  set_softenings();
  for(int t = 0; t < 6; t++)
    EXPECT_DOUBLE_EQ(All.SofteningTable[t], comoving[t]) << "type " << t;
}

TEST_F(TimestepCriteria, ElapsedTimeOfAGasStep)
{
  kicks_test_settings(true);
  int gas = add_particle(PARTTYPE_GAS);
  All.Ti_Current = 1000;
  P[gas].TimeBin = 6;
  P[gas].Ti_begstep = 896;
  SphP[gas].Ti_begstep = 900;

  SphP[gas].FlagFeedbackDtLimiter = 0;
  EXPECT_DOUBLE_EQ(velta_get_SPHparticle_elapsed_time(gas), 64 * All.Timebase_interval);
  SphP[gas].FlagFeedbackDtLimiter = 1; /* heated, but its step was not cut */
  EXPECT_DOUBLE_EQ(velta_get_SPHparticle_elapsed_time(gas), 64 * All.Timebase_interval);
  SphP[gas].FlagFeedbackDtLimiter = 2 | 1;
  EXPECT_DOUBLE_EQ(velta_get_SPHparticle_elapsed_time(gas), 100 * All.Timebase_interval);
  SphP[gas].FlagFeedbackDtLimiter = 0;
  P[gas].TimeBin = 0;
  EXPECT_EQ(velta_get_SPHparticle_elapsed_time(gas), 0);
}

}  // namespace
