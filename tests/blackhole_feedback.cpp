/* Black-hole heating: the heating temperature per mode at and around its
 * limits; the neighbour counts and masses against brute force; reservoirs
 * kept below the threshold, partly spent above the largest probability and
 * emptied below it; the heated gas against a replay of the draws (so equal
 * on any number of tasks), woken when it was inactive; the energy given
 * within three standard deviations of the energy spent; settled with the
 * step's heat, the heating of all neighbours at once raises the thermal
 * energy of all gas by the energy given. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blackhole_support.h"
#include "box_util.h"
#include "proto.h"

namespace {

TEST(BlackHoleHeating, TemperaturePerModeAtAndAroundItsLimits)
{
  bh_test_settings();
  All.BlackHoleConstantHeatTemp = 3e8;
  All.BlackHoleMinHeatTemp = 1e7;
  All.BlackHoleMaxHeatTemp = 1e9;
  All.BlackHoleMinHeatLimit = 2e5;
  All.BlackHoleMaxHeatLimit = 4e6;

  All.velta_bh_feedback_mode = CONSTANT;
  EXPECT_EQ(velta_bh_feedback_temperature(1, 1e9, 1e3), 3e8);

  const double lmin = 2e5, lmax = 4e6, tmin = 1e7, tmax = 1e9;
  const double xs[] = {0, lmin * 0.999, lmin, 1e6, 3e6, lmax, lmax * 1.001, 1e12};
  const VeltaBlackHoleFeedbackMode modes[] = {TVIR_DEPENDANT, MASS_DEPENDANT, MDOT_DEPENDANT};
  for(VeltaBlackHoleFeedbackMode mode : modes)
    for(double x : xs)
      {
        SCOPED_TRACE(std::to_string(mode) + " at " + std::to_string(x));
        All.velta_bh_feedback_mode = mode;
        double want = x < lmin ? tmin : (x > lmax ? tmax : tmin + (x - lmin) / (lmax - lmin) * (tmax - tmin));
        /* the quantity of the mode decides, the other two do not */
        double other = 7.5e5;
        double bh_mass = mode == MASS_DEPENDANT ? x : other;
        double tvir = mode == TVIR_DEPENDANT ? x : other;
        double mdot = mode == MDOT_DEPENDANT ? x : other;
        EXPECT_NEAR(velta_bh_feedback_temperature(bh_mass, tvir, mdot), want, 1e-12 * want);
      }

  /* equal limits make a step from the minimum to the maximum, which it
   * reaches at the limit */
  All.BlackHoleMinHeatLimit = All.BlackHoleMaxHeatLimit = lmin;
  All.velta_bh_feedback_mode = MASS_DEPENDANT;
  EXPECT_EQ(velta_bh_feedback_temperature(lmin * 0.999, 1, 1), tmin);
  EXPECT_EQ(velta_bh_feedback_temperature(lmin, 1, 1), tmax);
  EXPECT_EQ(velta_bh_feedback_temperature(lmin * 1.001, 1, 1), tmax);
}

const MyIDType BH_ID0 = (1ULL << 33) + 77; /* the draws use the low 32 bits */
const double HOLE[3] = {80, 80, 80};
const int NBH = 14;

/* the energy per black hole as a multiple of what heats one neighbour on
 * average: below the threshold of three neighbours, above the largest
 * probability, below it, and one without gas */
struct HeatingCase {
  double probability; /* wanted p, or -1: just below the threshold */
  bool in_hole;
};

HeatingCase heating_case(int n)
{
  if(n == 0)
    return {-1, false};
  if(n == 1)
    return {0.6, false};
  if(n == 2)
    return {0.2, true};
  return {0.04 + 0.02 * n, false};
}

std::vector<Proto> heating_particles(std::vector<std::array<double, 3>> &bh_pos)
{
  std::vector<Proto> all;
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int n = 0; all.size() < 3000; n++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_GAS;
      q.id = (MyIDType) n + 1;
      for(int k = 0; k < 3; k++)
        q.pos[k] = 100 * uni(rng);
      double r2 = periodic_distance2(q.pos, HOLE, All.BoxSize);
      if(r2 < 20 * 20)
        continue;
      /* half of the gas steps in the active bin 4, half in the inactive bin 6 */
      q.timebin = q.id % 2 ? 6 : 4;
      q.ti_current = 32;
      q.mass = 0.5 + 0.25 * (double) (n % 3);
      all.push_back(q);
    }
  bh_pos.clear();
  for(int b = 0; b < NBH; b++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_BH;
      q.id = BH_ID0 + (MyIDType) b;
      q.timebin = 4;
      q.ti_current = 32;
      q.mass = 3;
      for(int k = 0; k < 3; k++)
        q.pos[k] = heating_case(b).in_hole ? HOLE[k] : 10 + 60 * uni(rng);
      bh_pos.push_back({q.pos[0], q.pos[1], q.pos[2]});
      all.push_back(q);
    }
  return all;
}

TEST(BlackHoleHeating, ReservoirsHeatedGasAndEnergyFollowTheDraws)
{
  bh_test_settings();
  All.Ti_Current = 32;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = b == 4;
  All.LowestOccupiedTimeBin = 4;
  All.BlackHoleNumberOfNeighboursToHeat = 3;
  All.BH_maxHeatingProbability = 0.3;
  const double hsml = 15;

  std::vector<std::array<double, 3>> bh_pos;
  std::vector<Proto> all = heating_particles(bh_pos);
  bh_load(all, [&](int i) {
    if(P[i].Type == PARTTYPE_BH)
      P[i].Hsml = hsml;
    P[i].Ti_begstep = P[i].TimeBin == 6 ? 0 : 16; /* the steps that hold tick 32 */
    if(P[i].Type == PARTTYPE_GAS)
      SphP[i].FlagFeedbackDtLimiter = 0;
  });
  reconstruct_timebins();
  /* the active chain: the particles of bin 4 */
  FirstActiveParticle = -1;
  for(int i = NumPart - 1; i >= 0; i--)
    if(P[i].TimeBin == 4)
      {
        NextActiveParticle[i] = FirstActiveParticle;
        FirstActiveParticle = i;
      }

  /* neighbours by brute force, then the reservoirs of the cases */
  std::vector<GasState> gas0 = gather_gas_state();
  const double delta_u = 1e8 * 209253443.74028456 / (All.UnitVelocity_in_cm_per_s * All.UnitVelocity_in_cm_per_s);
  std::vector<double> ngb(NBH, 0), ngbmass(NBH, 0), energy(NBH, 0);
  for(int b = 0; b < NBH; b++)
    {
      for(const GasState &g : gas0)
        {
          double r2 = periodic_distance2(g.pos, bh_pos[b].data(), All.BoxSize);
          if(r2 < hsml * hsml)
            {
              ngb[b]++;
              ngbmass[b] += g.mass;
            }
        }
      double mean = ngb[b] > 0 ? ngbmass[b] / ngb[b] : 1;
      HeatingCase c = heating_case(b);
      energy[b] = c.probability < 0 ? 0.999 * delta_u * 3 * mean : c.probability * ngb[b] * delta_u * mean;
    }
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_BH)
      BHP[P[i].BHID].BH_Energy = energy[P[i].ID - BH_ID0];

  double received = 0, lost = 0;
  std::string out = capture_task0_output([&]() { velta_bh_thermal_feedback(&received, &lost); });

  std::vector<BHState> bhs = gather_black_holes();
  std::vector<GasState> gas1 = gather_gas_state();
  ASSERT_EQ((int) bhs.size(), NBH);

  double spent = 0, variance = 0;
  std::vector<double> p_used(NBH, -1);
  for(int b = 0; b < NBH; b++)
    {
      SCOPED_TRACE(b);
      EXPECT_EQ(bhs[b].numngb, ngb[b]);
      EXPECT_NEAR(bhs[b].ngbmass, ngbmass[b], 1e-12 * ngbmass[b]);
      HeatingCase c = heating_case(b);
      if(c.in_hole || c.probability < 0)
        {
          EXPECT_EQ(bhs[b].energy, energy[b]) << "kept whole";
          continue;
        }
      p_used[b] = std::min(c.probability, 0.3);
      double kept = c.probability > 0.3 ? energy[b] * (1 - 0.3 / c.probability) : 0;
      EXPECT_NEAR(bhs[b].energy, kept, 1e-12 * energy[b]);
      spent += energy[b] - kept;
    }
  if(NTask == 1)
    {
      EXPECT_NE(out.find("BH Warning! Particle " + std::to_string(BH_ID0 + 2) + " zero NgbMass"), std::string::npos)
          << "the black hole without gas warns";
    }

  /* the heated gas: every pair's draw replayed from the table */
  int heated = 0, woken = 0;
  ASSERT_EQ(gas0.size(), gas1.size());
  for(size_t n = 0; n < gas1.size(); n++)
    {
      const GasState &g = gas1[n];
      int hits = 0;
      for(int b = 0; b < NBH; b++)
        {
          if(p_used[b] <= 0)
            continue;
          double r2 = periodic_distance2(g.pos, bh_pos[b].data(), All.BoxSize);
          MyIDType key = g.id + ((BH_ID0 + (MyIDType) b) & 0xffffffffULL);
          if(r2 < hsml * hsml && p_used[b] > RndTable[key % RANDOM_TABLE_LENGTH])
            {
              hits++;
              double e = delta_u * g.mass;
              variance += e * e * p_used[b] * (1 - p_used[b]);
            }
        }
      SCOPED_TRACE(g.id);
      EXPECT_EQ(g.windflag == All.Time, hits > 0);
      EXPECT_EQ(g.entropy > gas0[n].entropy, hits > 0);
      if(hits == 0)
        {
          EXPECT_EQ(g.bin, gas0[n].bin);
          EXPECT_EQ(g.flag, 0);
          continue;
        }
      heated++;
      /* inactive gas starts a step of the lowest occupied bin now */
      EXPECT_EQ(g.bin, 4);
      EXPECT_EQ(g.ti_begstep, 16);
      if(gas0[n].bin == 6)
        {
          woken++;
          EXPECT_EQ(g.flag, 3);
          EXPECT_EQ(g.sph_ti_begstep, 0);
        }
      else
        EXPECT_EQ(g.flag, 1);
    }
  EXPECT_GT(heated, 50);
  EXPECT_GT(woken, 20);

  /* the bin lists follow the woken gas */
  std::vector<int> count(NTIMEBINS, 0);
  for(int i = 0; i < NumPart; i++)
    count[P[i].TimeBin]++;
  for(int bin = 0; bin < NTIMEBINS; bin++)
    EXPECT_EQ(TimeBinCount[bin], count[bin]) << bin;

  if(ThisTask == 0)
    {
      EXPECT_NEAR(lost, spent, 1e-12 * spent);
      EXPECT_LT(fabs(received - spent), 3 * sqrt(variance)) << "received " << received << " spent " << spent;
      if(NTask == 1)
        {
          EXPECT_NE(out.find("BH feedback: BH hit the probability limit! : a=1 task=0 prob=0.6 "), std::string::npos);
        }
      EXPECT_NE(out.find(" BHs: aexp= 1.000000 Nactive= " + std::to_string(NBH - 1) + "\n"), std::string::npos)
          << out;
      EXPECT_NE(out.find("Done velta black hole thermal feedback"), std::string::npos);
    }
  else
    {
      EXPECT_EQ(received, 0);
      EXPECT_EQ(lost, 0);
    }
}

/* the thermal energy of all gas, from the entropies and weighted densities */
double total_thermal_energy(void)
{
  double local = 0, total;
  for(int i = 0; i < N_gas; i++)
    if(P[i].Type == PARTTYPE_GAS)
      local += P[i].Mass * SphP[i].EntropyPred * pow(SphP[i].WeightedDensity, 2.0 / 3) / (2.0 / 3);
  MPI_Allreduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return total;
}

/* A black hole whose reservoir heats every neighbour at once (the largest
 * probability 1), its heat settled with the rest of the step's heat: after
 * the next density pass the thermal energy of all gas has risen by the
 * energy the feedback reports as given to the gas. */
TEST(BlackHoleHeating, ThermalEnergyRisesByTheEnergyGiven)
{
  bh_test_settings();
  All.MaxNumNgbDeviation = 1;
  All.BH_maxHeatingProbability = 1;

  const int n = 12;
  std::vector<Proto> all;
  for(int k = 0; k < n * n * n; k++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_GAS;
      q.id = (MyIDType) k + 1;
      q.pos[0] = (k / (n * n) + 0.5) * All.BoxSize / n;
      q.pos[1] = (k / n % n + 0.5) * All.BoxSize / n;
      q.pos[2] = (k % n + 0.5) * All.BoxSize / n;
      q.mass = 0.5 + 0.25 * (double) (k % 3);
      q.timebin = 4;
      all.push_back(q);
    }
  Proto hole;
  memset(&hole, 0, sizeof hole);
  hole.type = PARTTYPE_BH;
  hole.id = BH_ID0;
  hole.timebin = 4;
  hole.mass = 3;
  const double where[3] = {47.3, 51.1, 49.6};
  for(int k = 0; k < 3; k++)
    hole.pos[k] = where[k];
  all.push_back(hole);

  bh_load(all, [](int i) {
    if(P[i].Type == PARTTYPE_BH)
      {
        P[i].Hsml = 21;
        BHP[P[i].BHID].BH_Energy = 1e20;
      }
    else
      SphP[i].Entropy = SphP[i].EntropyPred = 1 + 0.1 * (double) (P[i].ID % 7);
  });
  for(int i = 0; i < N_gas; i++)
    SphP[i].EntropyVarPred = pow(SphP[i].EntropyPred, 0.6);
  density();
  force_update_hmax();
  const double before = total_thermal_energy();

  double received = 0, lost = 0;
  ferdano_energy_injection_begin();
  capture_task0_output([&]() { velta_bh_thermal_feedback(&received, &lost); });
  ferdano_energy_injection_end();
  MPI_Bcast(&received, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);

  int heated = 0, total_heated;
  for(int i = 0; i < N_gas; i++)
    heated += SphP[i].FlagFeedbackDtLimiter & 1;
  MPI_Allreduce(&heated, &total_heated, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_GT(total_heated, 30) << "the neighbours of the black hole, all of them";

  density();
  double added = total_thermal_energy() - before;
  EXPECT_NEAR(added, received, 1e-5 * received);
}

}  // namespace
