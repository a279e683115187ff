/* Spherical-overdensity radii and masses of sampled haloes against their
 * analytic profiles, the enclosed masses against brute-force sums over all
 * tasks' particles, the zeroing rules, and the tagging of particles of no
 * group inside the largest sphere. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "allvars.h"
#include "box_util.h"
#include "fof.h"
#include "gather_util.h"
#include "lumtrak.h"
#include "proto.h"
#include "tree_support.h"

namespace {

std::vector<int> sendcount_matrix_store;

// The static flag limits the shared tree setup and the send-count matrix to the first profile; G,
// Hubble and Time are reset on every call, so each profile starts from unit values whatever a
// previous one left.
void so_environment(void)
{
  static bool done = false;
  if(!done)
    {
      done = true;
      tree_test_environment();
      // The matrix holds NTask by NTask counts, and the global pointer aims into this vector, so
      // the vector must outlive every later use.
      sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
      Sendcount_matrix = sendcount_matrix_store.data();
      All.BufferSize = 1;
      boxSize = All.BoxSize;
      boxHalf = 0.5 * All.BoxSize;
    }
  All.G = 1;
  All.Hubble = 1;
  All.Time = 1;
}

// Gathered copy of one particle, enough for the brute-force sums and the tagging check,
// independent of how the run later reorders P.
struct Particle {
  MyIDType id;
  int grnr;
  double mass;
  double pos[3];
};

/* the radius at which the mean enclosed density of profile M(<r) is
 * delta times rhoback */
double analytic_radius(const std::function<double(double)> &menc, double delta, double rhoback, double rmax)
{
  // Bisection on the mean density, which falls with radius: when it still exceeds delta times
  // rhoback the answer lies further out, so lo moves up, otherwise hi moves down; lo starts above
  // zero to keep the volume nonzero.
  double lo = 1e-6, hi = rmax;
  for(int it = 0; it < 200; it++)
    {
      double mid = 0.5 * (lo + hi);
      double rho = menc(mid) / (4.0 / 3.0 * M_PI * mid * mid * mid);
      (rho > delta * rhoback ? lo : hi) = mid;
    }
  return 0.5 * (lo + hi);
}

struct Profile {
  const char *name;
  double omega0, omegalambda;
  bool nfw;
};

void run_profile(const Profile &prof)
{
  so_environment();
  All.Omega0 = prof.omega0;
  All.OmegaLambda = prof.omegalambda;
  // Mean background density 3 Omega0 H^2 / (8 pi G); with G = H = 1 and Omega0 = 0.3 this is 0.9 /
  // (8 pi), about 0.0358.
  const double rhoback = 3 * All.Omega0 * All.Hubble * All.Hubble / (8 * M_PI * All.G);

  const int n = 30000;
  const double mtot = 1000, rmax = 5, rs = 0.5, conc = 10;
  // The NFW mass shape; the enclosed mass is mtot m(r/rs)/m(conc), so it reaches mtot at r = conc
  // rs = 5 = rmax.
  auto m = [](double x) { return std::log(1 + x) - x / (1 + x); };
  /* the small group near the centre adds its mass of 1 */
  std::function<double(double)> menc = [&](double r) {
    double extra = r > 0.4 ? 1.0 : 0.0;
    if(prof.nfw)
      return extra + mtot * m(std::min(r, rmax) / rs) / m(conc);
    // A uniform spread in radius gives M(<r) proportional to r, density falling as r^-2, the
    // singular isothermal sphere; beyond rmax the mass stays at mtot.
    return extra + mtot * std::min(r, rmax) / rmax;
  };

  const double centre[3] = {2.0, 50.0, 50.0};
  // Fixed seed, so every run draws the same particles and the tolerances hold reproducibly.
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::vector<Proto> all;
  Proto q;
  memset(&q, 0, sizeof q);
  q.timebin = 10;
  for(int i = 0; i < n; i++)
    {
      double u = uni(rng), r;
      if(prof.nfw)
        {
          // Inverts the NFW cumulative mass by 60 halvings: x with m(x) = u m(conc), radius x rs,
          // so u = 1 lands at conc rs.
          double lo = 0, hi = conc, target = u * m(conc);
          for(int it = 0; it < 60; it++)
            {
              double mid = 0.5 * (lo + hi);
              (m(mid) < target ? lo : hi) = mid;
            }
          r = 0.5 * (lo + hi) * rs;
        }
      else
        r = u * rmax;
      // Cos theta uniform in [-1, 1] and phi uniform give isotropic directions.
      double ct = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), st = std::sqrt(1 - ct * ct);
      double dir[3] = {st * std::cos(phi), st * std::sin(phi), ct};
      q.id = 1 + i;
      q.type = PARTTYPE_DM;
      q.mass = mtot / n;
      q.grnr = i % 2 ? 1 : GRNR_NONE; /* half are members of group 1, the rest are tagged */
      for(int k = 0; k < 3; k++)
        q.pos[k] = periodic_wrap(centre[k] + r * dir[k], 100.0);
      all.push_back(q);
    }
  /* group 2, without subhaloes, inside group 1's spheres */
  for(int i = 0; i < 50; i++)
    {
      q.id = 100000 + i;
      q.grnr = 2;
      q.mass = 0.02;
      q.pos[0] = periodic_wrap(centre[0] - 0.3 + 0.01 * i, 100.0);
      q.pos[1] = centre[1] + 0.2;
      q.pos[2] = centre[2];
      all.push_back(q);
    }
  /* group 3: three heavy particles, fewer than five mean masses in any sphere */
  for(int i = 0; i < 3; i++)
    {
      q.id = 200000 + i;
      q.grnr = 3;
      q.mass = 2;
      q.pos[0] = 70 + 0.1 * i;
      q.pos[1] = 70;
      q.pos[2] = 70;
      all.push_back(q);
    }
  /* a uniform background of no group */
  for(int i = 0; i < 2000; i++)
    {
      q.id = 300000 + i;
      q.grnr = GRNR_NONE;
      q.mass = 0.01;
      for(int k = 0; k < 3; k++)
        q.pos[k] = 100 * uni(rng);
      all.push_back(q);
    }

  // The particles are distributed over the tasks first, and the tree is then built from the local
  // particles, which the overdensity search walks.
  tree_load_and_decompose(all);
  force_treebuild(NumPart, nullptr);

  /* the group records: group g on task (g - 1) % NTask */
  std::vector<group_properties> groups;
  // Group 1 sits at the halo centre, group 2 at its members' first position, group 3 at its heavy
  // particles; only group 1 may come out with nonzero radii.
  const double gpos[3][3] = {{centre[0], centre[1], centre[2]}, {centre[0] - 0.3, centre[1] + 0.2, centre[2]},
                             {70, 70, 70}};
  const double gmass[3] = {mtot / 2, 1, 6};
  const int glen[3] = {n / 2, 50, 3}, gsubs[3] = {1, 0, 1};
  for(int g = 0; g < 3; g++)
    if(g % NTask == ThisTask)
      {
        group_properties rec;
        memset(&rec, 0, sizeof rec);
        rec.GrNr = g + 1;
        rec.Len = glen[g];
        rec.Mass = gmass[g];
        rec.Nsubs = gsubs[g];
        for(int k = 0; k < 3; k++)
          rec.Pos[k] = periodic_wrap(gpos[g][k], 100.0);
        groups.push_back(rec);
      }
  Group = groups.data();
  Ngroups = (int) groups.size();
  // The total is three on any number of tasks, while Ngroups counts only the records this task
  // owns.
  TotNgroups = 3;

  velta_lumtrak_overdensity();

  std::vector<Particle> local(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      local[i].id = P[i].ID;
      local[i].grnr = P[i].GrNr;
      local[i].mass = P[i].Mass;
      for(int k = 0; k < 3; k++)
        local[i].pos[k] = P[i].Pos[k];
    }
  // Snapshot before tagging: the enclosed sums and the expected tags below use these group
  // numbers, not the ones the tagging writes.
  std::vector<Particle> before = gather_sorted_by_id(local);

  // Brute-force mass within R over every task's particles, using nearest-image distances and an
  // inclusive boundary.
  auto enclosed = [&](const double *c, double R) {
    double mass = 0;
    for(const Particle &p : before)
      {
        double r2 = 0;
        for(int k = 0; k < 3; k++)
          r2 += std::pow(nearest_image(p.pos[k] - c[k], 100.0), 2);
        if(r2 <= R * R)
          mass += p.mass;
      }
    return mass;
  };

  // Omega_m at the current time; with Time = 1, zp1 = 1 and the denominator is 1 for Omega0 +
  // OmegaLambda = 1, so om = Omega0.
  double zp1 = 1 / All.Time, om = All.Omega0 * zp1 * zp1 * zp1 /
                                   (All.Omega0 * zp1 * zp1 * zp1 +
                                    (1 - All.Omega0 - All.OmegaLambda) * zp1 * zp1 + All.OmegaLambda);
  double x = om - 1;
  // Same order as the M and R arrays: three means, top-hat, then three critical contrasts divided
  // by om. For Omega0 = 0.3, x = -0.7 and the top-hat contrast is (177.65 - 57.4 - 19.11) / 0.3,
  // about 337.
  const double delta[7] = {200, 500, 2500, (18 * M_PI * M_PI + 82 * x - 39 * x * x) / om, 200 / om, 500 / om,
                           2500 / om};

  for(int g = 0; g < Ngroups; g++)
    {
      const group_properties &rec = Group[g];
      SCOPED_TRACE(rec.GrNr);
      const double M[7] = {rec.M_Mean200, rec.M_Mean500, rec.M_Mean2500, rec.M_TopHat200,
                           rec.M_Crit200, rec.M_Crit500, rec.M_Crit2500};
      const double R[7] = {rec.R_Mean200, rec.R_Mean500, rec.R_Mean2500, rec.R_TopHat200,
                           rec.R_Crit200, rec.R_Crit500, rec.R_Crit2500};
      for(int d = 0; d < 7; d++)
        {
          SCOPED_TRACE(d);
          // Group 2 has no subhaloes and group 3 is too light, so every one of their masses and
          // radii must be exactly zero.
          if(rec.GrNr != 1)
            {
              EXPECT_EQ(M[d], 0);
              EXPECT_EQ(R[d], 0);
              continue;
            }
          ASSERT_GT(R[d], 0);
          // The reported mass must be the mass inside the reported radius, to a relative 1e-9.
          EXPECT_NEAR(M[d], enclosed(rec.Pos, R[d]), 1e-9 * M[d]);
          double ra = analytic_radius(menc, delta[d], rhoback, rmax);
          // The radius is checked against the profile only where the sphere holds more than 2000
          // particle masses (about 66.7 here), where sampling noise stays under the 2% tolerance.
          if(menc(ra) > 2000 * mtot / n)
            {
              EXPECT_NEAR(R[d] / ra, 1, 0.02);
            }
        }
      // With Omega0 = 1 and OmegaLambda = 0, om = 1 and x = 0, so critical equals mean exactly and
      // the top-hat contrast is 18 pi^2, about 177.65.
      if(rec.GrNr == 1 && prof.omega0 == 1)
        {
          EXPECT_EQ(rec.R_Crit200, rec.R_Mean200) << "critical and mean agree for Omega_m = 1";
          EXPECT_EQ(rec.M_Crit2500, rec.M_Mean2500);
          EXPECT_NEAR(rec.R_TopHat200 / analytic_radius(menc, 177.65287921960845, rhoback, rmax), 1, 0.02);
        }
    }

  /* the tagging spheres, in task order */
  std::vector<std::pair<int, std::array<double, 4>>> table;
  for(int g = 0; g < 3; g++)
    {
      double rad = 0;
      for(int t = 0; t < Ngroups; t++)
        if(Group[t].GrNr == g + 1)
          rad = std::max(Group[t].R_Mean200, std::max(Group[t].R_Crit200, Group[t].R_TopHat200));
      double all_rad;
      // Only the owning task has a nonzero radius, so the maximum hands every task the group's
      // largest sphere.
      MPI_Allreduce(&rad, &all_rad, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
      table.push_back({g + 1, {periodic_wrap(gpos[g][0], 100.0), gpos[g][1], gpos[g][2], all_rad}});
    }
  // Stable order by owning task keeps the groups of one task in their order; the first matching
  // sphere wins below, which decides particles in overlaps such as group 2 inside group 1.
  std::stable_sort(table.begin(), table.end(),
                   [](const auto &a, const auto &b) { return (a.first - 1) % NTask < (b.first - 1) % NTask; });

  velta_lumtrak_find_so_particles();

  for(int i = 0; i < NumPart; i++)
    local[i].grnr = P[i].GrNr;
  std::vector<Particle> after = gather_sorted_by_id(local);
  int tagged = 0;
  for(size_t i = 0; i < after.size(); i++)
    {
      // A particle of no group inside a sphere must carry minus that group's number; a zero radius
      // tags nothing and the boundary is strict.
      int expect = before[i].grnr;
      if(expect == GRNR_NONE)
        for(const auto &e : table)
          {
            double r2 = 0;
            for(int k = 0; k < 3; k++)
              r2 += std::pow(nearest_image(before[i].pos[k] - e.second[k], 100.0), 2);
            if(e.second[3] > 0 && r2 < e.second[3] * e.second[3])
              {
                expect = -e.first;
                break;
              }
          }
      // The first mismatch stops the loop, so one fault does not flood the output.
      ASSERT_EQ(after[i].grnr, expect) << "particle " << after[i].id;
      tagged += expect < 0;
    }
  // Half the halo particles belong to no group, so far more than n / 10 = 3000 should be tagged.
  EXPECT_GT(tagged, n / 10) << "many non-members of the halo lie inside its sphere";
}

TEST(SphericalOverdensity, SingularIsothermalSphere)
{
  run_profile({"SIS", 0.3, 0.7, false});
}

TEST(SphericalOverdensity, NfwHalo)
{
  run_profile({"NFW", 0.3, 0.7, true});
}

TEST(SphericalOverdensity, EinsteinDeSitterCriticalEqualsMean)
{
  run_profile({"SIS EdS", 1.0, 0.0, false});
}

}  // namespace
