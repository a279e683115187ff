/* Star formation, the selection of active stars, star smoothing lengths and
 * host virial temperatures, in a non-comoving run with h = 0.7 (and one
 * comoving case for the overdensity test):
 *  - the rate against the surface-density law with Sigma_g = sqrt(gamma P/G),
 *    computed here from the physical constants, below and above the
 *    high-density threshold, and the star-forming test's thresholds;
 *  - 10^4 identical gas particles form the expected fraction of stars, and
 *    exactly the particles whose ID draws it, on 1 and 3 tasks;
 *  - four generations: three spawns of a quarter of the mass, then the
 *    conversion, with the bin lists, counts, active chain and tree intact;
 *  - the classification of active stars (case table) and the chain order;
 *  - star smoothing lengths against brute-force kernel sums over all gas;
 *  - the host temperature of stars in dark matter with Maxwellian
 *    velocities against the dispersion they were drawn with. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "box_util.h"
#include "gather_util.h"
#include "kernel.h"
#include "proto.h"
#include "tree_support.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"
#include "velta/velta_yields.h"

namespace {

/* constants of the checks, independent of the code's */
const double K_B = 1.38066e-16, M_P = 1.6726e-24, G_CGS = 6.672e-8, MSUN = 1.989e33, PC = 3.085678e18,
             YR = 3.155e7;
const double H = 0.7;
const double X_H = 0.752;

std::vector<int> sendcount_matrix_store;
struct global_data_all_processes Settings;

void model_settings(void)
{
  All.HubbleParam = H;
  All.UnitLength_in_cm = 3.085678e21;
  All.UnitMass_in_g = 1.989e43;
  All.UnitVelocity_in_cm_per_s = 1e5;
  All.GravityConstantInternal = 0;
  All.MinGasTemp = 100;
  All.Omega0 = 0.3;
  All.OmegaLambda = 0.7;
  All.OmegaBaryon = 0.04;
  All.InitAbundance_Hydrogen = X_H;

  All.EOS_NormPhysDens_HpCM3 = 0.1;
  All.EOS_Jeans_GammaEffective = 4.0 / 3;
  All.EOS_Cool_GammaEffective = 1.0;
  All.EOS_Jeans_MinPhysDens_HpCM3 = 0.1;
  All.EOS_Cool_MinPhysDens_HpCM3 = 1e-5;
  All.EOS_Jeans_TempNorm_K = 8000;
  All.EOS_Cool_TempNorm_K = 8000;
  All.EOS_Cool_MinOverDens = 10;
  All.EOS_Jeans_MinOverDens = 10;

  All.SF_SchmidtLawCoeff_MSUNpYRpKPC2 = 1.515e-4;
  All.SF_SchmidtLawExponent = 1.4;
  All.SF_SchmidtLawHighDensExponent = 2.0;
  All.SF_SchmidtLawHighDensThresh_HpCM3 = 1e3;
  All.SF_THRESH_TempMargin_DEX = 0.5;
  All.SF_THRESH_MaxPhysDens_HpCM3 = 1e5;
  All.SF_THRESH_MaxPhysDensOn = 0;
  All.SF_THRESH_MinPhysDens_HpCM3 = 0.1;
  All.SF_THRESH_MinOverDens = 57.7;
  All.SF_THRESH_MetDepSFThreshSlope = -0.64;
  All.SF_THRESH_MetDepSFThreshNorm_HpCM3 = 0.1;
  All.SF_THRESH_MetDepSFThreshMaxThresh_HpCM3 = 10.0;
  All.Generations = 1;
  All.StarformationOn = 1;

  strcpy(All.IMF_Model, "Chabrier");
  strcpy(All.IMF_LifetimeModel, "PM93");
  All.IMF_Exponent = 2.0;
  All.IMF_MinMass_MSUN = 0.1;
  All.IMF_MaxMass_MSUN = 100;
  All.SNII_MinMass_MSUN = 6;
  All.SNII_MaxMass_MSUN = 100;
  All.SNII_WindDelay_YR = 3e7;
  All.StellarEvolutionCut_Gyr = 0.1;
  All.StellarEvolutionCut_Gyr_2 = 1.0;
  All.StellarEvolutionTimestepInterval = 3;
  All.StellarEvolutionTimestepInterval_2 = 5;
  All.DesNumNgbStar = 48;
  All.DesNumNgbYoungStar = 64;
  All.DesNumNgb = 32;
  All.MaxNumNgbDeviation = 1;
  All.MinGasHsml = 0.01;
  All.ComovingIntegrationOn = 0;
  All.Time = 1.0;
  All.TimeStep = 0;
}

class StarsEnvironment : public testing::Environment {
  void SetUp() override
  {
    tree_test_environment();
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
    Sendcount_matrix = sendcount_matrix_store.data();
    All.BufferSize = 16;
    model_settings();
    capture_task0_output([]() {
      set_units();
      set_velta_units();
      velta_init_imf();
    });
    set_cosmo_factors_for_current_time();
    FdSfr = ThisTask == 0 ? tmpfile() : nullptr;
    Settings = All;
  }
};
testing::Environment *const stars_env = testing::AddGlobalTestEnvironment(new StarsEnvironment);

class Stars : public ::testing::Test {
 protected:
  void SetUp() override
  {
    All = Settings;
    Sendcount_matrix = sendcount_matrix_store.data();
    set_cosmo_factors_for_current_time();
  }
};

/* ---- gas helpers ---- */

double code_density_of_nH(double n_h)
{
  return n_h * M_P / X_H / (H * H * All.UnitMass_in_g / pow(All.UnitLength_in_cm, 3));
}

/* gas particle i at hydrogen density n_h, on the entropy floor times f */
void put_gas_state(int i, double n_h, double metallicity, double floor_factor)
{
  struct sph_particle_data *g = &SphP[i];
  g->Density = code_density_of_nH(n_h);
  g->WeightedDensity = g->Density;
  g->Metallicity = metallicity;
  g->Entropy = velta_get_eos_entropy_floor(i) * floor_factor;
  g->EntropyPred = g->Entropy;
  g->SfFlag = 0;
  g->FlagFeedbackDtLimiter = 0;
}

/* every local particle in index order */
void make_all_active(void)
{
  FirstActiveParticle = -1;
  NumForceUpdate = 0;
  for(int i = NumPart - 1; i >= 0; i--)
    {
      NextActiveParticle[i] = FirstActiveParticle;
      FirstActiveParticle = i;
      NumForceUpdate++;
    }
}

/* The surface-density law for a self-gravitating layer of pressure P:
 * the gas consumption rate per unit gas mass, per second. */
double law_rate_per_mass(double p_cgs, double A, double n)
{
  double sigma_cgs = sqrt(5.0 / 3 * p_cgs / G_CGS);
  double msun_per_pc2 = MSUN / (PC * PC);
  double sigma_pc2 = sigma_cgs / msun_per_pc2;      /* Msun/pc^2 */
  double sfr_kpc2 = A * pow(sigma_pc2, n);           /* Msun/yr/kpc^2 */
  return sfr_kpc2 / (sigma_pc2 * 1e6) / YR;
}

double pressure_cgs_of(int i)
{
  double unit_pressure = H * H * All.UnitMass_in_g / pow(All.UnitLength_in_cm, 3) * pow(All.UnitVelocity_in_cm_per_s, 2);
  return SphP[i].EntropyPred * pow(SphP[i].WeightedDensity, 5.0 / 3) * unit_pressure;
}

double mass_in_msun(double m)
{
  return m * All.UnitMass_in_g / H / MSUN;
}

/* ---- star formation ---- */

/* first of the star-formation calls of the process: its log line is written */
struct Formed {
  MyIDType id;
  int type;
  double mass, initial_mass, birth, prob;
};

TEST_F(Stars, IdenticalGasFormsTheExpectedFractionWhateverTheTaskCount)
{
  const int N = 10000;
  std::vector<Proto> all;
  for(int n = 0; n < N; n++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_GAS;
      q.id = 1 + (MyIDType) n;
      q.mass = 0.002;
      q.timebin = 10;
      q.pos[0] = q.pos[1] = q.pos[2] = 50;
      all.push_back(q);
    }
  int room = N / NTask + 10;
  bind_capacities(room, room, room, 1);
  load_particles(all, [](size_t index, const Proto &) { return (int) (index % NTask); });
  for(int i = 0; i < NumPart; i++)
    put_gas_state(i, 1.0, 0.01, 1.0);
  reconstruct_timebins();
  make_all_active();
  long long gas_before = All.TotN_gas;

  /* a step over which the law turns 30 % of the mass into stars */
  double rate = law_rate_per_mass(pressure_cgs_of(0), 1.515e-4, 1.4);
  double dt_code = 0.3 / (rate * All.UnitLength_in_cm / All.UnitVelocity_in_cm_per_s / H);
  All.Timebase_interval = dt_code / 1024;

  std::string out = capture_task0_output([]() { velta_sfr(); });

  std::vector<Formed> local;
  double expected_mass = 0;
  for(int i = 0; i < NumPart; i++)
    {
      Formed f;
      f.id = P[i].ID;
      f.type = P[i].Type;
      f.mass = P[i].Mass;
      f.initial_mass = f.birth = 0;
      /* the probability that the rate gives: mass expected over the step / particle mass */
      f.prob = SphP[i].Sfr * dt_code * All.UnitLength_in_cm / All.UnitVelocity_in_cm_per_s / H / YR /
               mass_in_msun(P[i].Mass);
      if(P[i].Type == PARTTYPE_STAR)
        {
          const met_particle_data &m = MetP[P[i].MetID];
          EXPECT_EQ(m.PID, (unsigned) i);
          f.initial_mass = m.InitialMass;
          f.birth = m.StarBirthTime;
          EXPECT_EQ(m.Metallicity, 0.01);
          EXPECT_NEAR(m.BirthDensity, code_density_of_nH(1.0) * H * H, 1e-12 * m.BirthDensity);
        }
      local.push_back(f);
      expected_mass += SphP[i].Sfr / (All.UnitMass_in_g / H / MSUN) * (dt_code * All.UnitLength_in_cm /
                                                                          All.UnitVelocity_in_cm_per_s / H / YR);
    }
  std::vector<Formed> formed = gather_sorted_by_id(local);
  ASSERT_EQ((int) formed.size(), N);

  double p = 0.3;
  int nstars = 0;
  for(const Formed &f : formed)
    {
      /* the decision is the particle's own draw from the shared table */
      double rnd = RndTable[(f.id + 1) % RANDOM_TABLE_LENGTH];
      bool got = f.type == PARTTYPE_STAR;
      EXPECT_NEAR(f.prob, p, 3e-4 * p);
      if(fabs(rnd - f.prob) > 1e-9)
        {
          EXPECT_EQ(got, f.prob > rnd) << f.id;
        }
      if(got)
        {
          nstars++;
          EXPECT_EQ(f.initial_mass, 0.002);
          EXPECT_EQ(f.birth, All.Time);
        }
    }
  double sigma = sqrt(N * p * (1 - p));
  EXPECT_LT(fabs(nstars - N * p), 3 * sigma) << nstars;

  /* counts and totals follow; converted particles wait in the gas block */
  int local_converted = Stars_converted, converted;
  MPI_Allreduce(&local_converted, &converted, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(converted, nstars);
  EXPECT_EQ(All.TotN_gas, gas_before - nstars);
  EXPECT_EQ(All.TotN_stars, nstars);
  EXPECT_EQ(N_stars, Stars_converted);
  int gas_in_bin = 0;
  for(int i = 0; i < NumPart; i++)
    gas_in_bin += P[i].Type == PARTTYPE_GAS;
  EXPECT_EQ(TimeBinCountSph[10], gas_in_bin);
  if(ThisTask == 0)
    {
      EXPECT_NE(out.find("converted " + std::to_string(nstars) + " gas particles into stars"), std::string::npos)
          << out;
    }

  /* the log line: expected and formed mass in code units */
  double expected_total;
  MPI_Allreduce(&expected_mass, &expected_total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  if(ThisTask == 0)
    {
      fflush(FdSfr);
      rewind(FdSfr);
      char line[512];
      std::string last;
      while(fgets(line, sizeof line, FdSfr))
        last = line;
      double t, m_exp, sfr_tot, sfr_act, m_formed;
      ASSERT_EQ(sscanf(last.c_str(), "%lf %lf %lf %lf %lf", &t, &m_exp, &sfr_tot, &sfr_act, &m_formed), 5) << last;
      EXPECT_EQ(t, All.Time);
      EXPECT_NEAR(m_exp, 0.3 * 0.002 * N, 3e-4 * m_exp);
      EXPECT_NEAR(m_exp, expected_total, 1e-4 * m_exp);
      EXPECT_NEAR(m_formed, 0.002 * nstars, 1e-4 * m_formed);
      fseek(FdSfr, 0, SEEK_END);
    }
}

TEST_F(Stars, RateFollowsTheSurfaceDensityLawAcrossTheHighDensityThreshold)
{
  const double n_h[] = {0.5, 5, 50, 500, 999.9, 1000.1, 5000, 3e4};
  const int ncase = (int) (sizeof n_h / sizeof n_h[0]);
  bind_capacities(ncase + 4, ncase + 4, ncase + 4, 1);
  for(int c = 0; c < ncase + 3; c++)
    {
      int i = NumPart++;
      N_gas++;
      memset(&P[i], 0, sizeof P[i]);
      P[i].Type = PARTTYPE_GAS;
      P[i].ID = 1000 + c;
      P[i].Mass = 0.01 * (1 + c);
      P[i].TimeBin = 10;
    }
  for(int c = 0; c < ncase; c++)
    put_gas_state(c, n_h[c], 0.01, 1.0);
  /* not star-forming: too hot, below the metal-free threshold, below the
   * threshold of its metallicity */
  put_gas_state(ncase, 50, 0.01, 3.2);
  put_gas_state(ncase + 1, 9.9, 0.0, 1.0);
  put_gas_state(ncase + 2, 0.0355, 0.01, 1.0);
  reconstruct_timebins();
  make_all_active();
  All.Timebase_interval = 1e-9;
  All.StarformationOn = 0; /* rates only: nothing may form */

  capture_task0_output([]() { velta_sfr(); });

  /* the high-density law starts from the pressure of the equation of state
   * at its threshold: P = rho (2/3) u with u = 1.5 k T / (1.22 m_p) */
  double rho_norm = M_P * 0.1 / X_H;
  double p_norm = rho_norm * 2.0 / 3 * 1.5 * K_B * 8000 / (1.22 * M_P);
  double p_thresh = p_norm * pow(1e3 / 0.1, 4.0 / 3);
  double A = 1.515e-4;

  double sfr_sum = 0;
  for(int c = 0; c < ncase; c++)
    {
      SCOPED_TRACE(n_h[c]);
      double p = pressure_cgs_of(c);
      double rate = law_rate_per_mass(p, A, 1.4);
      if(n_h[c] > 1e3)
        rate = law_rate_per_mass(p_thresh, A, 1.4) * pow(p / p_thresh, (2.0 - 1) / 2);
      double want = rate * YR * mass_in_msun(P[c].Mass);
      EXPECT_NEAR(SphP[c].Sfr, want, 2e-4 * want);
      EXPECT_EQ(SphP[c].SfFlag, All.Time);
      EXPECT_EQ(P[c].Type, PARTTYPE_GAS);
      sfr_sum += SphP[c].Sfr;
    }
  for(int c = ncase; c < ncase + 3; c++)
    {
      EXPECT_EQ(SphP[c].Sfr, 0) << c;
      EXPECT_EQ(SphP[c].SfFlag, 0) << c;
    }
  EXPECT_NEAR(TimeBinSfr[10], sfr_sum, 1e-12 * sfr_sum);

  /* for gas on the equation of state the two laws meet at the threshold
   * (up to the different mean weights of the floor and of the law's norm) */
  double per_mass_below = SphP[4].Sfr / P[4].Mass, per_mass_above = SphP[5].Sfr / P[5].Mass;
  EXPECT_NEAR(per_mass_above / per_mass_below, 1.0, 5e-3);
  EXPECT_EQ(N_stars, 0);
}

TEST_F(Stars, StarFormingTestAndItsHistory)
{
  bind_capacities(4, 4, 1, 1);
  NumPart = N_gas = 1;
  memset(&P[0], 0, sizeof P[0]);
  P[0].Type = PARTTYPE_GAS;
  P[0].Mass = 1;

  struct Case {
    double n_h, z, floor_factor;
    int want;
  } cases[] = {
      {9.9, 0.0, 1.0, 0},     /* metal free: threshold MaxThresh = 10 */
      {10.1, 0.0, 1.0, 1},
      {0.099, 0.002, 1.0, 0}, /* Z = 0.002: min(MaxThresh, Norm) = 0.1 */
      {0.101, 0.002, 1.0, 1},
      {5.0, 0.02, 3.1, 1},    /* within the margin 10^0.5 of the floor */
      {5.0, 0.02, 3.2, 0},
  };
  for(const Case &c : cases)
    {
      put_gas_state(0, c.n_h, c.z, c.floor_factor);
      All.SF_Entropy_Margin = pow(10.0, 0.5);
      EXPECT_EQ(velta_get_eos_flag(0), c.want) << c.n_h << " " << c.z << " " << c.floor_factor;
    }
  double thresh = velta_get_metallicity_dependent_sf_threshold(0);
  EXPECT_NEAR(thresh, std::min(code_density_of_nH(10), code_density_of_nH(0.1) * pow(0.02 / 0.002, -0.64)),
              1e-12 * thresh);

  /* a comoving run also asks for the overdensity, on the comoving density */
  All.ComovingIntegrationOn = 1;
  All.Time = 0.02;
  set_cosmo_factors_for_current_time();
  SphP[0].Metallicity = 0.01;
  SphP[0].Density = 0.5 * All.OverDensThresh;
  ASSERT_GT(SphP[0].Density * All.cf_a3inv, velta_get_metallicity_dependent_sf_threshold(0));
  SphP[0].Entropy = 0.5 * velta_get_eos_entropy_floor(0);
  EXPECT_EQ(velta_get_eos_flag(0), 0);
  SphP[0].Density = 2 * All.OverDensThresh;
  SphP[0].Entropy = 0.5 * velta_get_eos_entropy_floor(0);
  EXPECT_EQ(velta_get_eos_flag(0), 1);

  /* the flag records when star formation started and stopped */
  struct History {
    double stored;
    int eos;
    double want;
  } history[] = {{0, 0, 0}, {0, 1, 0.02}, {0.01, 1, 0.01}, {0.01, 0, -0.02}, {-0.01, 0, -0.01}, {-0.01, 1, 0.02}};
  for(const History &h : history)
    {
      SphP[0].SfFlag = h.stored;
      EXPECT_EQ(velta_get_Sf_flag(0, h.eos), h.want) << h.stored << " " << h.eos;
      EXPECT_EQ(SphP[0].SfFlag, h.stored);
    }
}

/* Every bin list, count, the active chain and the tree hold every local
 * particle once; empty when all is consistent. */
std::string bookkeeping_fault(void)
{
  std::vector<int> in_bin(NumPart, 0);
  for(int b = 0; b < NTIMEBINS; b++)
    {
      int count = 0, gas = 0, prev = -1, last = -1;
      for(int i = FirstInTimeBin[b]; i >= 0; i = NextInTimeBin[i])
        {
          if(i >= NumPart || P[i].TimeBin != b || PrevInTimeBin[i] != prev)
            return "bin list " + std::to_string(b) + " broken at " + std::to_string(i);
          in_bin[i]++;
          count++;
          gas += P[i].Type == PARTTYPE_GAS;
          prev = last = i;
        }
      if(count != TimeBinCount[b] || gas != TimeBinCountSph[b] || last != LastInTimeBin[b])
        return "bin " + std::to_string(b) + " counts " + std::to_string(count) + "/" +
               std::to_string(TimeBinCount[b]) + " gas " + std::to_string(gas) + "/" +
               std::to_string(TimeBinCountSph[b]);
    }
  std::vector<int> in_chain(NumPart, 0), in_tree(NumPart, 0);
  int n = 0;
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      in_chain[i]++;
      n++;
    }
  if(n != NumForceUpdate)
    return "active chain length " + std::to_string(n) + " but NumForceUpdate " + std::to_string(NumForceUpdate);
  for(int no = All.MaxPart; no >= 0;)
    {
      if(no < All.MaxPart)
        {
          in_tree[no]++;
          no = Nextnode[no];
        }
      else if(tree_is_node(no))
        no = Nodes[no].u.d.nextnode;
      else
        no = Nextnode[no - MaxNodes];
    }
  for(int i = 0; i < NumPart; i++)
    if(in_bin[i] != 1 || in_chain[i] != 1 || in_tree[i] != 1)
      return "particle " + std::to_string(i) + " in bins " + std::to_string(in_bin[i]) + ", chain " +
             std::to_string(in_chain[i]) + ", tree " + std::to_string(in_tree[i]);
  for(int k = 0; k < N_stars; k++)
    if(MetP[k].PID >= (unsigned) NumPart || P[MetP[k].PID].Type != PARTTYPE_STAR || P[MetP[k].PID].MetID != (unsigned) k)
      return "star record " + std::to_string(k) + " cross index";
  return "";
}

TEST_F(Stars, FourGenerationsSpawnThreeQuartersThenConvert)
{
  const MyIDType ID0 = 4242;
  std::vector<Proto> all = tree_particle_set(TreeSet::Random, 600, 99);
  for(Proto &q : all)
    {
      q.timebin = 10;
      if(q.type == PARTTYPE_STAR || q.type == PARTTYPE_BH)
        q.type = PARTTYPE_DM;
    }
  Proto q = all[0];
  q.type = PARTTYPE_GAS;
  q.id = ID0;
  q.mass = 1.0;
  q.pos[0] = 31;
  q.pos[1] = 47;
  q.pos[2] = 59;
  all.push_back(q);
  tree_load_and_decompose(all);
  force_treebuild(NumPart, nullptr);
  Sendcount_matrix = sendcount_matrix_store.data();

  All.Generations = 4;
  All.SF_THRESH_MaxPhysDensOn = 1;
  All.Timebase_interval = 1e-9;
  /* the parent's element masses, smoothed element masses and masses from
   * each channel, for its mass of 1 */
  const double element[BG_NELEMENTS] = {0.70, 0.28, 3e-3, 1e-3, 8e-3, 2e-3, 1e-3, 1e-3, 2e-3};
  const double smoothed[BG_NELEMENTS] = {0.71, 0.27, 2e-3, 2e-3, 7e-3, 1e-3, 2e-3, 3e-3, 1e-3};
  const double from_snia = 1e-3, from_snii = 4e-3, from_agb = 2e-3;
  for(int i = 0; i < N_gas; i++)
    {
      put_gas_state(i, P[i].ID == ID0 ? 2e5 : 1e-3, 0.01, 1.0);
      if(P[i].ID == ID0)
        {
          for(int k = 0; k < BG_NELEMENTS; k++)
            {
              SphP[i].Metals[k] = element[k];
              SphP[i].MetalsSmoothed[k] = smoothed[k];
            }
          SphP[i].MassFromSNIa = from_snia;
          SphP[i].MassFromSNII = from_snii;
          SphP[i].MassFromAGB = from_agb;
        }
    }
  reconstruct_timebins();
  make_all_active();
  long long tot_before = All.TotNumPart, gas_before = All.TotN_gas;
  ASSERT_EQ(bookkeeping_fault(), "");

  const MyIDType step = (MyIDType) 1 << 30; /* 2 generation bits below bit 32 */
  for(int event = 1; event <= 4; event++)
    {
      SCOPED_TRACE(event);
      capture_task0_output([]() { velta_sfr(); });
      EXPECT_EQ(bookkeeping_fault(), "");

      std::vector<Formed> local;
      for(int i = 0; i < NumPart; i++)
        if((P[i].ID & (step - 1)) == ID0)
          local.push_back({P[i].ID, P[i].Type, P[i].Mass,
                           P[i].Type == PARTTYPE_STAR ? MetP[P[i].MetID].InitialMass : 0.0, 0.0, 0.0});
      std::vector<Formed> family = gather_sorted_by_id(local);
      ASSERT_EQ((int) family.size(), std::min(event, 3) + 1);
      for(int k = 0; k < (int) family.size(); k++)
        {
          EXPECT_EQ(family[k].id, ID0 + k * step);
          EXPECT_NEAR(family[k].mass, k < event ? 0.25 : 1.0 - 0.25 * event, 1e-15);
          bool star = k < event;
          EXPECT_EQ(family[k].type, star ? PARTTYPE_STAR : PARTTYPE_GAS);
          if(star)
            {
              EXPECT_NEAR(family[k].initial_mass, 0.25, 1e-15);
            }
        }
      EXPECT_EQ(All.TotNumPart, tot_before + std::min(event, 3));
      EXPECT_EQ(All.TotN_stars, event);
      EXPECT_EQ(All.TotN_gas, gas_before - (event == 4 ? 1 : 0));

      /* every member keeps the parent's abundances: element and channel
       * masses in proportion to its mass (smoothed ones of a star to its
       * initial mass), so that the family holds the parent's in all */
      struct Elements {
        MyIDType id;
        double mass, metals[BG_NELEMENTS], smoothed[BG_NELEMENTS], snia, snii, agb;
      };
      std::vector<Elements> mine;
      for(int i = 0; i < NumPart; i++)
        if((P[i].ID & (step - 1)) == ID0)
          {
            Elements e;
            e.id = P[i].ID;
            bool is_star = P[i].Type == PARTTYPE_STAR;
            const met_particle_data *m = is_star ? &MetP[P[i].MetID] : nullptr;
            const sph_particle_data *g = is_star ? nullptr : &SphP[i];
            e.mass = P[i].Mass;
            for(int k = 0; k < BG_NELEMENTS; k++)
              {
                e.metals[k] = is_star ? m->Metals[k] : g->Metals[k];
                e.smoothed[k] = is_star ? m->MetalsSmoothed[k] : g->MetalsSmoothed[k];
              }
            e.snia = is_star ? m->MassFromSNIa : g->MassFromSNIa;
            e.snii = is_star ? m->MassFromSNII : g->MassFromSNII;
            e.agb = is_star ? m->MassFromAGB : g->MassFromAGB;
            mine.push_back(e);
          }
      std::vector<Elements> members = gather_sorted_by_id(mine);
      double total[BG_NELEMENTS] = {0};
      for(const Elements &e : members)
        {
          SCOPED_TRACE("ID " + std::to_string(e.id));
          for(int k = 0; k < BG_NELEMENTS; k++)
            {
              EXPECT_NEAR(e.metals[k], element[k] * e.mass, 1e-15) << k;
              EXPECT_NEAR(e.smoothed[k], smoothed[k] * e.mass, 1e-15) << k;
              total[k] += e.metals[k];
            }
          EXPECT_NEAR(e.snia, from_snia * e.mass, 1e-15);
          EXPECT_NEAR(e.snii, from_snii * e.mass, 1e-15);
          EXPECT_NEAR(e.agb, from_agb * e.mass, 1e-15);
        }
      for(int k = 0; k < BG_NELEMENTS; k++)
        EXPECT_NEAR(total[k], element[k], 1e-15) << k;
    }
}

/* ---- the selection of active stars ---- */

TEST_F(Stars, ClassificationOfActiveStars)
{
  /* one unit of internal time is one Gyr, so ages are differences of times */
  All.UnitTime_in_s = 3.155e16;
  All.HubbleParam = 1;
  All.UnitMass_in_g = 1.989e43;
  All.Timebase_interval = 1.0 / 1024;
  All.Time = 2.0;
  set_cosmo_factors_for_current_time();
  double delay = All.SNII_WindDelay_YR * 1e-9;
  All.StellarEvolutionCut_Gyr = 0.125; /* exact in binary, like the ages below */
  double cut = All.StellarEvolutionCut_Gyr;

  struct Case {
    double age, age_begstep;
    int bin, counter;
    int want_flag, want_counter;
  } cases[] = {
      {0.5, cut, 5, 7, do_enrich, 7},                   /* at the cut: enriches, counter untouched */
      {0.5, cut + 1e-9, 5, 1, no_stellar_physics, 2},   /* just above: every third active step */
      {0.5, cut + 1e-9, 5, 2, do_enrich, 3},
      {2.0, 1.5, 5, 9, do_enrich, 10},                  /* beyond the second cut: every fifth */
      {2.0, 1.5, 5, 10, no_stellar_physics, 11},
      {delay - 1e-6, 0.0, 6, 0, do_enrich, 0},          /* the delay not yet reached */
      {delay + 1e-6, 0.0, 6, 0, do_enrich_and_feedback, 0},
      {delay + 1e-6, 0.0, 0, 0, do_enrich, 0},          /* bin 0 never steps */
      {delay + 0.07, 0.0, 6, 0, do_enrich, 0},          /* crossed in an earlier step (dt = 1/16) */
      {delay + 0.06, 0.0, 6, 0, do_enrich_and_feedback, 0},
      {delay + 0.06, 0.5, 6, 1, do_feedback, 2},        /* feedback without enrichment */
  };
  int ncase = (int) (sizeof cases / sizeof cases[0]);
  bind_capacities(ncase + 1, 1, ncase, 1);
  std::vector<stellarphysicsdata> physics(ncase + 1);
  std::vector<int> next_star(ncase + 1, -7);
  StellarPhysics = physics.data();
  NextActiveStar = next_star.data();

  /* a gas particle in between, to see that only stars are chained */
  for(int c = 0; c <= ncase; c++)
    {
      int i = NumPart++;
      memset(&P[i], 0, sizeof P[i]);
      P[i].Type = c == 4 ? PARTTYPE_GAS : PARTTYPE_STAR;
      P[i].Mass = 1;
    }
  N_gas = 0;
  int k = 0;
  std::vector<int> slot(ncase);
  for(int i = 0, c = 0; i <= ncase; i++)
    {
      if(P[i].Type != PARTTYPE_STAR)
        continue;
      slot[c] = i;
      P[i].TimeBin = cases[c].bin;
      P[i].MetID = k;
      met_particle_data &m = MetP[k++];
      memset(&m, 0, sizeof m);
      m.PID = i;
      m.StarBirthTime = All.Time - cases[c].age;
      m.LastEnrich_aexp = m.StarBirthTime + cases[c].age_begstep;
      m.StellarEvolutionCounter = cases[c].counter;
      m.InitialMass = 2.0;
      c++;
    }
  N_stars = k;
  /* the active list runs backwards through the slots */
  FirstActiveParticle = -1;
  for(int i = 0; i < NumPart; i++)
    {
      NextActiveParticle[i] = FirstActiveParticle;
      FirstActiveParticle = i;
    }

  velta_select_active_stars();

  double specific = integrate_imf(log10(6.0), log10(100.0), 0, 0);
  std::vector<int> want_chain;
  for(int i = NumPart - 1; i >= 0; i--)
    if(P[i].Type == PARTTYPE_STAR && StellarPhysics[i].dostellarphysics != no_stellar_physics)
      want_chain.push_back(i);
  for(int c = 0; c < ncase; c++)
    {
      SCOPED_TRACE(c);
      int i = slot[c];
      const met_particle_data &m = MetP[P[i].MetID];
      EXPECT_EQ(StellarPhysics[i].dostellarphysics, cases[c].want_flag);
      EXPECT_EQ(m.StellarEvolutionCounter, cases[c].want_counter);
      EXPECT_NEAR(StellarPhysics[i].age_of_star_in_Gyr, cases[c].age, 1e-12);
      EXPECT_NEAR(StellarPhysics[i].age_of_star_in_Gyr_begstep, cases[c].age_begstep, 1e-12);
      bool feedback = cases[c].want_flag == do_feedback || cases[c].want_flag == do_enrich_and_feedback;
      /* 2 internal masses of 1e10 Msun */
      EXPECT_NEAR(m.Num_SNe, feedback ? specific * 2e10 : 0.0, 1e-9 * specific * 2e10);
    }
  std::vector<int> chain;
  for(int i = FirstActiveStar; i >= 0; i = NextActiveStar[i])
    chain.push_back(i);
  EXPECT_EQ(chain, want_chain);
  EXPECT_EQ(LocalNActiveStars, (int) want_chain.size());
  FirstActiveStar = -1;
  StellarPhysics = nullptr;
  NextActiveStar = nullptr;
}

/* ---- star smoothing lengths ---- */

struct GasPoint {
  MyIDType id;
  double mass, pos[3];
};

struct StarResult {
  MyIDType id;
  double hsml, numngb, density, dhsml, oldhsml;
  int timebin;
};

TEST_F(Stars, StarSmoothingLengthsHoldTheirNeighbourTargets)
{
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::vector<Proto> all;
  for(int n = 0; n < 3000; n++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_GAS;
      q.id = 1 + (MyIDType) n;
      q.mass = 0.5 + 0.25 * (double) (n % 3);
      q.timebin = 6;
      for(int k = 0; k < 3; k++)
        q.pos[k] = 100 * uni(rng);
      all.push_back(q);
    }
  const int NSTAR = 12;
  for(int s = 0; s < NSTAR; s++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_STAR;
      q.id = 100000 + (MyIDType) s;
      q.mass = 1;
      q.timebin = 6;
      for(int k = 0; k < 3; k++)
        q.pos[k] = s == 0 ? 0.2 : 100 * uni(rng); /* one star at a corner of the box */
      all.push_back(q);
    }
  tree_load_and_decompose(all);
  force_treebuild(NumPart, nullptr);
  Sendcount_matrix = sendcount_matrix_store.data();
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_GAS && P[i].ID % 97 == 0)
      P[i].Mass = 0; /* gas about to be removed does not count */

  std::vector<stellarphysicsdata> physics(NumPart);
  std::vector<int> next_star(NumPart, -1);
  StellarPhysics = physics.data();
  NextActiveStar = next_star.data();
  FirstActiveStar = -1;
  int local = 0;
  for(int i = NumPart - 1; i >= 0; i--)
    if(P[i].Type == PARTTYPE_STAR)
      {
        /* old and young stars have different targets */
        physics[i].age_of_star_in_Gyr = P[i].ID % 2 ? 0.05 : 0.5;
        P[i].Hsml = 1.0 + 0.3 * (double) (P[i].ID % 5);
        NextActiveStar[i] = FirstActiveStar;
        FirstActiveStar = i;
        local++;
      }
  LocalNActiveStars = local;
  MPI_Allreduce(&local, &TotalNActiveStars, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  All.MaxNumNgbDeviation = 0.5;

  capture_task0_output([]() { velta_star_density(); });

  std::vector<GasPoint> gas_local;
  std::vector<StarResult> res_local;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_GAS)
      gas_local.push_back({P[i].ID, P[i].Mass, {P[i].Pos[0], P[i].Pos[1], P[i].Pos[2]}});
    else if(P[i].Type == PARTTYPE_STAR)
      {
        const met_particle_data &m = MetP[P[i].MetID];
        res_local.push_back({P[i].ID, P[i].Hsml, P[i].NumNgb, m.Density, m.dDhsmlDensityFactor, m.OldHsml,
                             P[i].TimeBin});
      }
  std::vector<GasPoint> gas = gather_sorted_by_id(gas_local);
  std::vector<StarResult> res = gather_sorted_by_id(res_local);
  std::vector<Proto> stars(all.end() - NSTAR, all.end());
  ASSERT_EQ((int) res.size(), NSTAR);

  for(int s = 0; s < NSTAR; s++)
    {
      const StarResult &r = res[s];
      SCOPED_TRACE(r.id);
      EXPECT_EQ(r.timebin, 6);
      EXPECT_EQ(r.oldhsml, 1.0 + 0.3 * (double) (r.id % 5));
      double h = r.hsml, ngb = 0, rho = 0, drho = 0;
      for(const GasPoint &g : gas)
        {
          if(g.mass == 0)
            continue;
          double d[3];
          for(int k = 0; k < 3; k++)
            d[k] = nearest_image(g.pos[k] - stars[s].pos[k], 100.0);
          double rr = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
          if(rr >= h)
            continue;
          double q = rr / h;
          double w = wendland_kernel(rr, h);
          double dwdh = -3 * w / h + 21 / (2 * M_PI * h * h * h) * 20 * q * q * pow(1 - q, 3) / h;
          ngb += 4 * M_PI / 3 * h * h * h * w;
          rho += g.mass * w;
          drho += g.mass * dwdh;
        }
      double target = r.id % 2 ? 64 : 48;
      EXPECT_NEAR(r.numngb, ngb, 1e-9 * ngb);
      EXPECT_NEAR(r.density, rho, 1e-9 * rho);
      EXPECT_GT(r.numngb, target - 0.5);
      EXPECT_LT(r.numngb, target + 0.5);
      double f = drho * h / (3 * rho);
      EXPECT_NEAR(r.dhsml, 1 / (1 + f), 1e-8);
    }
  FirstActiveStar = -1;
  StellarPhysics = nullptr;
  NextActiveStar = nullptr;
}

/* ---- host virial temperatures ---- */

struct TvirResult {
  MyIDType id;
  double tvir;
};

std::vector<TvirResult> run_tvir(const std::vector<Proto> &all, void (*mode)(void))
{
  tree_load_and_decompose(all);
  force_treebuild(NumPart, nullptr);
  Sendcount_matrix = sendcount_matrix_store.data();

  std::vector<int> next_star(NumPart, -1);
  NextActiveStar = next_star.data();
  FirstActiveStar = -1;
  int local = 0;
  for(int i = NumPart - 1; i >= 0; i--)
    if(P[i].Type == PARTTYPE_STAR)
      {
        met_particle_data &m = MetP[P[i].MetID];
        /* every fourth star only enriches and keeps its old temperature */
        m.Num_SNe = P[i].ID % 4 == 3 ? 0.0 : 5.0;
        m.HostHalo.Tvir = -1;
        m.HostHalo.Tvir_Mass = 1000.0 + (double) P[i].ID;
        NextActiveStar[i] = FirstActiveStar;
        FirstActiveStar = i;
        local++;
      }
  LocalNActiveStars = local;
  MPI_Allreduce(&local, &TotalNActiveStars, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  capture_task0_output(mode);

  std::vector<TvirResult> res;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_STAR)
      res.push_back({P[i].ID, MetP[P[i].MetID].HostHalo.Tvir});
  FirstActiveStar = -1;
  NextActiveStar = nullptr;
  return gather_sorted_by_id(res);
}

const double SIGMA_1D = 30.0; /* km/s per component */
const double STAR_POS[][3] = {{20, 20, 20}, {50, 50, 50}, {80, 30, 60}, {35, 75, 15}, {65, 85, 85},
                              {10, 60, 40}, {90, 10, 90}, {50, 5, 70}};
const int NTSTAR = (int) (sizeof STAR_POS / sizeof STAR_POS[0]);

std::vector<Proto> maxwellian_halo_set(void)
{
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, SIGMA_1D);
  std::vector<Proto> all;
  /* uniform dark matter with a bulk flow; a little gas that must not count */
  for(int n = 0; n < 9000; n++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = n % 10 == 0 ? PARTTYPE_GAS : PARTTYPE_DM;
      q.id = 1 + (MyIDType) n;
      q.mass = 0.5;
      q.timebin = 6;
      for(int k = 0; k < 3; k++)
        {
          q.pos[k] = 100 * uni(rng);
          q.vel[k] = (q.type == PARTTYPE_GAS ? 1000.0 : 0.0) + 40.0 * k + gauss(rng);
        }
      all.push_back(q);
    }
  for(int s = 0; s < NTSTAR; s++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_STAR;
      q.id = 100000 + (MyIDType) s;
      q.mass = 1;
      q.timebin = 6;
      for(int k = 0; k < 3; k++)
        {
          q.pos[k] = STAR_POS[s][k];
          q.vel[k] = -25.0 * (k + 1); /* the star's own motion drops out */
        }
      all.push_back(q);
    }
  return all;
}

TEST_F(Stars, HostTemperatureFromTheDarkMatterVelocityDispersion)
{
  std::vector<Proto> all = maxwellian_halo_set();
  All.DesNumNgb = 48;
  All.MaxNumNgbDeviation = 2;
  All.DMParticleMass = 0.5; /* the mass of the halo's particles */
  All.Hubble = 1; /* gives a start radius of a few box units */
  All.G = 1;
  All.Omega0 = 1e-3;
  All.SofteningTable[PARTTYPE_STAR] = 0.1;
  std::vector<TvirResult> res = run_tvir(all, velta_stellar_feedback_set_tvir_from_dm_velocity_dispersion);
  ASSERT_EQ((int) res.size(), NTSTAR);

  /* 3 sigma^2 of the relative velocities, in cm/s, through mu m_p / (3 k)
   * of ionised primordial gas */
  double mu = 4 / (8 - 5 * (1 - X_H));
  double want = mu * M_P / (3 * K_B) * 3 * pow(SIGMA_1D * 1e5, 2);
  double sum_ratio = 0;
  int nfeedback = 0;
  for(const TvirResult &r : res)
    {
      SCOPED_TRACE(r.id);
      if(r.id % 4 == 3)
        {
          EXPECT_EQ(r.tvir, -1);
          continue;
        }
      /* about 200 weighted neighbours: the variance is known to ~ 8 % */
      EXPECT_NEAR(r.tvir / want, 1.0, 0.3);
      sum_ratio += r.tvir / want;
      nfeedback++;
    }
  EXPECT_NEAR(sum_ratio / nfeedback, 1.0, 0.12);

  /* the same temperatures on any task count: each run records its own and
   * compares with the other's, when that has run (the two runs take turns);
   * the second removes both records */
  std::string name = "stars_tvir_np" + std::to_string(NTask) + ".txt";
  if(ThisTask == 0)
    {
      FILE *fd = fopen((name + ".part").c_str(), "w");
      for(const TvirResult &r : res)
        fprintf(fd, "%llu %.17g\n", (unsigned long long) r.id, r.tvir);
      fclose(fd);
      rename((name + ".part").c_str(), name.c_str());
      std::string other_name = NTask == 1 ? "stars_tvir_np3.txt" : "stars_tvir_np1.txt";
      FILE *other = fopen(other_name.c_str(), "r");
      if(other)
        {
          unsigned long long id;
          double t;
          size_t k = 0;
          while(fscanf(other, "%llu %lf", &id, &t) == 2 && k < res.size())
            {
              EXPECT_EQ(id, res[k].id);
              EXPECT_NEAR(t, res[k].tvir, 1e-9 * fabs(t));
              k++;
            }
          fclose(other);
          /* compared once: a later run of either compares with a fresh one only */
          remove(other_name.c_str());
          remove(name.c_str());
        }
    }
}

TEST_F(Stars, HostTemperatureConstantAndFromHaloMass)
{
  std::vector<Proto> all = maxwellian_halo_set();
  std::vector<TvirResult> res = run_tvir(all, velta_stellar_feedback_set_tvir_constant);
  for(const TvirResult &r : res)
    EXPECT_EQ(r.tvir, r.id % 4 == 3 ? -1.0 : 1.0) << r.id;
  res = run_tvir(all, velta_stellar_feedback_set_tvir_from_halo_mass);
  for(const TvirResult &r : res)
    EXPECT_EQ(r.tvir, r.id % 4 == 3 ? -1.0 : 1000.0 + (double) r.id) << r.id;
}

TEST(StarKernel, WeightAndDistanceAtTheNearestImage)
{
  bind_capacities(2, 1, 1, 1);
  NumPart = 1;
  P[0].Pos[0] = 99.5;
  P[0].Pos[1] = 0.5;
  P[0].Pos[2] = 50;
  double pos[3] = {0.5, 99.7, 50.3};
  double r = sqrt(1.0 + 0.64 + 0.09);
  EXPECT_NEAR(neighbour_distance(pos, 0, 4.0), r, 1e-12);
  EXPECT_EQ(neighbour_distance(pos, 0, 1.5), -1);
  struct smoothing s = get_smoothing(2.0);
  double q = r / 2;
  EXPECT_NEAR(kernel_weight(pos, 0, s), 21 / (2 * M_PI * 8) * pow(1 - q, 4) * (1 + 4 * q), 1e-12);
  EXPECT_EQ(kernel_weight(pos, 0, get_smoothing(1.2)), -1);
}

}  // namespace
