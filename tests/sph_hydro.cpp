/* The hydrodynamic force, energy injection and the signal-velocity pass: a
 * uniform lattice at rest feels no force, random gas with an entropy step
 * keeps its total momentum (every pair acts equally and oppositely), an
 * injected energy is found again from the entropy and the recomputed
 * weighted density, and a heated particle raises exactly the active
 * neighbours within the larger of the two smoothing lengths. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "box_util.h"
#include "domain_decomp_store.h"
#include "proto.h"
#include "sph_support.h"

namespace {

class SphHydroEnvironment : public testing::Environment {
  void SetUp() override { sph_test_environment(); }
};
testing::Environment *const sph_hydro_env = testing::AddGlobalTestEnvironment(new SphHydroEnvironment);

void sph_passes(void)
{
  density();
  viscosity_and_diffusion();
  force_update_hmax();
  for(int iter = 0; hydro_force(iter) < 0; iter++)
    ;
}

TEST(SphHydro, UniformLatticeAtRestFeelsNoForce)
{
  sph_load(sph_lattice(10, 2.0), [](int i) {
    P[i].Hsml = 3.0;
    SphP[i].Entropy = 3.0;
  });
  sph_passes();
  for(const GasState &g : gather_gas())
    {
      /* the scale of one side of the pressure sum: P / (rho h) */
      double scale = g.pressure / (g.weighted * g.hsml);
      for(int k = 0; k < 3; k++)
        EXPECT_NEAR(g.accel[k], 0, 1e-10 * scale) << "ID " << g.id;
      EXPECT_NEAR(g.dtentropy, 0, 1e-12) << "ID " << g.id;
      EXPECT_NEAR(g.maxsigvel, 2 * sqrt(5.0 / 3.0 * g.pressure / g.weighted), 1e-10 * g.maxsigvel);
      EXPECT_EQ(g.mintimebin, 10) << "the lowest bin among the neighbours";
    }
}

TEST(SphHydro, RandomGasConservesMomentum)
{
  std::vector<Proto> all = tree_particle_set(TreeSet::Clustered, 1200, 91);
  std::vector<Proto> background = sph_lattice(10, 0.5, 0.5, 70000000ULL);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(Proto &q : background)
    {
      for(int d = 0; d < 3; d++)
        q.pos[d] = All.BoxSize * uni(rng);
      all.push_back(q);
    }
  sph_load(all, [](int i) {
    std::mt19937_64 r(P[i].ID);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for(int k = 0; k < 3; k++)
      SphP[i].VelPred[k] = 2 * (u(r) - 0.5);
    SphP[i].Entropy = P[i].Pos[0] < 50 ? 1.0 : 10.0;
    SphP[i].ArtViscParam = 0.05 + u(r);
    SphP[i].ArtDiffParam = u(r);
  });
  sph_passes();

  double momentum[3] = {0, 0, 0}, scale = 0, energy_rate = 0;
  for(const GasState &g : gather_gas())
    {
      for(int k = 0; k < 3; k++)
        {
          momentum[k] += g.mass * g.accel[k];
          scale += g.mass * fabs(g.accel[k]);
        }
      EXPECT_TRUE(std::isfinite(g.dtentropy)) << "ID " << g.id;
      energy_rate += g.dtentropy;
    }
  EXPECT_TRUE(std::isfinite(energy_rate));
  EXPECT_GT(scale, 0);
  for(int k = 0; k < 3; k++)
    EXPECT_NEAR(momentum[k], 0, 1e-12 * scale) << "component " << k;
}

TEST(SphHydro, ImportsThatDoNotFitAreRetriedWithSmallerPasses)
{
  auto load = [] {
    sph_load(sph_lattice(12, 1.0), [](int i) {
      std::mt19937_64 r(P[i].ID);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      for(int k = 0; k < 3; k++)
        SphP[i].VelPred[k] = u(r) - 0.5;
      P[i].Hsml = 19;
    });
    density();
    viscosity_and_diffusion();
    force_update_hmax();
  };
  load();
  ASSERT_EQ(hydro_force(0), 0);
  std::vector<GasState> reference = gather_gas();

  /* the same forces with little room left in the arena: every task returns
   * -1 from the same try until the passes are small enough */
  load();
  double saved = All.BufferSize;
  All.BufferSize = 0.5;
  size_t room = 400 * 1024;
  size_t filler_bytes = FreeBytes > room ? FreeBytes - room : 0;
  void *filler = mymalloc("filler", filler_bytes);
  int iter = 0;
  while(hydro_force(iter) < 0)
    iter++;
  myfree(filler);
  All.BufferSize = saved;
  std::vector<GasState> retried = gather_gas();

  if(NTask > 1)
    {
      EXPECT_GT(iter, 0) << "the first try must not fit";
    }
  ASSERT_EQ(reference.size(), retried.size());
  for(size_t n = 0; n < reference.size(); n++)
    for(int k = 0; k < 3; k++)
      EXPECT_NEAR(retried[n].accel[k], reference[n].accel[k], 1e-12 * (1 + fabs(reference[n].accel[k])));
}

/* u of a gas record from its entropy and weighted density */
double specific_energy(int i)
{
  return SphP[i].EntropyPred / 0.6666666666666667 * pow(SphP[i].WeightedDensity, 0.6666666666666667);
}

TEST(SphHydro, InjectedEnergyIsFoundAgainAfterTheDensityPass)
{
  /* heating by a large factor makes the particle's own share dominate its
   * weighted density, where the iteration converges fast */
  const double injections[] = {0.0, 100.0, 1.0e4};
  for(double factor : injections)
    {
      sph_load(sph_lattice(8, 2.0), [](int i) {
        P[i].Hsml = 5.0;
        SphP[i].Entropy = 2.0;
      });
      density();

      /* the particle of ID 10, wherever it lives */
      int mine = -1;
      for(int i = 0; i < N_gas; i++)
        if(P[i].ID == 10)
          mine = i;
      double expected = 0, du = 0;
      if(mine >= 0)
        {
          struct sph_particle_data before = SphP[mine];
          SphP[mine].Entropy = before.EntropyPred + 0.25; /* a kick ahead of the prediction */
          before.Entropy = SphP[mine].Entropy;
          double u0 = specific_energy(mine);
          du = factor * u0;
          expected = u0 + du;
          ferdano_energy_injection(mine, du);
          EXPECT_NEAR(SphP[mine].Entropy - SphP[mine].EntropyPred, 0.25, 1e-12) << "the kick stays";
          EXPECT_NEAR(SphP[mine].Pressure, SphP[mine].EntropyPred * pow(SphP[mine].WeightedDensity, 5.0 / 3.0),
                      1e-12 * SphP[mine].Pressure);
          if(factor == 0)
            {
              EXPECT_NEAR(SphP[mine].EntropyPred, before.EntropyPred, 1e-12 * before.EntropyPred);
              EXPECT_NEAR(SphP[mine].WeightedDensity, before.WeightedDensity, 1e-12 * before.WeightedDensity);
              EXPECT_NEAR(SphP[mine].Entropy, before.Entropy, 1e-12 * before.Entropy);
            }
        }

      /* the neighbours' weighted densities did not know of the new entropy;
       * the particle's own, recomputed, must agree with the injection */
      density();
      if(mine >= 0)
        {
          EXPECT_NEAR(specific_energy(mine), expected, 1e-6 * expected) << "injected " << du;
        }
    }
}

/* Cold particles among hot neighbours: the neighbours' share of the
 * weighted density outweighs the particle's own by far (the weighted
 * density is many times the mass density), so each pass of the iteration
 * takes off only a little more than half of the remaining distance.  Every
 * injection must still land on its target energy, and the energy added
 * over all tasks must be the sum of the targets. */
struct ColdHeatingCase {
  double cold_entropy; /* of the cold particles; the others hold 100 */
  double heating;      /* injected energy in units of the particle's own */
};

TEST(SphHydro, ColdParticleAmongHotNeighboursReceivesItsWholeEnergy)
{
  const ColdHeatingCase cases[] = {{1e-2, 0.5}, {1e-2, 100}, {1e-3, 0.2}, {1e-4, 3}, {1e-4, 1e4}};
  for(const ColdHeatingCase &c : cases)
    {
      SCOPED_TRACE("cold entropy " + std::to_string(c.cold_entropy) + ", heating " + std::to_string(c.heating));
      /* every fourth lattice site along each axis: eight cold particles,
       * four spacings apart, none within another's smoothing length */
      auto cold = [](MyIDType id) {
        MyIDType site = id - 1;
        return site % 4 == 0 && (site / 8) % 4 == 0 && (site / 64) % 4 == 0;
      };
      sph_load(sph_lattice(8, 2.0), [&](int i) {
        P[i].Hsml = 5.0;
        SphP[i].Entropy = cold(P[i].ID) ? c.cold_entropy : 100.0;
      });
      density();

      std::vector<double> u0(N_gas), du(N_gas);
      double local[3] = {0, 0, 0}; /* targets, energy added, cold particles */
      for(int i = 0; i < N_gas; i++)
        {
          if(!cold(P[i].ID))
            continue;
          EXPECT_GT(SphP[i].WeightedDensity, 5 * SphP[i].Density) << "a cold particle among hot ones";
          u0[i] = specific_energy(i);
          du[i] = c.heating * u0[i];
          ferdano_energy_injection(i, du[i]);
          EXPECT_NEAR(specific_energy(i), u0[i] + du[i], 1e-6 * (u0[i] + du[i])) << "ID " << P[i].ID;
          EXPECT_NEAR(SphP[i].Pressure, SphP[i].EntropyPred * pow(SphP[i].WeightedDensity, 5.0 / 3.0),
                      1e-12 * SphP[i].Pressure);
        }

      /* a density pass, which knows the new entropies of the heated
       * particles and the unchanged ones of their hot neighbours, finds
       * the energies again */
      density();
      for(int i = 0; i < N_gas; i++)
        if(cold(P[i].ID))
          {
            EXPECT_NEAR(specific_energy(i), u0[i] + du[i], 2e-6 * (u0[i] + du[i])) << "ID " << P[i].ID;
            local[0] += P[i].Mass * du[i];
            local[1] += P[i].Mass * (specific_energy(i) - u0[i]);
            local[2] += 1;
          }
      double total[3];
      MPI_Allreduce(local, total, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
      EXPECT_EQ(total[2], 8);
      EXPECT_NEAR(total[1], total[0], 2e-6 * total[0]) << "energy added over all tasks";
    }
}

TEST(SphHydro, HeatedParticleRaisesExactlyItsActiveNeighbours)
{
  /* the lattice in two bins, one of them inactive; the heated particle sits
   * at a corner of the box, so that its neighbours lie on several tasks */
  sph_load(sph_lattice(10, 2.0, 0.05), [](int i) {
    P[i].Hsml = 3.0 + 0.5 * (double) (P[i].ID % 3);
    SphP[i].Entropy = 1.0;
  });
  for(int i = 0; i < NumPart; i++)
    P[i].TimeBin = P[i].ID % 4 == 0 ? 12 : 10;
  TimeBinActive[12] = 0;
  sph_passes();
  /* smoothing lengths that differ from particle to particle */
  for(int i = 0; i < N_gas; i++)
    P[i].Hsml *= 1.0 + 0.3 * (double) (P[i].ID % 5) / 4;

  const MyIDType heated = 1;
  for(int i = 0; i < N_gas; i++)
    if(P[i].ID == heated)
      {
        ferdano_energy_injection(i, 100 * specific_energy(i));
        SphP[i].FlagFeedbackDtLimiter = 1;
      }
  std::vector<GasState> before = gather_gas();

  /* the active list: the active bin only */
  FirstActiveParticle = -1;
  int prev = -1;
  for(int i = 0; i < NumPart; i++)
    if(TimeBinActive[P[i].TimeBin])
      {
        if(prev < 0)
          FirstActiveParticle = i;
        else
          NextActiveParticle[prev] = i;
        prev = i;
      }
  if(prev >= 0)
    NextActiveParticle[prev] = -1;

  velta_sigvel();
  std::vector<GasState> after = gather_gas();
  TimeBinActive[12] = 1;

  const GasState *h = nullptr;
  for(const GasState &g : before)
    if(g.id == heated)
      h = &g;
  ASSERT_NE(h, nullptr);
  double c_i = sqrt(5.0 / 3.0 * h->pressure / h->density);

  int raised = 0;
  double expected_self = c_i;
  for(size_t n = 0; n < before.size(); n++)
    {
      const GasState &b = before[n], &a = after[n];
      ASSERT_EQ(b.id, a.id);
      if(b.id == heated)
        continue;
      double d[3], r2 = 0, vdotr = 0;
      for(int k = 0; k < 3; k++)
        {
          d[k] = nearest_image(h->pos[k] - b.pos[k], All.BoxSize);
          r2 += d[k] * d[k];
          vdotr += d[k] * (h->vel[k] - b.vel[k]);
        }
      bool pair = r2 < h->hsml * h->hsml || r2 < b.hsml * b.hsml;
      double v = c_i + sqrt(5.0 / 3.0 * b.pressure / b.density);
      if(vdotr < 0)
        v -= 3 * vdotr / sqrt(r2);
      if(pair)
        expected_self = std::max(expected_self, 8 * v);
      bool raise = pair && b.bin == 10 && 8 * v > (h->hsml / b.hsml) * b.maxsigvel;
      if(raise)
        {
          raised++;
          EXPECT_NEAR(a.maxsigvel, (b.hsml / h->hsml) * 8 * v, 1e-12 * a.maxsigvel) << "ID " << b.id;
          EXPECT_EQ(a.alpha, All.ArtBulkViscConst) << "ID " << b.id;
        }
      else
        {
          EXPECT_EQ(a.maxsigvel, b.maxsigvel) << "ID " << b.id << (pair ? " (inactive or already fast)" : "");
          EXPECT_EQ(a.alpha, b.alpha) << "ID " << b.id;
        }
    }
  EXPECT_GT(raised, 10);

  for(size_t n = 0; n < after.size(); n++)
    if(after[n].id == heated)
      {
        EXPECT_NEAR(after[n].maxsigvel, expected_self, 1e-12 * expected_self);
      }

  /* the mark is cleared once the pass has handled the particle */
  for(int i = 0; i < N_gas; i++)
    EXPECT_EQ(SphP[i].FlagFeedbackDtLimiter, 0);
}

}  // namespace
