/* Heat given to many gas particles at once, as the galaxy-formation step
 * gives it: injected between ferdano_energy_injection_begin() and _end(),
 * which settles it.  Gas heated all at once (a lattice at 58 and 100
 * neighbours, clustered gas with energies and heats that differ) holds
 * each particle's old energy plus its heat, as the next density pass finds
 * it.  Where only part of the gas is heated (one particle, a sphere of
 * some 60, a fifth of clustered gas; heats from 1 % to a million times the
 * energy) the thermal energy of all gas rises by exactly the heat given,
 * the unheated gas keeps its entropy, and the stored weighted densities
 * are those of the next density pass; also where each particle's heat
 * comes in two parts, as from two stars or a star and a black hole in one
 * step.  The same on 1 and 3 tasks. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "box_util.h"
#include "proto.h"
#include "sph_support.h"

namespace {

class SphHeatingEnvironment : public testing::Environment {
  void SetUp() override { sph_test_environment(); }
};
testing::Environment *const sph_heating_env = testing::AddGlobalTestEnvironment(new SphHeatingEnvironment);

/* u of a gas record from its entropy and weighted density */
double specific_energy(int i)
{
  return SphP[i].EntropyPred / 0.6666666666666667 * pow(SphP[i].WeightedDensity, 0.6666666666666667);
}

/* the density pass and the tree's smoothing lengths that the heating
 * finds in a step */
void density_pass(void)
{
  density();
  force_update_hmax();
}

std::vector<Proto> clustered_gas(void)
{
  std::vector<Proto> all = tree_particle_set(TreeSet::Clustered, 1500, 7);
  for(Proto &q : all)
    q.type = PARTTYPE_GAS;
  return all;
}

/* Loads the gas, computes its densities and heats the particles that
 * heat(i) gives a heat by that heat, as the galaxy-formation step does:
 * in one injection, or in two (three tenths of it to every particle, then
 * the rest).  u0 and du by local index; the entropies run a kick ahead of
 * the predictions, as they do in a step. */
struct Heated {
  std::vector<double> u0, du;
};
Heated heat_gas(const std::vector<Proto> &gas, const std::function<double(int i, double u0)> &heat, int parts = 1)
{
  /* smoothing lengths found for the same gas and neighbour number before,
   * else that of the mean density: the density pass converges at once */
  static std::map<std::pair<size_t, double>, std::map<MyIDType, double>> found;
  std::map<MyIDType, double> &known = found[{gas.size(), All.DesNumNgb}];
  const double h0 = cbrt(3 * All.DesNumNgb / (4 * M_PI * (double) gas.size())) * All.BoxSize;
  sph_load(gas, [&](int i) {
    P[i].Hsml = known.count(P[i].ID) ? known[P[i].ID] : h0;
    SphP[i].EntropyPred = 2.0 * (1 + (double) (P[i].ID % 7));
    SphP[i].Entropy = SphP[i].EntropyPred + 0.25;
  });
  density_pass();
  for(const GasState &g : gather_gas())
    known[g.id] = g.hsml;

  Heated h;
  h.u0.assign(N_gas, 0);
  h.du.assign(N_gas, 0);
  for(int i = 0; i < N_gas; i++)
    {
      h.u0[i] = specific_energy(i);
      h.du[i] = heat(i, h.u0[i]);
    }
  const double share[2] = {parts == 1 ? 1.0 : 0.3, 0.7};
  ferdano_energy_injection_begin();
  for(int part = 0; part < parts; part++)
    for(int i = 0; i < N_gas; i++)
      if(h.du[i] > 0)
        ferdano_energy_injection(i, share[part] * h.du[i]);
  ferdano_energy_injection_end();
  return h;
}

double sum_over_tasks(double x)
{
  double total;
  MPI_Allreduce(&x, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return total;
}

struct AllAtOnceCase {
  const char *gas;
  double desnumngb;
  double heating; /* heat in units of the particle's own energy */
};

TEST(SphHeating, GasHeatedAllAtOnceHoldsItsStatedHeat)
{
  const AllAtOnceCase cases[] = {{"lattice", 58, 100},     {"lattice", 58, 1e5},    {"lattice", 100, 100},
                                 {"lattice", 100, 1e5},    {"clustered", 58, 0.5}, {"clustered", 58, 1e4},
                                 {"clustered", 100, 1e4}};
  for(const AllAtOnceCase &c : cases)
    {
      SCOPED_TRACE(std::string(c.gas) + ", DesNumNgb " + std::to_string(c.desnumngb) + ", heating " +
                   std::to_string(c.heating));
      All.DesNumNgb = c.desnumngb;
      bool lattice = std::string(c.gas) == "lattice";
      /* in clustered gas the heats differ from particle to particle */
      Heated h = heat_gas(lattice ? sph_lattice(10, 2.0) : clustered_gas(), [&](int i, double u0) {
        return c.heating * u0 * (lattice ? 1 : 1 + (double) (P[i].ID % 3));
      });

      for(int pass = 0; pass < 2; pass++)
        {
          SCOPED_TRACE(pass == 0 ? "as stored by the heating" : "after the next density pass");
          for(int i = 0; i < N_gas; i++)
            {
              double want = h.u0[i] + h.du[i];
              EXPECT_NEAR(specific_energy(i), want, 2e-6 * want) << "ID " << P[i].ID;
              EXPECT_NEAR(SphP[i].Entropy - SphP[i].EntropyPred, 0.25, 1e-9 * SphP[i].Entropy)
                  << "the kick ahead stays, ID " << P[i].ID;
              EXPECT_NEAR(SphP[i].Pressure, SphP[i].EntropyPred * pow(SphP[i].WeightedDensity, 5.0 / 3),
                          1e-12 * SphP[i].Pressure);
            }
          if(pass == 0)
            density_pass();
        }
    }
  All.DesNumNgb = 48;
}

struct PartCase {
  const char *heated;
  double heating;
  int parts; /* injections per heated particle */
};

TEST(SphHeating, HeatGivenToPartOfTheGasRaisesTheThermalEnergyByIt)
{
  const double centre[3] = {45, 45, 45};
  std::vector<PartCase> cases;
  for(const char *heated : {"one", "sphere", "fifth"})
    for(double heating : {0.01, 1.0, 100.0, 3000.0, 1e6})
      cases.push_back({heated, heating, 1});
  /* a heat that comes in two parts is recorded as their sum, not as the
   * energy the first part's own solution left plus the second: that
   * solution is exact only to its tolerance, a large error against a
   * small heat */
  for(const char *heated : {"one", "sphere", "fifth"})
    for(double heating : {1e-3, 0.01, 100.0})
      cases.push_back({heated, heating, 2});
  for(const PartCase &c : cases)
    {
      SCOPED_TRACE(std::string(c.heated) + ", heating " + std::to_string(c.heating) + " in " +
                   std::to_string(c.parts) + " part(s)");
      std::string which = c.heated;
      auto chosen = [&](int i) {
        if(which == "one")
          return P[i].ID == 556;
        if(which == "sphere")
          return periodic_distance2(P[i].Pos, centre, All.BoxSize) < 25 * 25;
        return P[i].ID % 5 == 0;
      };
      Heated h = heat_gas(which == "fifth" ? clustered_gas() : sph_lattice(10, 2.0), [&](int i, double u0) {
        return chosen(i) ? c.heating * u0 * (1 + (double) (P[i].ID % 3)) : 0;
      }, c.parts);

      double given = 0, nheated = 0;
      for(int i = 0; i < N_gas; i++)
        if(h.du[i] > 0)
          {
            given += P[i].Mass * h.du[i];
            nheated++;
          }
      given = sum_over_tasks(given);
      ASSERT_GT(sum_over_tasks(nheated), which == "one" ? 0 : 30);

      std::vector<double> stored(N_gas);
      for(int pass = 0; pass < 2; pass++)
        {
          SCOPED_TRACE(pass == 0 ? "as stored by the heating" : "after the next density pass");
          double added = 0;
          for(int i = 0; i < N_gas; i++)
            {
              added += P[i].Mass * (specific_energy(i) - h.u0[i]);
              if(h.du[i] > 0)
                {
                  /* a heated particle pays for what its entropy gives its
                   * unheated neighbours */
                  EXPECT_LE(specific_energy(i), (1 + 2e-6) * (h.u0[i] + h.du[i])) << "ID " << P[i].ID;
                  EXPECT_GT(specific_energy(i), h.u0[i]) << "ID " << P[i].ID;
                }
              else
                EXPECT_EQ(SphP[i].EntropyPred, 2.0 * (1 + (double) (P[i].ID % 7))) << "ID " << P[i].ID;
              if(pass == 0)
                stored[i] = SphP[i].WeightedDensity;
              else
                EXPECT_NEAR(SphP[i].WeightedDensity, stored[i], 1e-9 * stored[i]) << "ID " << P[i].ID;
            }
          EXPECT_NEAR(sum_over_tasks(added), given, 1e-5 * given);
          if(pass == 0)
            density_pass();
        }
    }
}

}  // namespace
