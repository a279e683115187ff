/*
 * Sets up and inspects the black-hole step for tests. SetUp fixes the periodic box and a zeroed
 * send-count table, and bh_test_settings fills the global parameters. bh_load then decomposes a
 * particle set, primes the gas records, runs the caller's init on each local particle, builds the
 * tree and chains every local particle as active. The logs are swapped for temporary files that
 * bh_read_log reads back whole. The gather functions copy per-particle state from all tasks
 * through gather_sorted_by_id.
 */
#include "blackhole_support.h"

#include <mpi.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "box_util.h"
#include "gather_util.h"
#include "proto.h"

namespace {

// Backing storage for Sendcount_matrix, which SetUp and bh_load both point at this vector's data.
std::vector<int> sendcount_matrix_store;

}  // namespace

void BlackHoleEnvironment::SetUp()
{
  tree_test_environment();
  boxSize = All.BoxSize;
  boxHalf = 0.5 * All.BoxSize;
  inverse_boxSize = 1.0 / All.BoxSize;
  // One zeroed entry per pair of tasks, so 3 tasks give 9 entries.
  sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
  Sendcount_matrix = sendcount_matrix_store.data();
}

void bh_test_settings(void)
{
  All.BufferSize = 16;
  All.UnitLength_in_cm = 3.085678e21;
  All.UnitMass_in_g = 1.989e43;
  All.UnitVelocity_in_cm_per_s = 1e5;
  // The time unit is length over velocity: 3.085678e21 / 1e5 = 3.085678e16 s.
  All.UnitTime_in_s = All.UnitLength_in_cm / All.UnitVelocity_in_cm_per_s;
  All.HubbleParam = 0.7;
  // G in code units is the cgs value times the mass unit and the squared time unit, divided by the
  // cubed length unit.
  All.G = GRAVITY / pow(All.UnitLength_in_cm, 3) * All.UnitMass_in_g * pow(All.UnitTime_in_s, 2);
  All.ComovingIntegrationOn = 0;
  All.Time = 1;
  All.Ti_Current = 0;
  // This runs after Time is set, so the factors match a non-comoving run at time 1.
  set_cosmo_factors_for_current_time();
  All.Timebase_interval = 1e-6;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;

  All.DesNumNgb = 48;
  All.BlackHoleNgbFactor = 1.5;
  All.MinGasHsml = 0.05;
  All.BlackHoleMaxAccretionRadius = 30;
  All.MinEgySpec = 0;

  All.BH_Radiative_Efficiency = 0.1;
  All.BlackHoleFeedbackFactor = 0.15;
  All.BlackHoleAccretionFactor = 1;
  All.BlackHoleEddingtonFactor = 1;
  All.BlackHoleAccretionSlope = 2;
  All.BlackHoleViscousAlpha = 1;
  All.PhysDensThresh = 0.05;
  All.SofteningTable[PARTTYPE_BH] = 1.0;
  All.BH_MaxMergingDistanceFactor = 1.2;
  All.BH_MaxRepositionDistanceFactor = 10;
  All.OrigGasMass = 1;

  All.velta_bh_feedback_mode = CONSTANT;
  All.BlackHoleConstantHeatTemp = 1e8;
  All.BlackHoleNumberOfNeighboursToHeat = 1;
  All.BH_maxHeatingProbability = 0.3;
}

void bh_load(const std::vector<Proto> &all, const std::function<void(int i)> &init)
{
  tree_load_and_decompose(all);
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].Type == PARTTYPE_GAS)
        {
          struct sph_particle_data *sph = &SphP[i];
          // The record is zeroed first, so gas fields not set below start at zero.
          memset(sph, 0, sizeof *sph);
          sph->Entropy = sph->EntropyPred = 1;
          sph->EntropyVarPred = 1;
          sph->WeightedDensity = 1;
          for(int k = 0; k < 3; k++)
            sph->VelPred[k] = P[i].Vel[k];
          P[i].Hsml = 2;
        }
      P[i].SwallowID = 0;
      P[i].Potential = 0;
      // init runs after the defaults, so it can override any of them.
      init(i);
    }
  // The tree is built after every init call, so it sees the values init left.
  force_treebuild(NumPart, nullptr);
  // Re-points the table after the tree build.
  Sendcount_matrix = sendcount_matrix_store.data();

  // The chain is 0 -> 1 -> ... -> NumPart-1 -> -1; an empty set gives -1 at once.
  FirstActiveParticle = NumPart > 0 ? 0 : -1;
  for(int i = 0; i < NumPart; i++)
    NextActiveParticle[i] = i + 1 < NumPart ? i + 1 : -1;
  FirstActiveBH = -1;
}

void bh_open_logs(void)
{
  FILE **logs[] = {&FdBlackHolesDetails, &FdBlackHolesTimeScales, &FdBlackHoles, &FdVeltaBlackHoles};
  for(FILE **f : logs)
    {
      // An earlier log is closed before being replaced, so repeated calls do not leave files open.
      if(*f)
        fclose(*f);
      *f = tmpfile();
    }
}

std::string bh_read_log(FILE *f)
{
  // The flush makes buffered writes count in ftell. The final seek to the end lets later writes
  // append.
  fflush(f);
  long end = ftell(f);
  rewind(f);
  std::string text((size_t) end, '\0');
  size_t got = fread(&text[0], 1, (size_t) end, f);
  // This shrinks the text if fewer bytes were read than ftell reported.
  text.resize(got);
  fseek(f, 0, SEEK_END);
  return text;
}

std::vector<std::string> gather_lines(const std::string &text)
{
  std::vector<char> local(text.begin(), text.end());
  std::vector<char> all = gather_from_all_tasks(local);
  std::vector<std::string> lines;
  std::istringstream in(std::string(all.begin(), all.end()));
  std::string line;
  while(std::getline(in, line))
    if(!line.empty() && line != " ")
      lines.push_back(line);
  return lines;
}

std::vector<GasState> gather_gas_state(void)
{
  std::vector<GasState> local;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_GAS)
      {
        GasState g;
        // Zeroing leaves any bytes not set below, padding included, at zero.
        memset(&g, 0, sizeof g);
        g.id = P[i].ID;
        g.swallow_id = P[i].SwallowID;
        for(int k = 0; k < 3; k++)
          {
            g.pos[k] = P[i].Pos[k];
            g.vel[k] = P[i].Vel[k];
          }
        g.mass = P[i].Mass;
        g.potential = P[i].Potential;
        g.windflag = SphP[i].WindFlag;
        g.entropy = SphP[i].Entropy;
        g.bin = P[i].TimeBin;
        g.flag = SphP[i].FlagFeedbackDtLimiter;
        g.ti_begstep = P[i].Ti_begstep;
        g.sph_ti_begstep = SphP[i].Ti_begstep;
        local.push_back(g);
      }
  return gather_sorted_by_id(local);
}

std::vector<BHState> gather_black_holes(void)
{
  std::vector<BHState> local;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_BH)
      {
        // The black-hole record is reached through the particle's BHID index.
        const struct bh_particle_data *bh = &BHP[P[i].BHID];
        BHState b;
        memset(&b, 0, sizeof b);
        b.id = P[i].ID;
        b.swallow_id = P[i].SwallowID;
        b.progenitor = bh->BH_MostMassiveProgenitorID;
        for(int k = 0; k < 3; k++)
          {
            b.pos[k] = P[i].Pos[k];
            b.vel[k] = P[i].Vel[k];
          }
        b.mass = P[i].Mass;
        b.hsml = P[i].Hsml;
        b.bh_mass = bh->BH_Mass;
        b.bh_mdot = bh->BH_Mdot;
        b.energy = bh->BH_Energy;
        b.cuml_accr = bh->BH_CumlAccrMass;
        b.density = bh->BH_Density;
        b.csnd = bh->BH_SoundSpeed;
        b.time_last_merger = bh->BH_TimeLastMerger;
        b.numngb = bh->NumNgb;
        b.ngbmass = bh->NgbMassSum;
        b.seeds = bh->BH_CumlNumSeeds;
        local.push_back(b);
      }
  return gather_sorted_by_id(local);
}

double wendland_w(double r, double h)
{
  // wendland_kernel has no cutoff, so this returns 0 at q >= 1. For example, r = h gives 0, while
  // r = 0.5, h = 1 uses the polynomial.
  if(r / h >= 1)
    return 0;
  return wendland_kernel(r, h);
}
