/*
 * Provides the shared setup and checks for the SPH tests. sph_test_environment fixes SPH globals
 * on top of tree_test_environment. sph_lattice builds gas prototypes from All.BoxSize and
 * All.Ti_Current, so it runs after the environment. sph_load hands the prototypes to
 * tree_load_and_decompose, resets each local gas record, lets the caller's init override it, then
 * builds the tree and chains every particle as active. gather_gas collects the gas of all tasks
 * into one ID-sorted vector. wendland_w and wendland_dw give the kernel in closed form for
 * brute-force sums.
 */
#include "sph_support.h"

#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>

#include "gather_util.h"
#include "proto.h"

void sph_test_environment(void)
{
  tree_test_environment();
  // The periodic-wrap globals are derived from All.BoxSize, so they are set after
  // tree_test_environment.
  boxSize = All.BoxSize;
  boxHalf = 0.5 * All.BoxSize;
  inverse_boxSize = 1.0 / All.BoxSize;
  All.DesNumNgb = 48;
  All.MaxNumNgbDeviation = 1;
  All.MinGasHsml = 0.01;
  All.BufferSize = 16;
  All.ArtBulkViscConst = 2.0;
  All.ArtBulkViscConstMin = 0.05;
  All.ArtDiffConst = 1.0;
  All.ArtDiffConstMin = 0.0;
  All.MinEgySpec = 0;
  All.Time = 1;
  All.ComovingIntegrationOn = 0;
  // Recomputes the cosmological factors from the All.Time and ComovingIntegrationOn values set
  // just above.
  set_cosmo_factors_for_current_time();
  // With every bin active, any bin a particle is given counts as active in the current step.
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;
}

std::vector<Proto> sph_lattice(int n, double mass, double shift, MyIDType id0)
{
  std::vector<Proto> all;
  double spacing = All.BoxSize / n;
  for(int ix = 0; ix < n; ix++)
    for(int iy = 0; iy < n; iy++)
      for(int iz = 0; iz < n; iz++)
        {
          Proto q;
          memset(&q, 0, sizeof q);
          // IDs run in x, then y, then z order; for n = 4, cell (1, 2, 3) gets id0 + (1*4 + 2)*4 +
          // 3 = id0 + 27.
          q.id = id0 + (MyIDType) ((ix * n + iy) * n + iz);
          q.type = PARTTYPE_GAS;
          q.grnr = GRNR_NONE;
          q.timebin = 10;
          q.ti_current = All.Ti_Current;
          // With n = 4, box 1 and shift 0.25, the coordinates are 0.0625, 0.3125, 0.5625 and
          // 0.8125, so no particle sits on a box face.
          q.pos[0] = (ix + shift) * spacing;
          q.pos[1] = (iy + shift) * spacing;
          q.pos[2] = (iz + shift) * spacing;
          q.mass = mass;
          all.push_back(q);
        }
  return all;
}

void sph_all_active(void)
{
  // Links slots 0 → 1 → … → NumPart-1 → -1; a task with no particles gets an empty chain (-1).
  FirstActiveParticle = NumPart > 0 ? 0 : -1;
  for(int i = 0; i < NumPart; i++)
    NextActiveParticle[i] = i + 1 < NumPart ? i + 1 : -1;
}

void sph_load(const std::vector<Proto> &all, const std::function<void(int i)> &init)
{
  tree_load_and_decompose(all);

  for(int i = 0; i < N_gas; i++)
    {
      struct sph_particle_data *sph = &SphP[i];
      // Zeroes the record first, so init sees only the defaults below and every field it leaves
      // alone starts at zero.
      memset(sph, 0, sizeof *sph);
      P[i].Hsml = 2.0;
      sph->Entropy = 1.0;
      for(int k = 0; k < 3; k++)
        sph->VelPred[k] = P[i].Vel[k];
      sph->ArtViscParam = All.ArtBulkViscConstMin;
      sph->ArtDiffParam = All.ArtDiffConstMin;
      sph->MinTimeBin = 1000;
      init(i);
      // A zero here means init left the field unset; an explicit zero from init is replaced too.
      if(sph->EntropyPred == 0)
        sph->EntropyPred = sph->Entropy;
      if(sph->EntropyVarPred == 0)
        sph->EntropyVarPred = pow(sph->EntropyPred, 0.6);
    }

  // The tree is built only after init, so positions and Hsml values set by init are in it; hmax is
  // then brought up to date from those Hsml.
  force_treebuild(NumPart, nullptr);
  force_update_hmax();
  sph_all_active();
}

std::vector<GasState> gather_gas(void)
{
  std::vector<GasState> local;
  for(int i = 0; i < N_gas; i++)
    {
      const struct sph_particle_data *sph = &SphP[i];
      GasState g;
      memset(&g, 0, sizeof g);
      g.id = P[i].ID;
      g.task = ThisTask;
      g.bin = P[i].TimeBin;
      for(int k = 0; k < 3; k++)
        {
          g.pos[k] = P[i].Pos[k];
          g.vel[k] = sph->VelPred[k];
          g.accel[k] = sph->HydroAccel[k];
        }
      g.mass = P[i].Mass;
      g.hsml = P[i].Hsml;
      g.numngb = P[i].NumNgb;
      g.entropy = sph->Entropy;
      g.entropy_pred = sph->EntropyPred;
      g.y = sph->EntropyVarPred;
      for(int k = 0; k < BG_NELEMENTS; k++)
        {
          g.metals[k] = sph->Metals[k];
          g.metals_smoothed[k] = sph->MetalsSmoothed[k];
        }
      g.iron = sph->IronFromSNIa;
      g.metallicity = sph->Metallicity;
      g.density = sph->Density;
      g.dhsml = sph->DhsmlDensityFactor;
      g.weighted = sph->WeightedDensity;
      g.dhsml_pressure = sph->DhsmlPressure;
      g.divvel = sph->DivVel;
      g.olddivvel = sph->OldDivVel;
      g.curl = sph->CurlVel;
      g.pressure = sph->Pressure;
      g.iron_smoothed = sph->IronFromSNIaSmoothed;
      g.metallicity_smoothed = sph->MetallicitySmoothed;
      g.r = sph->R;
      g.div2u = sph->Div2U;
      g.alpha = sph->ArtViscParam;
      g.diff = sph->ArtDiffParam;
      g.dtentropy = sph->DtEntropy;
      g.maxsigvel = sph->MaxSignalVel;
      g.mintimebin = sph->MinTimeBin;
      local.push_back(g);
    }
  // Returns the gas of every task in one vector ordered by ID, so results can be compared across
  // task counts.
  return gather_sorted_by_id(local);
}

double wendland_w(double r, double h)
{
  double q = r / h;
  if(q >= 1)
    return 0;
  // For q = 0.5 this gives 21/(2π h³) · 0.0625 · 3; at q ≥ 1 (including r = h) the kernel is zero.
  return 21.0 / (2 * M_PI) / (h * h * h) * pow(1 - q, 4) * (1 + 4 * q);
}

double wendland_dw(double r, double h)
{
  double q = r / h;
  if(q >= 1)
    return 0;
  /* d/dr of (1-q)^4 (1+4q) is -20 q (1-q)^3 / h */
  return -21.0 / (2 * M_PI) / (h * h * h * h) * 20 * q * pow(1 - q, 3);
}
