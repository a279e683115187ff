/* Stellar feedback and enrichment on a cube of gas with star particles
 * placed in it (across the periodic boundary at x = 0), against brute-force
 * sums over all gas computed here from the gathered particles: the
 * neighbour weights, which gas each star heats (the random table decides a
 * pair by its two IDs) and by how much, and what every gas particle
 * receives from the enriching stars.  Agreement with brute force on 1 and 3
 * tasks makes the result independent of the task count; a tiny export
 * table forces repeated walks.  Settled with the step's heat, the heating
 * raises the thermal energy of all gas by the energy it states. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "box_util.h"
#include "gather_util.h"
#include "proto.h"
#include "test_util.h"
#include "tree_support.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"
#include "velta/velta_yields.h"

namespace {

// Backing store for the global Sendcount_matrix pointer, sized NTask × NTask in SetUp.
std::vector<int> sendcount_matrix_store;
// Storage for StellarPhysics and NextActiveStar, reassigned by every load to match that load's
// NumPart.
std::vector<stellarphysicsdata> stellar_physics_store;
std::vector<int> next_active_star_store;

// 96 = 3·32 is divisible by 2^1 … 2^5 but not by 64, so bins 6 and above are inactive.
constexpr integertime TI_NOW = 96; /* bins 1 to 5 are active here */
constexpr int STAR_BIN = 3;
// Stars get Hsml 6.0 to 6.7, so two spheres 15 apart (at most 13.4 across together) never overlap.
constexpr double STAR_HSML = 6.0;
constexpr double TIME_NOW = 0.5;
// Star s has ID STAR_ID0 + 17 s, so (id - STAR_ID0) / 17 recovers its index 0..7.
constexpr MyIDType STAR_ID0 = 500000;

// Runs once before all tests. Task 0 writes a fresh parameter file, and every task reads it.
// Units, chemistry, IMF and yields are then initialised, and the globals the stellar routines read
// are fixed.
class FeedbackEnvironment : public testing::Environment {
  void SetUp() override
  {
    std::string dir = "stars_feedback_np" + std::to_string(NTask);
    if(ThisTask == 0)
      {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/out");
        write_parameter_file(dir + "/param.txt", fixture_parameters(dir + "/out/"));
      }
    // The other tasks must not read the parameter file before task 0 has written it.
    MPI_Barrier(MPI_COMM_WORLD);
    read_parameter_file((dir + "/param.txt").c_str());

    tree_test_environment();
    set_units();
    set_velta_units();
    velta_init_chemistry();
    All.SNIa_Mode = 2;
    velta_init_imf();
    velta_init_yields();

    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    // The matrix starts as NTask × NTask zeros; load points Sendcount_matrix back at it after each
    // tree build.
    sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
    Sendcount_matrix = sendcount_matrix_store.data();

    All.ComovingIntegrationOn = 0;
    All.TopNodeAllocFactor = 5;
    All.Time = TIME_NOW;
    // Expansion factors of 1 make physical and code quantities equal in these tests.
    All.cf_atime = All.cf_a2inv = All.cf_a3inv = 1;
    All.cf_Hz = 2.3e-18;
    All.PhysDensThresh = 0.1;
    All.MinEgySpec = 0;
    All.velta_feedback_mode = THERMAL;
    All.velta_feedback_DeltaT = CONSTANT_DELTAT;

    /* the feedback log of the whole process: its header belongs to the
     * first call */
    FdStellarFeedback = ThisTask == 0 ? tmpfile() : nullptr;
  }
};
// Registering with gtest runs SetUp before the first test; gtest takes ownership of the
// environment.
testing::Environment *const feedback_env = testing::AddGlobalTestEnvironment(new FeedbackEnvironment);

/* ---- the particle set ---- */

double gas_density(MyIDType id)
{
  // Density runs from 0.02 to 0.038 by id % 37; for example, ID 47 gives 0.02 + 0.0005·10 = 0.025.
  return 0.02 + 0.0005 * (double) (id % 37);
}
double gas_entropy(MyIDType id)
{
  // Entropies run from 1000 to 1280 in steps of 10, by id % 29.
  return 1e3 * (1.0 + 0.01 * (double) (id % 29));
}
int gas_bin(MyIDType id)
{
  // Bin 3 is active at TI_NOW, while bins 6 and 8 are not. About two thirds of the gas therefore
  // sits in inactive bins and must be synchronised when heated.
  return id % 3 == 0 ? 3 : (id % 3 == 1 ? 6 : 8);
}
bool gas_massless(MyIDType id)
{
  // Gas IDs start at 10, so IDs 57, 107, … (one in fifty) become massless in load.
  return id % 50 == 7;
}
double star_metallicity(MyIDType id)
{
  // Zero for IDs divisible by 3; otherwise 0.002 × (id % 7). For example, STAR_ID0 (500000 % 3 =
  // 2, % 7 = 4) gets 0.008, and 500017 (divisible by 7) gets 0.
  return (id % 3 == 0) ? 0 : 0.002 * (double) (id % 7);
}

/* gas fills the cube [85, 115)^3 (wrapped); eight stars sit in it 15 apart,
 * so that their spheres do not overlap, or (packed) 4 apart */
std::vector<Proto> make_particles(bool packed, int ngas = 1600)
{
  std::vector<Proto> all;
  // A fixed seed gives the same positions in every call and for every task count.
  std::mt19937_64 rng(2718);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int n = 0; n < ngas; n++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_GAS;
      q.id = 10 + (MyIDType) n;
      for(int k = 0; k < 3; k++)
        {
          // Draws in [85, 115) wrap into [85, 100) and [0, 15), so the cube straddles the periodic
          // boundary at 0 on each axis.
          q.pos[k] = 85 + 30 * uni(rng);
          if(q.pos[k] >= 100)
            q.pos[k] -= 100;
          // Velocity components come from the ID; for ID 10 on axis 0, (10·2) % 11 = 9 gives 0.3·9
          // - 1.5 = 1.2.
          q.vel[k] = 0.3 * (double) ((q.id * (k + 2)) % 11) - 1.5;
        }
      // Masses are 1e-4 times 1, 1.25, 1.5 or 1.75, by id % 4.
      q.mass = 1e-4 * (1 + 0.25 * (double) (q.id % 4));
      q.timebin = gas_bin(q.id);
      q.ti_current = TI_NOW;
      all.push_back(q);
    }
  int s = 0;
  for(int a = 0; a < 2; a++)
    for(int b = 0; b < 2; b++)
      for(int c = 0; c < 2; c++)
        {
          Proto q;
          memset(&q, 0, sizeof q);
          q.type = PARTTYPE_STAR;
          q.id = STAR_ID0 + 17 * (MyIDType) s;
          double spacing = packed ? 4.0 : 15.0;
          // Unpacked stars sit at 92.5 and 107.5 (wrapped to 7.5) on each axis; packed ones sit at
          // 93 and 97, so their spheres overlap.
          double offset = packed ? 93.0 : 92.5;
          q.pos[0] = offset + spacing * a;
          q.pos[1] = offset + spacing * b;
          q.pos[2] = offset + spacing * c;
          for(int k = 0; k < 3; k++)
            {
              if(q.pos[k] >= 100)
                q.pos[k] -= 100;
              q.vel[k] = 2.0 + k - 0.5 * s;
            }
          q.mass = 2e-4;
          q.timebin = STAR_BIN;
          q.ti_current = TI_NOW;
          all.push_back(q);
          s++;
        }
  return all;
}

/* loads the set, gives gas and stars their state and makes the star chain
 * (every local star, in slot order) */
void load(const std::vector<Proto> &all)
{
  All.Ti_Current = TI_NOW;
  tree_load_and_decompose(all);

  for(int i = 0; i < NumPart; i++)
    {
      // The step start is the last multiple of the step length at or before TI_NOW, moved back one
      // step if it lands on TI_NOW. Bin 3 (step 8) gets 88, bin 6 (step 64) gets 64, and bin 8
      // (step 256) gets 0, so active steps end exactly now.
      integertime step = (integertime) 1 << P[i].TimeBin;
      P[i].Ti_begstep = (TI_NOW / step) * step;
      if(P[i].Ti_begstep == TI_NOW)
        P[i].Ti_begstep -= step;
      P[i].Ti_current = TI_NOW;
      for(int k = 0; k < 3; k++)
        P[i].GravAccel[k] = P[i].GravPM[k] = 0;

      if(P[i].Type == PARTTYPE_GAS)
        {
          /* swallowed, not yet removed: the decomposition would remove it */
          if(gas_massless(P[i].ID))
            P[i].Mass = 0;
          struct sph_particle_data *sph = &SphP[i];
          memset(sph, 0, sizeof *sph);
          sph->Density = sph->WeightedDensity = gas_density(P[i].ID);
          sph->Entropy = sph->EntropyPred = gas_entropy(P[i].ID);
          // EntropyVarPred = EntropyPred^0.6, the same relation sph_load uses.
          sph->EntropyVarPred = pow(sph->EntropyPred, 0.6);
          // Pressure is computed from the density and entropy just set, so it must follow them.
          sph->Pressure = get_pressure(i);
          sph->ArtViscParam = All.ArtBulkViscConstMin;
          sph->Metallicity = 0.001 * (double) (P[i].ID % 5);
          sph->IronFromSNIa = 1e-5;
          sph->MetalsFromSNII = 0.0005;
          sph->MetallicityWeightedRedshift = 3;
          for(int k = 0; k < BG_NELEMENTS; k++)
            sph->Metals[k] = P[i].Mass * (k == 0 ? 0.75 : (k == 1 ? 0.24 : 0.001));
          for(int k = 0; k < 3; k++)
            sph->VelPred[k] = P[i].Vel[k];
        }
      if(P[i].Type == PARTTYPE_STAR)
        {
          struct met_particle_data *star = &MetP[P[i].MetID];
          MyIDType id = P[i].ID;
          // Star index s = (id - STAR_ID0) / 17 gives Hsml 6.0 + 0.1 s.
          P[i].Hsml = STAR_HSML + 0.1 * (double) ((id - STAR_ID0) / 17);
          star->InitialMass = 2.5e-4;
          star->MetallicitySmoothed = star_metallicity(id);
          double fractions[BG_NELEMENTS] = {0.7, 0.28, 0.003, 0.001, 0.008, 0.002, 0.001, 0.001, 0.004};
          for(int k = 0; k < BG_NELEMENTS; k++)
            {
              star->MetalsSmoothed[k] = fractions[k] * star->InitialMass;
              star->Metals[k] = fractions[k] * P[i].Mass;
            }
          // Birth densities cycle through 0.5, 0.75, 1.0 and 1.25 times PhysDensThresh by s % 4.
          star->BirthDensity = All.PhysDensThresh * (0.5 + 0.25 * (double) ((id - STAR_ID0) / 17 % 4));
          star->HostHalo.Tvir = 1;
          star->Num_SNe = 0;
          star->SNIaRate = 0;
        }
    }

  // The tree is built after masses and Hsml are final, so the weight and enrichment walks see
  // them.
  force_treebuild(NumPart, nullptr);
  Sendcount_matrix = sendcount_matrix_store.data();

  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = b == 0 || (TI_NOW % ((integertime) 1 << b)) == 0;
  reconstruct_timebins();
  // Bin 3 is the lowest bin any particle uses (gas 3/6/8, stars 3); synchronised gas is moved to
  // it.
  All.LowestOccupiedTimeBin = 3;

  // Sized NumPart + 1, so the vectors are never empty and data() points at storage even on a task
  // without particles.
  stellar_physics_store.assign(NumPart + 1, stellarphysicsdata());
  next_active_star_store.assign(NumPart + 1, -1);
  StellarPhysics = stellar_physics_store.data();
  NextActiveStar = next_active_star_store.data();
  FirstActiveStar = -1;
  int last = -1;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_STAR)
      {
        // By default every star both enriches and gives feedback; run_enrichment narrows this per
        // star.
        StellarPhysics[i].dostellarphysics = do_enrich_and_feedback;
        StellarPhysics[i].age_of_star_in_Gyr_begstep = 0.05;
        StellarPhysics[i].age_of_star_in_Gyr = 0.06;
        // Builds the star chain in ascending slot order by appending each star after the previous
        // one.
        if(last < 0)
          FirstActiveStar = i;
        else
          NextActiveStar[last] = i;
        last = i;
      }
}

/* ---- gathering ---- */

struct GasState {
  // flag copies FlagFeedbackDtLimiter, in_chain marks membership of the active chain, and
  // sph_ti_begstep is the SPH record's own step start, kept apart from the particle's.
  MyIDType id;
  double mass, pos[3], vel[3], density, entropy, entropy_pred, wdens, u;
  double metals[BG_NELEMENTS], metallicity, iron_snia, metals_snii, mass_snii, mass_agb;
  double windflag, artvisc;
  int flag, bin, in_chain;
  integertime ti_begstep, sph_ti_begstep;
};

struct StarState {
  MyIDType id;
  double mass, pos[3], vel[3], hsml, ngbmass, metalweight, f_e, num_sne, snia_rate, lastenrich;
  double metals[BG_NELEMENTS], metallicity_smoothed, birth_density, initial_mass;
};

double specific_energy(int i)
{
  // Gives u = A ρ^(γ-1) / (γ-1) from the predicted entropy and the weighted density.
  return SphP[i].EntropyPred * pow(SphP[i].WeightedDensity * All.cf_a3inv, GAMMA_MINUS1) / GAMMA_MINUS1;
}

std::vector<GasState> gather_gas(void)
{
  // Marks chain membership first, because the walk below visits slots in order, not the chain.
  std::vector<char> in_chain(NumPart, 0);
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    in_chain[i] = 1;

  std::vector<GasState> local;
  for(int i = 0; i < N_gas; i++)
    if(P[i].Type == PARTTYPE_GAS)
      {
        GasState g;
        memset(&g, 0, sizeof g);
        const struct sph_particle_data *sph = &SphP[i];
        g.id = P[i].ID;
        g.mass = P[i].Mass;
        for(int k = 0; k < 3; k++)
          {
            g.pos[k] = P[i].Pos[k];
            g.vel[k] = P[i].Vel[k];
          }
        g.density = sph->Density;
        g.entropy = sph->Entropy;
        g.entropy_pred = sph->EntropyPred;
        g.wdens = sph->WeightedDensity;
        g.u = specific_energy(i);
        for(int k = 0; k < BG_NELEMENTS; k++)
          g.metals[k] = sph->Metals[k];
        g.metallicity = sph->Metallicity;
        g.iron_snia = sph->IronFromSNIa;
        g.metals_snii = sph->MetalsFromSNII;
        g.mass_snii = sph->MassFromSNII;
        g.mass_agb = sph->MassFromAGB;
        g.windflag = sph->WindFlag;
        g.artvisc = sph->ArtViscParam;
        g.flag = sph->FlagFeedbackDtLimiter;
        g.bin = P[i].TimeBin;
        g.in_chain = in_chain[i];
        g.ti_begstep = P[i].Ti_begstep;
        g.sph_ti_begstep = sph->Ti_begstep;
        local.push_back(g);
      }
  return gather_sorted_by_id(local);
}

std::vector<StarState> gather_stars(void)
{
  std::vector<StarState> local;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_STAR)
      {
        // A star's enrichment state lives in MetP at the index P[i].MetID.
        const struct met_particle_data *m = &MetP[P[i].MetID];
        StarState s;
        memset(&s, 0, sizeof s);
        s.id = P[i].ID;
        s.mass = P[i].Mass;
        for(int k = 0; k < 3; k++)
          {
            s.pos[k] = P[i].Pos[k];
            s.vel[k] = P[i].Vel[k];
          }
        s.hsml = P[i].Hsml;
        s.ngbmass = m->Weight.NgbMass;
        s.metalweight = m->Weight.MetalWeight;
        s.f_e = m->f_E;
        s.num_sne = m->Num_SNe;
        s.snia_rate = m->SNIaRate;
        s.lastenrich = m->LastEnrich_aexp;
        for(int k = 0; k < BG_NELEMENTS; k++)
          s.metals[k] = m->Metals[k];
        s.metallicity_smoothed = m->MetallicitySmoothed;
        s.birth_density = m->BirthDensity;
        s.initial_mass = m->InitialMass;
        local.push_back(s);
      }
  return gather_sorted_by_id(local);
}

/* ---- brute force ---- */

/* the kernel value of gas g around star s, 0 outside or on the rim */
double kernel_of(const StarState &s, const GasState &g)
{
  double r2 = 0;
  for(int k = 0; k < 3; k++)
    {
      // Uses the nearest periodic image in the box of 100; gas at x = 2 and a star at 97.5 are 4.5
      // apart.
      double d = nearest_image(g.pos[k] - s.pos[k], 100.0);
      r2 += d * d;
    }
  double h = s.hsml;
  // A separation equal to h gives 0 here, matching the zero at q ≥ 1 in the kernel below.
  if(r2 >= h * h)
    return 0;
  double q = sqrt(r2) / h;
  return 21 / (2 * M_PI) / (h * h * h) * pow(1 - q, 4) * (1 + 4 * q);
}

double expected_energy_fraction(const StarState &s)
{
  // pivot is the log10 metallicity at which the fraction lies midway, shifted by time and birth
  // density.
  double pivot = log10(All.SNII_Tvir0_K) - All.SNII_zdep_power * log10(All.Time) +
                 All.SNII_rhogas_power * log10(s.birth_density / All.PhysDensThresh / All.SNII_rhogas_physdensnormfac);
  // Metallicities below 1e-6, including 0, are floored there so the log stays finite; 0 and 1e-7
  // give the same fraction.
  double z = s.metallicity_smoothed > 1e-6 ? s.metallicity_smoothed : 1e-6;
  double x = (log10(z) - pivot) / All.SNII_Width_logTvir_dex;
  // This is a logistic in x: far below the pivot it tends to SNII_MaxEnergyFraction, at the pivot
  // it gives their mean, and far above it tends to SNII_MinEnergyFraction.
  return All.SNII_MaxEnergyFraction - (All.SNII_MaxEnergyFraction - All.SNII_MinEnergyFraction) / (1 + exp(-2 * x));
}

/* erg per code mass unit and kelvin of primordial gas */
double erg_per_code_mass(void)
{
  return All.HubbleParam / All.UnitMass_in_g;
}

void expect_rel(double value, double expected, double tol, const std::string &what)
{
  // The tolerance is relative to expected; the tiny floor keeps the bound positive when expected
  // is zero.
  EXPECT_NEAR(value, expected, tol * fabs(expected) + 1e-300) << what;
}

/* Empty when the bin lists, counts and active chain are consistent. */
std::string timebin_fault(void)
{
  // Walks every bin list forward and checks bin membership, back links, last element, total and
  // gas counts. It then checks that each particle is listed exactly once, and that the active
  // chain has no repeats, holds exactly the particles of active bins and has NumForceUpdate
  // members.
  std::vector<int> seen(NumPart, 0);
  for(int b = 0; b < NTIMEBINS; b++)
    {
      int count = 0, count_sph = 0, prev = -1;
      for(int i = FirstInTimeBin[b]; i >= 0; i = NextInTimeBin[i])
        {
          if(P[i].TimeBin != b)
            return "particle " + std::to_string(i) + " in the list of bin " + std::to_string(b);
          if(PrevInTimeBin[i] != prev)
            return "backward link of particle " + std::to_string(i);
          prev = i;
          seen[i]++;
          count++;
          if(P[i].Type == PARTTYPE_GAS)
            count_sph++;
        }
      // An empty bin is not checked for its last entry.
      if(LastInTimeBin[b] != prev && count > 0)
        return "last of bin " + std::to_string(b);
      if(count != TimeBinCount[b] || count_sph != TimeBinCountSph[b])
        return "count of bin " + std::to_string(b);
    }
  for(int i = 0; i < NumPart; i++)
    if(seen[i] != 1)
      return "particle " + std::to_string(i) + " listed " + std::to_string(seen[i]) + " times";

  std::vector<int> chained(NumPart, 0);
  int n = 0;
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      // Post-increment is nonzero on the second visit, so a slot appearing twice is reported.
      if(chained[i]++)
        return "particle " + std::to_string(i) + " twice in the active chain";
      n++;
    }
  for(int i = 0; i < NumPart; i++)
    if((TimeBinActive[P[i].TimeBin] != 0) != (chained[i] != 0))
      return "particle " + std::to_string(i) + " in an active bin but not in the active chain, or the reverse";
  if(n != NumForceUpdate)
    return "NumForceUpdate";
  return "";
}

/* ---- neighbour weights ---- */

TEST(StellarFeedback, WeightsAgreeWithBruteForceSums)
{
  for(double buffer : {16.0, 0.03})
    {
      SCOPED_TRACE("BufferSize " + std::to_string(buffer));
      load(make_particles(true));
      All.BufferSize = buffer;
      velta_stellar_feedback_weight(UseMass);
      // The default is restored at once, so later calls in the test see a normal export table.
      All.BufferSize = 16;

      std::vector<GasState> gas = gather_gas();
      std::vector<StarState> stars = gather_stars();
      // Eight stars are counted over all tasks, because gather_stars collects globally.
      ASSERT_EQ(stars.size(), 8u);
      for(const StarState &s : stars)
        {
          double ngbmass = 0, metalweight = 0;
          int n = 0;
          for(const GasState &g : gas)
            {
              double w = kernel_of(s, g);
              // The brute-force sums take masses into NgbMass and w/ρ into MetalWeight, skipping
              // massless gas, as the weight pass is expected to.
              if(w > 0 && g.mass > 0)
                {
                  ngbmass += g.mass;
                  metalweight += w / g.density;
                  n++;
                }
            }
          // More than 20 neighbours per star keeps the comparison from passing on near-empty sums.
          ASSERT_GT(n, 20) << "star " << s.id;
          expect_rel(s.ngbmass, ngbmass, 1e-12, "NgbMass of star " + std::to_string(s.id));
          expect_rel(s.metalweight, metalweight, 1e-12, "MetalWeight of star " + std::to_string(s.id));
        }
    }
}

/* ---- heating temperature and energy fraction ---- */

TEST(StellarFeedback, HeatingTemperatureModels)
{
  load(make_particles(false, 200));
  int star = -1;
  for(int i = 0; i < NumPart && star < 0; i++)
    if(P[i].Type == PARTTYPE_STAR)
      star = i;
  // Every task joins the reduction before tasks without a star return, so no task waits on a
  // missing call.
  int have = star >= 0, any;
  MPI_Allreduce(&have, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  ASSERT_EQ(any, 1);
  if(star < 0)
    return;
  struct met_particle_data *m = &MetP[P[star].MetID];

  // dt1 is 10^1.5 (about 31.6) times smaller than dt2; the halo model's cases run between the two.
  const double dt2 = All.SNII_Delta_T_K, dt1 = dt2 / pow(10.0, 1.5);
  // The original DMParticleMass is kept and restored after the cases.
  const double dm_particle_mass = All.DMParticleMass;
  All.DMParticleMass = 1e-3;
  // tvir_min_now is the floor of the Tvir model at the current Hz with DMParticleMass 1e-3. Cases
  // at 10× and 0.5× this value check proportionality and the clamp.
  const double tvir_min_now =
      pow(6.672e-7 * All.cf_Hz * 32 * 1e-3 * All.UnitMass_in_g / All.HubbleParam, 2.0 / 3) * 2.3894469360350225e-9;

  struct Case {
    VeltaStellarFeedbackDeltaT model;
    double tvir, birth_density, expected;
  };
  // This is the normalisation of the density model, scaled by the cube root of DesNumNgb / 48.
  double rho_norm = All.SNII_normalisation_Delta_T_K * 0.10133485975456108 *
                    cbrt(All.OmegaBaryon / (All.Omega0 - All.OmegaBaryon) * 1e-3 * All.UnitMass_in_g /
                         All.HubbleParam / 1.3923e38) *
                    cbrt(All.DesNumNgb / 48.0);
  // Gives the density model's temperature at code density rho, a power law with exponent
  // SNII_exponent_Delta_T.
  auto rho_value = [&](double rho) {
    return rho_norm * pow(All.UnitDensity_in_cgs * rho * 0.76 / 1.6726e-24, All.SNII_exponent_Delta_T);
  };
  /* birth densities that put the density model below its minimum, inside
   * its range and above its maximum */
  double n_of_min = pow(All.SNII_Min_Delta_T_K / rho_norm, 1 / All.SNII_exponent_Delta_T);
  // rho_at_min inverts rho_value at SNII_Min_Delta_T_K; half that density is expected to clamp to
  // the minimum.
  double rho_at_min = n_of_min * 1.6726e-24 / 0.76 / All.UnitDensity_in_cgs;
  // mid_t is the geometric mean of the temperature limits; rho_mid is its density, and the check
  // after the cases confirms the inversion.
  double mid_t = sqrt(All.SNII_Min_Delta_T_K * All.SNII_Max_Delta_T_K);
  double rho_mid = pow(mid_t / rho_norm, 1 / All.SNII_exponent_Delta_T) * 1.6726e-24 / 0.76 / All.UnitDensity_in_cgs;

  const Case cases[] = {
      {CONSTANT_DELTAT, 5e5, 0.1, dt2},
      {VARIABLE_TVIR_DELTAT, 10 * tvir_min_now, 0.1, 10 * tvir_min_now * All.SNII_Delta_T_Divided_By_T_Vir},
      {VARIABLE_TVIR_DELTAT, 0.5 * tvir_min_now, 0.1, tvir_min_now * All.SNII_Delta_T_Divided_By_T_Vir},
      {VARIABLE_HALO_DELTAT, 1e5, 0.1, dt1},
      {VARIABLE_HALO_DELTAT, 316227.7660168379, 0.1, dt1},
      {VARIABLE_HALO_DELTAT, 5e5, 0.1, pow(10.0, log10(dt1) + log10(5e5 / 316227.7660168379) / 0.5 * log10(dt2 / dt1))},
      {VARIABLE_HALO_DELTAT, 1e6, 0.1, dt2},
      {VARIABLE_HALO_DELTAT, 3e7, 0.1, dt2},
      {VARIABLE_RHO_DELTAT, 1, 0.5 * rho_at_min, All.SNII_Min_Delta_T_K},
      {VARIABLE_RHO_DELTAT, 1, rho_mid, rho_value(rho_mid)},
      {VARIABLE_RHO_DELTAT, 1, 1e6 * rho_mid, All.SNII_Max_Delta_T_K},
  };
  for(const Case &c : cases)
    {
      All.velta_feedback_DeltaT = c.model;
      m->HostHalo.Tvir = c.tvir;
      m->BirthDensity = c.birth_density;
      // Each case runs at a slightly different time, 0.5·(1 + 0.001 k) for case k.
      All.Time = TIME_NOW * (1 + 1e-3 * (double) (&c - cases));
      expect_rel(velta_get_Feedback_DeltaT(star), c.expected, 1e-12,
                 "model " + std::to_string(c.model) + " Tvir " + std::to_string(c.tvir));
    }
  EXPECT_NEAR(rho_value(rho_mid), mid_t, 1e-6 * mid_t);
  All.velta_feedback_DeltaT = CONSTANT_DELTAT;
  All.Time = TIME_NOW;
  All.DMParticleMass = dm_particle_mass;

  /* the energy fraction, metal-free stars at 1e-6 */
  for(double z : {0.0, 1e-7, 1e-4, 0.002, 0.02, 0.1})
    {
      m->MetallicitySmoothed = z;
      StarState s;
      s.metallicity_smoothed = z;
      s.birth_density = m->BirthDensity = 0.3;
      double expected = expected_energy_fraction(s);
      expect_rel(velta_get_Feedback_EnergyFrac(star), expected, 1e-13, "Z " + std::to_string(z));
      // The call also stores the fraction it returns in f_E, bit for bit.
      EXPECT_EQ(m->f_E, expected);
    }
  m->MetallicitySmoothed = 0;
  // Z = 0 and Z = 1e-6 give the same fraction because of the 1e-6 floor.
  double f0 = velta_get_Feedback_EnergyFrac(star);
  m->MetallicitySmoothed = 1e-6;
  EXPECT_EQ(velta_get_Feedback_EnergyFrac(star), f0);
}

/* ---- heating ---- */

struct HeatingRun {
  std::vector<GasState> before, after;
  std::vector<StarState> stars;
};

/* one feedback pass over the stars of the current load, with the supernova
 * number of each star chosen by num_sne(star after the weight pass) */
template <typename F> HeatingRun run_feedback(F num_sne)
{
  HeatingRun run;
  // Weights come first, so NgbMass is known when num_sne chooses each star's supernova count.
  velta_stellar_feedback_weight(UseMass);
  std::vector<StarState> weighted = gather_stars();
  // Each local star finds its gathered state by ID, since gather_stars returns the stars of every
  // task.
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_STAR)
      for(const StarState &s : weighted)
        if(s.id == P[i].ID)
          MetP[P[i].MetID].Num_SNe = num_sne(s);
  run.before = gather_gas();
  velta_stellar_feedback();
  run.after = gather_gas();
  run.stars = gather_stars();
  return run;
}

/* The energy of a star's supernovae suffices to heat every neighbour: each
 * gets N E f / NgbMass per unit mass and the sum of m du is N E f exactly
 * (to the tolerance of the injection).  Heated gas is flagged; gas in a bin
 * that is not active now is moved to the lowest occupied bin with a step
 * that ends now and joins the active particles; zero-mass gas stays cold. */
TEST(StellarFeedback, EnoughEnergyHeatsEveryNeighbourByItsShare)
{
  load(make_particles(false));
  // u_k converts a temperature into specific energy in cgs; dividing by uv2 gives code units.
  const double u_k = temp_to_u_cgs_primordial();
  const double uv2 = All.UnitVelocity_in_cm_per_s * All.UnitVelocity_in_cm_per_s;
  HeatingRun run = run_feedback([&](const StarState &s) {
    /* three times the number that heats all neighbours by Delta T */
    return 3 * All.SNII_Delta_T_K * u_k * s.ngbmass / (All.SNII_Energy_ERG * erg_per_code_mass()) /
           expected_energy_fraction(s);
  });
  ASSERT_EQ(run.before.size(), run.after.size());
  EXPECT_EQ(timebin_fault(), "");

  double total_expected = 0;
  std::map<MyIDType, double> du_expected;
  for(const StarState &s : run.stars)
    {
      expect_rel(s.f_e, expected_energy_fraction(s), 1e-13, "f_E");
      // Energy in code units: supernova count × energy per supernova × energy fraction, converted
      // from erg.
      double energy_code = s.num_sne * All.SNII_Energy_ERG * erg_per_code_mass() * s.f_e / uv2;
      total_expected += energy_code;
      for(const GasState &g : run.before)
        if(kernel_of(s, g) > 0 && g.mass > 0)
          du_expected[g.id] += energy_code / s.ngbmass;
    }

  double total = 0;
  int n_synchronized = 0;
  for(size_t n = 0; n < run.after.size(); n++)
    {
      const GasState &b = run.before[n], &a = run.after[n];
      ASSERT_EQ(a.id, b.id);
      total += a.mass * (a.u - b.u);
      bool heated = du_expected.count(a.id) > 0;
      if(!heated)
        {
          EXPECT_EQ(a.u, b.u) << "gas " << a.id;
          EXPECT_EQ(a.flag, 0) << "gas " << a.id;
          EXPECT_EQ(a.bin, b.bin) << "gas " << a.id;
          continue;
        }
      expect_rel(a.u - b.u, du_expected[a.id], 1e-5, "du of gas " + std::to_string(a.id));
      EXPECT_EQ(a.flag & 1, 1);
      EXPECT_EQ(a.artvisc, All.ArtBulkViscConst);
      EXPECT_EQ(a.windflag, (double) (float) (-All.Time));
      // Gas in an active bin keeps its bin and flag 1. Inactive gas is synchronised and gets flag
      // 3, with bit 2 set on top of the heated bit.
      if(TimeBinActive[b.bin])
        {
          EXPECT_EQ(a.bin, b.bin) << "an active particle keeps its bin";
          EXPECT_EQ(a.flag, 1);
          continue;
        }
      n_synchronized++;
      EXPECT_EQ(a.flag, 3);
      EXPECT_EQ(a.bin, All.LowestOccupiedTimeBin);
      // The new step starts one step of bin 3 before now, so it ends now: 96 - 8 = 88.
      EXPECT_EQ(a.ti_begstep, TI_NOW - ((integertime) 1 << All.LowestOccupiedTimeBin));
      EXPECT_EQ(a.sph_ti_begstep, b.ti_begstep) << "the start of the interrupted step is kept";
      EXPECT_EQ(a.in_chain, 1);
    }
  // Roughly two thirds of the heated gas is in bins 6 and 8, so many neighbours must have been
  // synchronised.
  EXPECT_GT(n_synchronized, 50);
  int n_massless = 0;
  for(const GasState &a : run.after)
    if(a.mass == 0)
      {
        n_massless++;
        EXPECT_EQ(a.flag, 0) << "gas of zero mass is never heated";
      }
  // About 32 of the 1600 gas particles are massless, so the check covers a real sample.
  EXPECT_GT(n_massless, 10);
  expect_rel(total, total_expected, 1e-6, "sum of m du");
}

/* With p < 1 a neighbour is heated by Delta T exactly when p exceeds the
 * random number of the pair's IDs: the same gas on any number of tasks.  Over
 * many random tables the heated count and energy follow the binomial law. */
TEST(StellarFeedback, StochasticHeatingFollowsTheRandomTable)
{
  const double u_k = temp_to_u_cgs_primordial();
  const double uv2 = All.UnitVelocity_in_cm_per_s * All.UnitVelocity_in_cm_per_s;
  const double du_code = All.SNII_Delta_T_K * u_k / uv2;
  // Star index s gives heating probability 0.1 + 0.05 s, from 0.1 to 0.45.
  auto probability = [](const StarState &s) { return 0.1 + 0.05 * (double) ((s.id - STAR_ID0) / 17); };
  auto num_sne = [&](const StarState &s) {
    // The supernova number is set so that the energy covers probability(s) of the ΔT heating of
    // all neighbours.
    return probability(s) * All.SNII_Delta_T_K * s.ngbmass / (All.SNII_Energy_ERG * erg_per_code_mass() / u_k) /
           expected_energy_fraction(s);
  };

  const int rounds = 24;
  double count = 0, count_mean = 0, count_var = 0, energy = 0, energy_mean = 0, energy_var = 0;
  // The global random table is saved here and restored after the rounds, so later tests see the
  // original table.
  std::vector<double> saved_table(RndTable, RndTable + RANDOM_TABLE_LENGTH);
  for(int round = 0; round < rounds; round++)
    {
      std::mt19937_64 rng(1000 + round);
      std::uniform_real_distribution<double> uni(0.0, 1.0);
      for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
        RndTable[i] = uni(rng);

      load(make_particles(false));
      HeatingRun run = run_feedback(num_sne);
      EXPECT_EQ(timebin_fault(), "");

      for(const StarState &s : run.stars)
        {
          double p = probability(s);
          for(size_t n = 0; n < run.before.size(); n++)
            {
              const GasState &b = run.before[n], &a = run.after[n];
              if(!(kernel_of(s, b) > 0 && b.mass > 0))
                continue;
              // The draw for a pair is the table entry at (gas ID + star ID) modulo the table
              // length, so it does not depend on which task holds either particle.
              bool expected = p > RndTable[(b.id + s.id) % RANDOM_TABLE_LENGTH];
              ASSERT_EQ((a.flag & 1) == 1, expected) << "gas " << b.id << " star " << s.id << " round " << round;
              if(expected)
                {
                  expect_rel(a.u - b.u, du_code, 1e-5, "du");
                  count += 1;
                  energy += b.mass * (a.u - b.u);
                }
              // Mean and variance are summed over every candidate pair, heated or not; the totals
              // must lie within three standard deviations.
              count_mean += p;
              count_var += p * (1 - p);
              energy_mean += p * b.mass * du_code;
              energy_var += p * (1 - p) * b.mass * b.mass * du_code * du_code;
            }
        }
    }
  std::copy(saved_table.begin(), saved_table.end(), RndTable);

  EXPECT_NEAR(count, count_mean, 3 * sqrt(count_var));
  EXPECT_NEAR(energy, energy_mean, 3 * sqrt(energy_var));
  // More than 100 heated pairs keeps the statistical check from being trivially met.
  EXPECT_GT(count, 100);
}

/* A density pass over all gas with mass, which makes the stored weighted
 * densities the kernel sums of the present entropies; the active chain is
 * left as it was. */
void density_of_all_gas(void)
{
  // The active chain is saved, replaced by all gas in ascending slot order (built backwards from
  // N_gas - 1), and restored after the density pass.
  std::vector<int> chain(NextActiveParticle, NextActiveParticle + NumPart);
  int first = FirstActiveParticle;
  FirstActiveParticle = -1;
  for(int i = N_gas - 1; i >= 0; i--)
    if(P[i].Type == PARTTYPE_GAS)
      {
        NextActiveParticle[i] = FirstActiveParticle;
        FirstActiveParticle = i;
      }
  density();
  // Hmax is updated after density, since the pass may change smoothing lengths.
  force_update_hmax();
  std::copy(chain.begin(), chain.end(), NextActiveParticle);
  FirstActiveParticle = first;
}

/* the thermal energy of all gas, from the entropies and weighted densities */
double total_thermal_energy(void)
{
  double local = 0, total;
  for(int i = 0; i < N_gas; i++)
    if(P[i].Type == PARTTYPE_GAS)
      local += P[i].Mass * specific_energy(i);
  // The sum over all tasks gives the same total on every task.
  MPI_Allreduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return total;
}

/* The heat of the stars, settled with the rest of the step's heat, is the
 * energy the feedback states, also where a star heats all its neighbours
 * at once: after the next density pass the thermal energy of all gas has
 * risen by the supernova energy of the stars (heating probability 1) or
 * by Delta T for each heated particle (probability 0.3, a few of them). */
TEST(StellarFeedback, ThermalEnergyRisesByTheStatedEnergy)
{
  const double u_k = temp_to_u_cgs_primordial();
  const double uv2 = All.UnitVelocity_in_cm_per_s * All.UnitVelocity_in_cm_per_s;
  // A probability of 3 heats every neighbour and states the stars' full energy. A probability of
  // 0.3 heats some neighbours and states ΔT per heated mass.
  for(double probability : {3.0, 0.3})
    {
      SCOPED_TRACE("probability " + std::to_string(probability));
      load(make_particles(false));
      // A first density pass makes the weighted densities match the entropies before the reference
      // energy is taken.
      density_of_all_gas();
      const double before = total_thermal_energy();

      // The feedback is bracketed by the begin and end of the energy injection, so the heat is
      // settled as in a step.
      ferdano_energy_injection_begin();
      HeatingRun run = run_feedback([&](const StarState &s) {
        return probability * All.SNII_Delta_T_K * u_k * s.ngbmass / (All.SNII_Energy_ERG * erg_per_code_mass()) /
               expected_energy_fraction(s);
      });
      ferdano_energy_injection_end();

      double stated = 0;
      if(probability >= 1)
        for(const StarState &s : run.stars)
          stated += s.num_sne * All.SNII_Energy_ERG * erg_per_code_mass() * s.f_e / uv2;
      else
        for(const GasState &g : run.after)
          if(g.flag & 1)
            stated += g.mass * All.SNII_Delta_T_K * u_k / uv2;
      int heated = 0;
      for(const GasState &g : run.after)
        heated += g.flag & 1;
      EXPECT_GT(heated, probability >= 1 ? 100 : 20);

      // A second density pass recomputes the weighted densities, so the energy reflects the new
      // entropies.
      density_of_all_gas();
      expect_rel(total_thermal_energy() - before, stated, 1e-5, "thermal energy added");
    }
}

TEST(StellarFeedback, SwitchedOffHeatsNothing)
{
  for(int which = 0; which < 2; which++)
    {
      load(make_particles(false, 400));
      // Switches off each of the two flags in turn and restores it to 1 after the run.
      int *flag = which == 0 ? &All.StellarEnergyFeedbackOn : &All.SNII_EnergyTransferOn;
      *flag = 0;
      // 1e12 supernovae would heat every neighbour if either switch were on.
      HeatingRun run = run_feedback([](const StarState &) { return 1e12; });
      *flag = 1;
      for(size_t n = 0; n < run.after.size(); n++)
        {
          EXPECT_EQ(run.after[n].u, run.before[n].u);
          EXPECT_EQ(run.after[n].flag, 0);
        }
    }
}

/* A particle woken by feedback in the middle of its step, under constant
 * accelerations: synchronised at tick tc, then a step of its new bin with
 * both half kicks.  Its velocity and entropy at the end must be those of
 * the exact solution, dp must hold all of its momentum change, and the
 * mesh force (applied by the mesh kicks alone) must not enter. */
TEST(StellarFeedback, SynchronizedParticleStaysOnTheExactTrajectory)
{
  struct Case {
    integertime tc;
    int bin;
  };
  // Each tick falls inside the step of its bin (bin 7 steps 128 ticks, bin 6 steps 64, bin 5 steps
  // 32), so the bin is inactive at tc.
  for(const Case &c : {Case{96, 7}, Case{40, 7}, Case{72, 6}, Case{8, 5}})
    {
      SCOPED_TRACE("tick " + std::to_string(c.tc) + " bin " + std::to_string(c.bin));
      const double tb = All.Timebase_interval;
      const int low = 3;

      bind_capacities(4, 4, 1, 1);
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_GAS;
      q.id = 77;
      q.mass = 2.0;
      q.timebin = c.bin;
      const double v0[3] = {0.1, -0.2, 0.05}, grav[3] = {0.75, -1.5, 0.25}, hydro[3] = {-0.5, 0, 2.0},
                   pm[3] = {9, 9, 9};
      // The second particle occupies bin 3, the lowest occupied bin the woken particle moves to.
      Proto r = q;
      r.id = 78;
      r.timebin = low;
      // Every task keeps both particles, so each task checks the same trajectory alone.
      load_particles({q, r}, [](size_t, const Proto &) { return ThisTask; });
      for(int i = 0; i < NumPart; i++)
        {
          P[i].Ti_begstep = 0;
          for(int k = 0; k < 3; k++)
            {
              P[i].Vel[k] = v0[k];
              P[i].GravAccel[k] = grav[k];
              P[i].GravPM[k] = pm[k];
              P[i].dp[k] = 0;
              SphP[i].HydroAccel[k] = hydro[k];
            }
          SphP[i].Density = SphP[i].WeightedDensity = 1e-6;
          SphP[i].Entropy = SphP[i].EntropyPred = 3.0;
          SphP[i].DtEntropy = 0.5;
        }
      // Finds the slot of ID 77, whichever order the load gave.
      int i = P[0].ID == 77 ? 0 : 1;

      /* tick 0: the step of the particle begins */
      for(int b = 0; b < NTIMEBINS; b++)
        TimeBinActive[b] = 1;
      All.Ti_Current = 0;
      reconstruct_timebins();
      FirstActiveParticle = i;
      NextActiveParticle[i] = -1;
      All.PM_Ti_begstep = All.PM_Ti_endstep = -1;
      do_first_halfstep_kick();

      /* tick tc: feedback wakes it */
      All.Ti_Current = c.tc;
      for(int b = 0; b < NTIMEBINS; b++)
        TimeBinActive[b] = b == 0 || (c.tc % ((integertime) 1 << b)) == 0;
      ASSERT_FALSE(TimeBinActive[c.bin]);
      reconstruct_timebins();
      All.LowestOccupiedTimeBin = low;
      synchronize_particle(i);
      EXPECT_EQ(timebin_fault(), "");
      ASSERT_EQ(P[i].TimeBin, low);
      // The new step of bin 3 (8 ticks) ends at tc; for tc = 40 it starts at 32.
      ASSERT_EQ(P[i].Ti_begstep, c.tc - 8);
      ASSERT_EQ(SphP[i].FlagFeedbackDtLimiter, 2);
      ASSERT_EQ(SphP[i].Ti_begstep, 0);
      ASSERT_EQ(SphP[i].EntropyPred, SphP[i].Entropy);

      /* the next step: as find_timesteps and the kicks treat it */
      FirstActiveParticle = i;
      NextActiveParticle[i] = -1;
      // As the next step starts at tc, its begin is moved on by one step of 8 ticks before the
      // kicks.
      P[i].Ti_begstep += 8;
      do_first_halfstep_kick();
      All.Ti_Current = c.tc + 8;
      do_second_halfstep_kick();

      // The total time from tick 0 to tc + 8. Under constant accelerations the exact velocity is
      // v0 + (grav + hydro)·t, without the mesh term.
      double elapsed = (c.tc + 8) * tb;
      for(int k = 0; k < 3; k++)
        {
          double exact = v0[k] + (grav[k] + hydro[k]) * elapsed;
          EXPECT_NEAR(P[i].Vel[k], exact, 1e-12) << "axis " << k;
          // dp must hold the whole change of momentum, m·(v - v0).
          EXPECT_NEAR(P[i].dp[k], q.mass * (exact - v0[k]), 1e-12) << "axis " << k;
        }
      // Entropy grows linearly at DtEntropy 0.5 over the same time.
      EXPECT_NEAR(SphP[i].Entropy, 3.0 + 0.5 * elapsed, 1e-12);
    }

  /* a floor binds: the minimum energy holds and the rate stops */
  bind_capacities(4, 4, 1, 1);
  Proto q;
  memset(&q, 0, sizeof q);
  q.type = PARTTYPE_GAS;
  q.id = 79;
  q.mass = 1.0;
  q.timebin = 7;
  Proto r = q;
  r.id = 80;
  r.timebin = 3;
  load_particles({q, r}, [](size_t, const Proto &) { return ThisTask; });
  for(int i = 0; i < NumPart; i++)
    {
      P[i].Ti_begstep = 0;
      SphP[i].Density = SphP[i].WeightedDensity = 1e-6;
      SphP[i].Entropy = SphP[i].EntropyPred = 3.0;
      // A rate this negative would drive the entropy far below the floor during synchronisation.
      SphP[i].DtEntropy = -1e4;
    }
  All.Ti_Current = 96;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = b == 0 || (96 % ((integertime) 1 << b)) == 0;
  reconstruct_timebins();
  All.LowestOccupiedTimeBin = 3;
  All.MinEgySpec = 50;
  int i = P[0].ID == 79 ? 0 : 1;
  synchronize_particle(i);
  // The floor entropy from MinEgySpec is A = (γ-1)·u_min / ρ^(γ-1) at the weighted density.
  double floor = GAMMA_MINUS1 * All.MinEgySpec / pow(SphP[i].WeightedDensity, GAMMA_MINUS1);
  All.MinEgySpec = 0;
  EXPECT_GE(SphP[i].Entropy, floor * (1 - 1e-14));
  EXPECT_GE(SphP[i].Entropy, velta_get_eos_entropy_floor(i));
  EXPECT_EQ(SphP[i].DtEntropy, 0);
  EXPECT_EQ(timebin_fault(), "");
}

/* ---- enrichment ---- */

struct Release {
  double metals[BG_NELEMENTS] = {0};
  double metal_mass = 0, iron_snia = 0, mass_agb = 0, metals_agb = 0, mass_snii = 0, metals_snii = 0, mass_snia = 0,
         metals_snia = 0, n_snia = 0, n_snii = 0;
  // The ejected mass is the metal mass plus hydrogen and helium, the first two elements.
  double ejected() const { return metal_mass + metals[0] + metals[1]; }
};

/* the release of a star over the test's interval, from the population
 * routine, per unit initial mass */
Release population_release(const StarState &s)
{
  Release r;
  double initial[BG_NELEMENTS];
  for(int k = 0; k < BG_NELEMENTS; k++)
    initial[k] = 0;
  const double fractions[BG_NELEMENTS] = {0.7, 0.28, 0.003, 0.001, 0.008, 0.002, 0.001, 0.001, 0.004};
  for(int k = 0; k < BG_NELEMENTS; k++)
    initial[k] = fractions[k];
  // The interval starts at age 0.05 Gyr and lasts 0.01 Gyr, matching the star ages load sets. The
  // initial fractions are the same ones load uses.
  velta_do_stellar_evolution(0.05, 0.01, s.metallicity_smoothed, initial, r.metals, &r.metal_mass, &r.iron_snia,
                             &r.mass_agb, &r.metals_agb, &r.mass_snii, &r.metals_snii, &r.mass_snia, &r.metals_snia,
                             &r.n_snia, &r.n_snii);
  return r;
}

struct EnrichRun {
  std::vector<GasState> before, after;
  std::vector<StarState> stars_before, stars_after;
};

EnrichRun run_enrichment(double buffer)
{
  EnrichRun run;
  load(make_particles(true));
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_STAR)
      StellarPhysics[i].dostellarphysics = ((P[i].ID - STAR_ID0) / 17) % 4 == 3 ? do_feedback : do_enrich;
  // Enrichment needs each star's MetalWeight, so the weights are computed first.
  velta_stellar_feedback_weight(UseMass);
  run.before = gather_gas();
  run.stars_before = gather_stars();
  All.BufferSize = buffer;
  velta_enrich();
  All.BufferSize = 16;
  run.after = gather_gas();
  run.stars_after = gather_stars();
  return run;
}

/* What each gas particle must hold after the pass, from the stars' mass
 * losses and the shares w/rho over the star's sum of them. */
TEST(Enrichment, GasReceivesItsShareAndMassMetalsMomentumAreConserved)
{
  All.StellarEvol_FeedbackOn = 1;
  All.AGB_EnergyTransferOn = 1;
  All.SNIa_EjectaVelocity_KMpS = 200;
  All.SNIa_EnergyTransferOn = 1;
  All.SNIa_EnergyTransferStochastic = 0;
  EnrichRun run = run_enrichment(16);

  const double uv2 = All.UnitVelocity_in_cm_per_s * All.UnitVelocity_in_cm_per_s;
  const double unit_energy = All.UnitMass_in_g / All.HubbleParam * uv2;
  // Specific kinetic energy of ejecta at the given speed (km/s times 1e5 in cm/s), in code units.
  const double eps_ejecta = 0.5 * pow(All.SNIa_EjectaVelocity_KMpS * 1e5, 2) / unit_energy;
  // The number of solar masses per code mass unit, used to turn releases per unit mass into
  // supernova counts.
  const double msun = All.UnitMass_in_g / All.HubbleParam / SOLAR_MASS;

  size_t ng = run.before.size();
  std::vector<double> mass(ng), momentum(3 * ng), energy(ng);
  std::vector<double> metals(ng * BG_NELEMENTS);
  // The prediction starts from each gas particle's mass, momentum, kinetic energy and metals
  // before the pass.
  for(size_t n = 0; n < ng; n++)
    {
      const GasState &b = run.before[n];
      mass[n] = b.mass;
      double v2 = 0;
      for(int k = 0; k < 3; k++)
        {
          momentum[3 * n + k] = b.mass * b.vel[k];
          v2 += b.vel[k] * b.vel[k];
        }
      energy[n] = 0.5 * b.mass * v2;
      for(int k = 0; k < BG_NELEMENTS; k++)
        metals[n * BG_NELEMENTS + k] = b.metals[k];
    }

  double star_momentum_before[3] = {0, 0, 0}, star_momentum_after[3] = {0, 0, 0};
  std::vector<double> released(BG_NELEMENTS, 0);
  int enriching = 0;
  for(size_t s = 0; s < run.stars_before.size(); s++)
    {
      const StarState &sb = run.stars_before[s], &sa = run.stars_after[s];
      ASSERT_EQ(sb.id, sa.id);
      for(int k = 0; k < 3; k++)
        {
          star_momentum_before[k] += sb.mass * sb.vel[k];
          star_momentum_after[k] += sa.mass * sa.vel[k];
        }
      bool enriches = ((sb.id - STAR_ID0) / 17) % 4 != 3;
      if(!enriches)
        {
          EXPECT_EQ(sa.mass, sb.mass);
          EXPECT_EQ(sa.lastenrich, 0);
          continue;
        }
      enriching++;
      EXPECT_EQ(sa.lastenrich, All.Time);

      /* the star loses its release once */
      Release r = population_release(sb);
      // Releases are per unit initial mass, so they are scaled by the star's initial mass.
      double m_ej = r.ejected() * sb.initial_mass;
      expect_rel(sb.mass - sa.mass, m_ej, 1e-10, "mass lost by star " + std::to_string(sb.id));
      for(int k = 0; k < BG_NELEMENTS; k++)
        released[k] += r.metals[k] * sb.initial_mass;
      // The rate is the type Ia count over the interval in years (0.01 Gyr = 1e7 yr).
      expect_rel(sa.snia_rate, r.n_snia * sb.initial_mass * msun / (0.01 * 1e9), 1e-10, "SNIaRate");

      double n_ia = r.n_snia * sb.initial_mass * msun;
      double v2 = sb.vel[0] * sb.vel[0] + sb.vel[1] * sb.vel[1] + sb.vel[2] * sb.vel[2];
      // The energy a star hands out: the ejecta's specific energy, the kinetic energy of the
      // ejected mass at the star's velocity, and the type Ia energy.
      double e_star = m_ej * eps_ejecta + 0.5 * m_ej * v2 + n_ia * All.SNIa_Energy_ERG / unit_energy;

      for(size_t n = 0; n < ng; n++)
        {
          const GasState &g = run.before[n];
          double w = kernel_of(sb, g);
          if(!(w > 0 && g.mass > 0))
            continue;
          // Each share is (w/ρ) over the star's MetalWeight, so the shares of a star's neighbours
          // sum to 1.
          double share = w / g.density / sb.metalweight;
          mass[n] += share * m_ej;
          for(int k = 0; k < BG_NELEMENTS; k++)
            metals[n * BG_NELEMENTS + k] += share * r.metals[k] * sb.initial_mass;
          for(int k = 0; k < 3; k++)
            momentum[3 * n + k] += share * m_ej * sb.vel[k];
          energy[n] += share * e_star;
        }
    }
  ASSERT_GT(enriching, 4);

  double gas_momentum_before[3] = {0, 0, 0}, gas_momentum_after[3] = {0, 0, 0};
  double mass_before = 0, mass_after = 0;
  std::vector<double> element_before(BG_NELEMENTS, 0), element_after(BG_NELEMENTS, 0);
  int receivers = 0;
  for(size_t n = 0; n < ng; n++)
    {
      const GasState &b = run.before[n], &a = run.after[n];
      ASSERT_EQ(a.id, b.id);
      std::string what = "gas " + std::to_string(a.id);
      expect_rel(a.mass, mass[n], 1e-12, what + " mass");
      for(int k = 0; k < BG_NELEMENTS; k++)
        {
          expect_rel(a.metals[k], metals[n * BG_NELEMENTS + k], 1e-12, what + " element " + std::to_string(k));
          element_before[k] += b.metals[k];
          element_after[k] += a.metals[k];
        }
      for(int k = 0; k < 3; k++)
        {
          // Massless gas is skipped, since its velocity would divide by a zero mass.
          if(a.mass > 0)
            expect_rel(a.vel[k], momentum[3 * n + k] / mass[n], 1e-12, what + " velocity");
          gas_momentum_before[k] += b.mass * b.vel[k];
          gas_momentum_after[k] += a.mass * a.vel[k];
        }
      mass_before += b.mass;
      mass_after += a.mass;

      // Gas whose mass did not change received nothing and must keep its entropy exactly.
      if(a.mass == b.mass)
        {
          EXPECT_EQ(a.entropy, b.entropy) << what;
          continue;
        }
      receivers++;
      /* the energy beyond the new bulk motion becomes heat */
      double v2 = a.vel[0] * a.vel[0] + a.vel[1] * a.vel[1] + a.vel[2] * a.vel[2];
      // The heat per unit mass is the received energy beyond the kinetic energy of the new
      // velocity.
      double du = (energy[n] - 0.5 * a.mass * v2) / a.mass;
      double u = b.entropy * pow(b.density, GAMMA_MINUS1) / GAMMA_MINUS1;
      // The entropy scales by 1 + du/u, with negative du clipped to 0, so enrichment never lowers
      // it.
      expect_rel(a.entropy, b.entropy * (1 + std::max(0.0, du / u)), 1e-9, what + " entropy");
      expect_rel(a.entropy_pred - b.entropy_pred, a.entropy - b.entropy, 1e-9, what + " predicted entropy");
      /* fractions of the new mass */
      EXPECT_LE(a.metallicity, 1.0);
      EXPECT_GT(a.metallicity * a.mass, b.metallicity * b.mass) << what;
    }
  EXPECT_GT(receivers, 50);

  /* what the stars lose is what the gas gains: in all, and per element
   * what the stars release */
  double star_mass_before = 0, star_mass_after = 0;
  for(size_t s = 0; s < run.stars_before.size(); s++)
    {
      star_mass_before += run.stars_before[s].mass;
      star_mass_after += run.stars_after[s].mass;
    }
  expect_rel(mass_after + star_mass_after, mass_before + star_mass_before, 1e-12, "mass");
  for(int k = 0; k < BG_NELEMENTS; k++)
    expect_rel(element_after[k], element_before[k] + released[k], 1e-12, "element " + std::to_string(k));
  for(int k = 0; k < 3; k++)
    {
      double before = gas_momentum_before[k] + star_momentum_before[k];
      double after = gas_momentum_after[k] + star_momentum_after[k];
      // The momentum tolerance scales with the magnitudes of both parts, so a near-zero total is
      // still compared sensibly.
      EXPECT_NEAR(after, before, 1e-12 * (fabs(gas_momentum_before[k]) + fabs(star_momentum_before[k])))
          << "momentum " << k;
    }

  // Restores the settings changed at the top for the tests that follow.
  All.StellarEvol_FeedbackOn = 0;
  All.SNIa_EjectaVelocity_KMpS = 0;
  All.SNIa_EnergyTransferStochastic = 1;
}

/* A table so small that walks are repeated must give the same gas and
 * stars: a star whose walk is repeated loses its release once. */
TEST(Enrichment, RepeatedWalksGiveTheSameResult)
{
  // The same enrichment with a normal and a tiny export table; the results must match to rounding.
  EnrichRun large = run_enrichment(16);
  EnrichRun small = run_enrichment(0.03);
  ASSERT_EQ(large.after.size(), small.after.size());
  for(size_t n = 0; n < large.after.size(); n++)
    {
      const GasState &a = large.after[n], &b = small.after[n];
      expect_rel(b.mass, a.mass, 1e-13, "mass");
      expect_rel(b.entropy, a.entropy, 1e-12, "entropy");
      for(int k = 0; k < BG_NELEMENTS; k++)
        expect_rel(b.metals[k], a.metals[k], 1e-13, "element");
      EXPECT_EQ(b.flag, a.flag) << "stochastic type Ia heating of gas " << a.id;
    }
  for(size_t s = 0; s < large.stars_after.size(); s++)
    {
      EXPECT_EQ(small.stars_after[s].mass, large.stars_after[s].mass);
      EXPECT_EQ(small.stars_after[s].snia_rate, large.stars_after[s].snia_rate);
    }
}

/* The enrichment that follows the supernovae in the same step heats gas
 * that they heated too: its heat is kept through the settling of the
 * supernova heat.  The enrichment's entropy change does not depend on the
 * entropy it starts from, so the difference between a pass with the
 * enrichment's energies and one without is the same with the supernova
 * heating as without it, for every gas particle. */
TEST(Enrichment, HeatOfGasHeatedBySupernovaeToo)
{
  const double u_k = temp_to_u_cgs_primordial();
  const int agb = All.AGB_EnergyTransferOn, snia = All.SNIa_EnergyTransferOn;
  All.StellarEvol_FeedbackOn = 1;
  All.SNIa_EnergyTransferStochastic = 0;
  auto pass = [&](bool supernovae, bool enrichment_energy) {
    // Four passes combine supernova heating with enrichment energy switched on or off; differences
    // isolate each effect.
    All.AGB_EnergyTransferOn = enrichment_energy;
    All.SNIa_EnergyTransferOn = enrichment_energy;
    All.SNIa_EjectaVelocity_KMpS = enrichment_energy ? 200 : 0;
    load(make_particles(true));
    ferdano_energy_injection_begin();
    /* every neighbour of every star heated */
    run_feedback([&](const StarState &s) {
      return supernovae ? 3 * All.SNII_Delta_T_K * u_k * s.ngbmass / (All.SNII_Energy_ERG * erg_per_code_mass()) /
                              expected_energy_fraction(s)
                        : 0.0;
    });
    velta_stellar_feedback_weight(UseMass);
    velta_enrich();
    ferdano_energy_injection_end();
    return gather_gas();
  };
  std::vector<GasState> heated = pass(true, true), heated_plain = pass(true, false);
  std::vector<GasState> cold = pass(false, true), cold_plain = pass(false, false);

  int checked = 0;
  for(size_t n = 0; n < heated.size(); n++)
    {
      ASSERT_EQ(heated[n].id, cold[n].id);
      // The entropy that enrichment energy alone adds to gas that no supernova heated.
      double enrichment = cold[n].entropy - cold_plain[n].entropy;
      // Only gas that was both heated by supernovae and warmed by enrichment is compared.
      if(!(heated[n].flag & 1) || !(enrichment > 0))
        continue;
      checked++;
      std::string what = "gas " + std::to_string(heated[n].id);
      // Supernova-heated gas must be far hotter than unheated gas, confirming the heating took
      // place.
      EXPECT_GT(heated[n].entropy, 10 * cold[n].entropy) << what;
      // The tolerance allows relative rounding of the enrichment term and of the much larger
      // heated entropy.
      double tolerance = 1e-6 * enrichment + 1e-13 * heated[n].entropy;
      EXPECT_NEAR(heated[n].entropy - heated_plain[n].entropy, enrichment, tolerance) << what;
      EXPECT_NEAR(heated[n].entropy_pred - heated_plain[n].entropy_pred,
                  cold[n].entropy_pred - cold_plain[n].entropy_pred, tolerance)
          << what;
    }
  EXPECT_GT(checked, 50);

  All.StellarEvol_FeedbackOn = 0;
  All.AGB_EnergyTransferOn = agb;
  All.SNIa_EnergyTransferOn = snia;
  All.SNIa_EjectaVelocity_KMpS = 0;
  All.SNIa_EnergyTransferStochastic = 1;
}

/* Nothing is done when metal feedback is off; equal ages release nothing
 * but mark the enrichment time. */
TEST(Enrichment, SwitchedOffOrNoIntervalChangesNoGas)
{
  for(int mode = 0; mode < 2; mode++)
    {
      load(make_particles(true, 400));
      velta_stellar_feedback_weight(UseMass);
      // Mode 0 switches metal feedback off; mode 1 gives every active star an interval of zero
      // length.
      if(mode == 0)
        All.StellarMetalFeedbackOn = 0;
      else
        for(int i = FirstActiveStar; i >= 0; i = NextActiveStar[i])
          StellarPhysics[i].age_of_star_in_Gyr = StellarPhysics[i].age_of_star_in_Gyr_begstep;
      std::vector<GasState> before = gather_gas();
      std::vector<StarState> stars_before = gather_stars();
      velta_enrich();
      // The switch is restored right after the pass, before the checks can stop the test.
      All.StellarMetalFeedbackOn = 1;
      std::vector<GasState> after = gather_gas();
      std::vector<StarState> stars_after = gather_stars();
      for(size_t n = 0; n < before.size(); n++)
        {
          EXPECT_EQ(after[n].mass, before[n].mass);
          EXPECT_EQ(after[n].entropy, before[n].entropy);
          EXPECT_EQ(after[n].metallicity, before[n].metallicity);
        }
      for(size_t s = 0; s < stars_before.size(); s++)
        {
          EXPECT_EQ(stars_after[s].mass, stars_before[s].mass);
          // With feedback off the enrichment time stays 0; a zero interval still sets it to the
          // current time.
          EXPECT_EQ(stars_after[s].lastenrich, mode == 0 ? 0.0 : All.Time);
        }
    }
}

/* ---- logs ---- */

std::string read_stream(FILE *fd)
{
  std::string text;
  // Flushes and rewinds to read everything written so far; reading to the end leaves later writes
  // appending after it.
  fflush(fd);
  rewind(fd);
  char buf[512];
  size_t n;
  while((n = fread(buf, 1, sizeof buf, fd)) > 0)
    text.append(buf, n);
  return text;
}

/* The headers of a new run, a metal and type Ia line only in a step in which
 * bin 16 is active, and the feedback log: header at the first call, then a
 * line per call at a later time whose last column is 0. */
TEST(StellarLogs, HeadersAndLinesAtTheirCadence)
{
  FILE **logs[] = {&FdMetGas, &FdMetStars, &FdMetSF, &FdMetTot, &FdSNIa, &FdSfr};
  for(FILE **fd : logs)
    *fd = ThisTask == 0 ? tmpfile() : nullptr;

  // RestartFlag 0 makes write_log_files_header write the headers of a new run.
  RestartFlag = 0;
  write_log_files_header();

  load(make_particles(true, 400));
  velta_stellar_feedback_weight(UseMass);
  for(int bin16 = 0; bin16 < 2; bin16++)
    {
      // The first call runs with bin 16 inactive and the second with it active, so only the second
      // writes a metal and type Ia line.
      TimeBinActive[16] = bin16;
      velta_enrich();
    }

  HeatingRun first = run_feedback([](const StarState &) { return 1e3; });
  // The second feedback call at a later time writes one line with aexp 0.505.
  All.Time = TIME_NOW * 1.01;
  HeatingRun second = run_feedback([](const StarState &) { return 1e3; });
  All.Time = TIME_NOW;

  if(ThisTask == 0)
    {
      std::string gas = read_stream(FdMetGas);
      std::string header = "#       Time     Hydrogen       Helium       Carbon     Nitrogen       Oxygen         Neon"
                           "    Magnesium      Silicon         Iron   Total Mass\n";
      ASSERT_EQ(gas.substr(0, header.size()), header);
      // The header plus exactly one data line give two newlines.
      EXPECT_EQ(count_occurrences(gas, "\n"), 2) << gas;
      std::string line = gas.substr(header.size());
      double values[11];
      ASSERT_EQ(sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &values[0], &values[1],
                       &values[2], &values[3], &values[4], &values[5], &values[6], &values[7], &values[8], &values[9],
                       &values[10]),
                11);
      EXPECT_EQ(values[0], All.Time);
      EXPECT_GT(values[10], 0);
      EXPECT_EQ(read_stream(FdSNIa).substr(0, 26), "#       Time num. SNIa/yr\n");
      EXPECT_EQ(count_occurrences(read_stream(FdSNIa), "\n"), 2);
      EXPECT_EQ(read_stream(FdSfr),
                "#       Time    m_* [code] sfr [Msun/yr] SFR [Msun/yr]    M_* [code]\n");
      std::string fb = read_stream(FdStellarFeedback);
      // The feedback header is 50 characters, and the single line after it starts with the later
      // time.
      ASSERT_EQ(fb.substr(0, 50), " # aexp | dt [Myr] | injected_SNe | received_SNe \n") << fb;
      EXPECT_EQ(count_occurrences(fb, "\n"), 2) << fb;
      std::string fb_line = fb.substr(50);
      EXPECT_EQ(fb_line.substr(0, 7), " 0.505 ") << fb;
      EXPECT_EQ(fb_line.substr(fb_line.size() - 3), " 0\n") << fb;
    }
  // Closes each file and clears its pointer, so no later code writes to a closed file.
  for(FILE **fd : logs)
    if(*fd)
      {
        fclose(*fd);
        *fd = nullptr;
      }
}

}  // namespace
