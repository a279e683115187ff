/* Black-hole smoothing lengths and gas sums against brute-force sums over
 * all gas at each black hole's final smoothing length: gas fills half of
 * the box, black holes sit inside it (one at a box face), at its edge and
 * in the empty half, where the radius grows to the largest accretion
 * radius and every sum stays zero.  The same on 1 and 3 tasks and with an
 * export table of a few records. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "box_util.h"
#include "kernel.h"
#include "proto.h"
#include "tree_support.h"

namespace {

// Backing store for Sendcount_matrix, holding NTask × NTask ints that start at zero; it lives for
// the whole run so the pointer taken from it stays valid across tests.
std::vector<int> sendcount_matrix_store;

class BHDensityEnvironment : public testing::Environment {
  // Runs once before any test. The box globals are copied from All.BoxSize after the tree
  // environment has set it up, so the periodic helpers see the same box.
  void SetUp() override
  {
    tree_test_environment();
    boxSize = All.BoxSize;
    boxHalf = 0.5 * All.BoxSize;
    inverse_boxSize = 1.0 / All.BoxSize;
    sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
    Sendcount_matrix = sendcount_matrix_store.data();
    All.BufferSize = 16;
  }
};
testing::Environment *const bh_env = testing::AddGlobalTestEnvironment(new BHDensityEnvironment);

const MyIDType BH_ID0 = 100000;
// Rows 0 and 5 lie inside the gas. Row 1 sits at x = 0.5, so gas wrapped to x ≥ 99.9 counts
// through the face. Row 2 sits near the gas edge at x = 49.9, row 3 lies in the empty half, and
// row 4 sits near the y and z faces.
const double BH_POS[][3] = {{25, 50, 50}, {0.5, 10, 90}, {49, 30, 70}, {75, 50, 50}, {10, 99.8, 0.3}, {33, 33, 33}};
const int NBH = (int) (sizeof BH_POS / sizeof BH_POS[0]);
// Must equal All.BlackHoleMaxAccretionRadius set in load. check_against_brute_force treats an hsml
// exactly equal to this as capped.
const double MAX_RADIUS = 20.0;

struct Gas {
  MyIDType id;
  double mass, pos[3], entropy, entropyvar, wdens, vel[3];
};

// Derives the SPH fields from the ID alone, so gather_gas can rebuild them on any task without
// sending SphP. For id 5: entropy 0.55, entropyvar 1.10, wdens 0.115, vel[0] = 0.1·15 − 0.8 = 0.7.
void gas_fields(MyIDType id, Gas *g)
{
  g->entropy = 0.5 + 0.01 * (double) (id % 37);
  g->entropyvar = 1.0 + 0.02 * (double) (id % 23);
  // Every eleventh ID gets a weighted density of zero, which brute_force leaves out of the sound
  // speed.
  g->wdens = id % 11 == 0 ? 0.0 : 0.1 + 0.003 * (double) (id % 41);
  for(int k = 0; k < 3; k++)
    g->vel[k] = 0.1 * (double) ((id * (k + 3)) % 17) - 0.8;
}

std::vector<Proto> make_particles(void)
{
  std::vector<Proto> all;
  // The fixed seed gives every task and both runs in a test the same particles.
  std::mt19937_64 rng(777);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int n = 0; n < 2000; n++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_GAS;
      /* x in [-0.1, 49.9): a few across the face at x = 0 */
      q.pos[0] = 50 * uni(rng) - 0.1;
      if(q.pos[0] < 0)
        q.pos[0] += 100;
      q.pos[1] = 100 * uni(rng);
      q.pos[2] = 100 * uni(rng);
      q.mass = 0.5 + 0.25 * (double) (n % 3);
      q.timebin = 5;
      // Gas IDs run 1..2000 and stay below BH_ID0, so the two kinds cannot share an ID.
      q.id = (MyIDType) n + 1;
      all.push_back(q);
    }
  for(int b = 0; b < NBH; b++)
    {
      Proto q;
      memset(&q, 0, sizeof q);
      q.type = PARTTYPE_BH;
      for(int k = 0; k < 3; k++)
        {
          q.pos[k] = BH_POS[b][k];
          q.vel[k] = 3.0 + k;
        }
      q.mass = 2.0;
      q.timebin = 5;
      q.id = BH_ID0 + (MyIDType) b;
      all.push_back(q);
    }
  return all;
}

// Sets fields per local particle by ID after decomposition, so the values do not depend on which
// task holds a particle.
void load(const std::vector<Proto> &all)
{
  tree_load_and_decompose(all);
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].Type == PARTTYPE_GAS)
        {
          Gas g;
          gas_fields(P[i].ID, &g);
          // IDs 1, 51, 101 and so on get zero mass. gather_gas reports that mass and brute_force
          // skips it.
          if(P[i].ID % 50 == 1)
            P[i].Mass = 0; /* swallowed, not yet removed */
          SphP[i].EntropyPred = g.entropy;
          SphP[i].EntropyVarPred = g.entropyvar;
          SphP[i].WeightedDensity = g.wdens;
          for(int k = 0; k < 3; k++)
            SphP[i].VelPred[k] = g.vel[k];
        }
      if(P[i].Type == PARTTYPE_BH)
        {
          // Starting radii are 4.0, 4.5, …, 6.5 for black holes 0..5.
          P[i].Hsml = 4.0 + 0.5 * (double) (P[i].ID - BH_ID0);
          // A nonzero marker: the density pass must reset it to 0, and with no active black hole
          // it must stay 77.
          P[i].SwallowID = 77;
        }
    }
  force_treebuild(NumPart, nullptr);
  Sendcount_matrix = sendcount_matrix_store.data();
  All.Ti_Current = 0;
  // With the factor 1.5 the check expects 48 · 1.5 = 72 neighbours, within ±4 · 1.5 = 6.
  All.DesNumNgb = 48;
  All.BlackHoleNgbFactor = 1.5;
  All.MinGasHsml = 0.05;
  All.BlackHoleMaxAccretionRadius = MAX_RADIUS;
  // Matches the 0.8 factor on the sound speed in brute_force.
  All.cf_afac3 = 0.8;
  All.ComovingIntegrationOn = 0;
}

// Every task receives all gas. Counts are in bytes, so the structs travel as MPI_BYTE, and offsets
// are running sums of those counts.
std::vector<Gas> gather_gas(void)
{
  std::vector<Gas> local;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_GAS)
      {
        Gas g;
        gas_fields(P[i].ID, &g);
        g.id = P[i].ID;
        g.mass = P[i].Mass;
        for(int k = 0; k < 3; k++)
          g.pos[k] = P[i].Pos[k];
        local.push_back(g);
      }
  int n = (int) (local.size() * sizeof(Gas));
  std::vector<int> counts(NTask), offsets(NTask);
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offsets[t] = total;
      total += counts[t];
    }
  std::vector<Gas> all(total / sizeof(Gas));
  MPI_Allgatherv(local.data(), n, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE, MPI_COMM_WORLD);
  return all;
}

struct Result {
  MyIDType id;
  double hsml, numngb, swallow;
  int timebin;
  double dens, wdens, entropy, vel[3], angmom[3], cs, pressure;
};

// Gathers black-hole results like gather_gas, then sorts by ID. Since IDs are BH_ID0 + b, entry b
// matches BH_POS[b].
std::vector<Result> gather_results(void)
{
  std::vector<Result> local;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_BH)
      {
        const bh_particle_data &b = BHP[P[i].BHID];
        Result r;
        r.id = P[i].ID;
        r.hsml = P[i].Hsml;
        r.numngb = P[i].NumNgb;
        r.swallow = (double) P[i].SwallowID;
        r.timebin = P[i].TimeBin;
        r.dens = b.BH_Density;
        r.wdens = b.BH_Weighted_Density;
        r.entropy = b.BH_Entropy;
        r.cs = b.BH_SoundSpeed;
        r.pressure = b.BH_Pressure;
        for(int k = 0; k < 3; k++)
          {
            r.vel[k] = b.BH_SurroundingGasVel[k];
            r.angmom[k] = b.BH_SurroundingGasAngMomentum[k];
          }
        local.push_back(r);
      }
  int n = (int) (local.size() * sizeof(Result));
  std::vector<int> counts(NTask), offsets(NTask);
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offsets[t] = total;
      total += counts[t];
    }
  std::vector<Result> all(total / sizeof(Result));
  MPI_Allgatherv(local.data(), n, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE, MPI_COMM_WORLD);
  std::sort(all.begin(), all.end(), [](const Result &a, const Result &b) { return a.id < b.id; });
  return all;
}

/* the sums by brute force over all gas at radius h, normalised */
Result brute_force(const std::vector<Gas> &gas, const double *pos, double h)
{
  Result r;
  // Zeroed, so a black hole with no gas inside h returns all-zero sums.
  memset(&r, 0, sizeof r);
  for(const Gas &g : gas)
    {
      if(g.mass == 0)
        continue;
      double d[3];
      for(int k = 0; k < 3; k++)
        d[k] = nearest_image(g.pos[k] - pos[k], 100.0);
      double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      // Only gas strictly inside h counts.
      if(r2 >= h * h)
        continue;
      double w = wendland_kernel(sqrt(r2), h);
      double mw = g.mass * w;
      double p = g.entropy * pow(g.wdens, 5.0 / 3);
      r.dens += mw;
      r.numngb += 4 * M_PI / 3 * h * h * h * w;
      r.entropy += mw * g.entropy;
      r.wdens += mw * g.entropyvar;
      for(int k = 0; k < 3; k++)
        r.vel[k] += mw * g.vel[k];
      r.angmom[0] += mw * (d[1] * g.vel[2] - d[2] * g.vel[1]);
      r.angmom[1] += mw * (d[2] * g.vel[0] - d[0] * g.vel[2]);
      r.angmom[2] += mw * (d[0] * g.vel[1] - d[1] * g.vel[0]);
      if(g.wdens > 0)
        r.cs += mw * sqrt(5.0 / 3 * p / g.wdens) * 0.8;
      r.pressure += mw * p;
    }
  // Normalises only when some gas was found, which avoids dividing by zero for the empty black
  // hole.
  if(r.dens > 0)
    {
      r.entropy /= r.dens;
      for(int k = 0; k < 3; k++)
        r.vel[k] /= r.dens;
      r.cs /= r.dens;
      r.pressure /= r.dens;
      r.wdens /= pow(r.entropy, 0.6);
      for(int k = 0; k < 3; k++)
        r.angmom[k] /= r.dens * h;
    }
  return r;
}

void expect_rel(double got, double want, const char *what)
{
  // The tolerance is relative, 1e-10·|want|, but never below an absolute 1e-10 when |want| < 1.
  EXPECT_NEAR(got, want, 1e-10 * std::max(1.0, fabs(want))) << what;
}

// Reloads and rebuilds the tree each call, so a second run starts from the same state. Every local
// black hole is made active.
std::vector<Result> run_density(const std::vector<Proto> &all)
{
  load(all);
  std::vector<int> next(NumPart, -1);
  FirstActiveBH = -1;
  int local = 0;
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_BH)
      {
        // Prepends to the chain, so it runs from the highest local index down.
        next[i] = FirstActiveBH;
        FirstActiveBH = i;
        local++;
      }
  NextActiveBH = next.data();
  LocalNActiveBHs = local;
  // The total must count black holes on all tasks, since the pass works across tasks.
  MPI_Allreduce(&local, &TotalNActiveBHs, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  capture_task0_output([]() { velta_blackhole_density(); });
  // The chain points into next, which dies on return, so the globals are cleared.
  FirstActiveBH = -1;
  NextActiveBH = nullptr;
  return gather_results();
}

void check_against_brute_force(const std::vector<Result> &res)
{
  std::vector<Gas> gas = gather_gas();
  ASSERT_EQ((int) res.size(), NBH);
  // These give bounds of 66 to 78 neighbours for radii below the cap.
  double ndes = 48 * 1.5, dev = 4 * 1.5;
  for(int b = 0; b < NBH; b++)
    {
      const Result &r = res[b];
      SCOPED_TRACE(r.id);
      EXPECT_EQ(r.swallow, 0);
      EXPECT_EQ(r.timebin, 5);
      // The reference uses the radius the code returned, so the sums are checked apart from how
      // that radius was found.
      Result want = brute_force(gas, BH_POS[b], r.hsml);
      expect_rel(r.numngb, want.numngb, "NumNgb");
      expect_rel(r.dens, want.dens, "BH_Density");
      expect_rel(r.entropy, want.entropy, "BH_Entropy");
      expect_rel(r.wdens, want.wdens, "BH_Weighted_Density");
      expect_rel(r.cs, want.cs, "BH_SoundSpeed");
      expect_rel(r.pressure, want.pressure, "BH_Pressure");
      for(int k = 0; k < 3; k++)
        {
          expect_rel(r.vel[k], want.vel[k], "BH_SurroundingGasVel");
          expect_rel(r.angmom[k], want.angmom[k], "BH_SurroundingGasAngMomentum");
        }
      // A capped radius stops growing with fewer neighbours than wanted, so the count bounds do
      // not apply.
      if(r.hsml == MAX_RADIUS)
        continue;
      EXPECT_GE(r.numngb, ndes - dev);
      EXPECT_LE(r.numngb, ndes + dev);
    }
  /* the black hole in the empty half: radius capped, no gas, zero sums */
  const Result &empty = res[3];
  EXPECT_EQ(empty.hsml, MAX_RADIUS);
  EXPECT_EQ(empty.dens, 0);
  EXPECT_EQ(empty.numngb, 0);
  EXPECT_EQ(empty.pressure, 0);
  EXPECT_EQ(empty.angmom[0], 0);
}

TEST(BlackHoleDensity, SumsMatchBruteForceAtTheFinalRadius)
{
  std::vector<Proto> all = make_particles();
  std::vector<Result> res = run_density(all);
  check_against_brute_force(res);

  /* an export table of a few dozen records (some passes end with a full
   * table on 3 tasks, yet every target fits alone) gives the same radii
   * and sums */
  double buffer = All.BufferSize;
  // Shrinks the buffer to force exports over several passes. The old value is restored before any
  // check can return early.
  All.BufferSize = 62.5 * 340 / (1024.0 * 1024.0);
  std::vector<Result> small = run_density(all);
  All.BufferSize = buffer;
  ASSERT_EQ(small.size(), res.size());
  for(size_t b = 0; b < res.size(); b++)
    {
      // Radii must agree exactly, not just within tolerance.
      EXPECT_EQ(small[b].hsml, res[b].hsml) << small[b].id;
      expect_rel(small[b].dens, res[b].dens, "BH_Density, small table");
      expect_rel(small[b].angmom[2], res[b].angmom[2], "angular momentum, small table");
    }
}

TEST(BlackHoleDensity, NoActiveBlackHoleLeavesEverythingAlone)
{
  std::vector<Proto> all = make_particles();
  load(all);
  FirstActiveBH = -1;
  // With zero active black holes everywhere, the pass must change neither the radii nor the
  // SwallowID set by load.
  LocalNActiveBHs = TotalNActiveBHs = 0;
  velta_blackhole_density();
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_BH)
      {
        EXPECT_EQ(P[i].SwallowID, 77u);
        EXPECT_EQ(P[i].Hsml, 4.0 + 0.5 * (double) (P[i].ID - BH_ID0));
      }
}

}  // namespace
