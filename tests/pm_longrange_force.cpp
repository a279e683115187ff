/* The long-range force of a mesh step, periodic and isolated mesh together:
 * a pair of particles of the region's types against the full periodic force
 * (an Ewald sum) minus the part the tree takes below Asmth[1]; the
 * composition of the two meshes for all types; the one re-placement of a
 * region that its particles have left; and a resumed run that keeps its
 * stored region. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pm_isolated_support.h"
#include "test_util.h"

namespace {

using namespace pm_isolated_test;

struct LongRangeCase {
  double marker_lo, marker_hi; /* massless region markers on the diagonal: the region's extent */
  double dir[3];
  std::vector<double> separations;
};

/* A mass-2 and a mass-1 particle of the region's types at separations from
 * inside Asmth[1] to beyond Rcut[0], along axes and diagonals, in a region
 * fixed by two massless markers (small for the short separations, larger
 * for the long ones), each at sixteen placements that sample the cells of
 * both meshes evenly.  Averaged over the placements the force must match
 * the reference within 2% and the potential within 1%.  A single placement
 * may be off by up to 6% (10% closer than two periodic cells, where both
 * meshes work at a few cells and the long-range force is a small part of
 * the total). */
TEST(PmLongRangeForce, PairMatchesEwaldMinusTheTreePart)
{
  const int PLACEMENTS = 16;
  init_meshes_once();
  const LongRangeCase cases[] = {
      {13.5, 18.5, {1, 0, 0}, {0.25, 0.5, 1, 1.5, 2, 3, 4}},
      {13.5, 18.5, {1, 1, 0}, {0.5, 1, 2, 3, 4}},
      {13.5, 18.5, {1, -1, 1}, {0.5, 1, 2, 3, 4}},
      {10.5, 21.5, {0, 0, 1}, {5, 6, 8, 10}},
      {10.5, 21.5, {1, 1, 1}, {6, 8, 10}},
  };

  for(const LongRangeCase &c : cases)
    {
      const std::vector<Particle> markers = {{{c.marker_lo, c.marker_lo, c.marker_lo}, 0.0, 1, 0},
                                             {{c.marker_hi, c.marker_hi, c.marker_hi}, 0.0, 1, 0}};
      load(markers);
      pm_init_regionsize();
      pm_setup_nonperiodic_kernel();
      myfree(P);

      for(double sep : c.separations)
        {
          double d[3], len = norm(c.dir);
          for(int a = 0; a < 3; a++)
            d[a] = sep * c.dir[a] / len;
          double ref[3];
          highres_long_range_acceleration(d, BOX, All.Asmth[1], ref);
          const double zero[3] = {0, 0, 0};
          double pot_pair = periodic_long_range_potential(d, BOX, All.Asmth[0]) +
                            between_scales_potential(sep, All.Asmth[1], All.Asmth[0]);
          double pot_self = periodic_long_range_potential(zero, BOX, All.Asmth[0]) +
                            between_scales_potential(0, All.Asmth[1], All.Asmth[0]);

          double ratio_sum = 0, pot_ratio_sum = 0, worst = 0;
          int count = 0;
          for(int k = 0; k < PLACEMENTS; k++)
            {
              /* stratified sub-cell offsets, a different permutation per axis */
              const int stride[3] = {1, 5, 11};
              double base[3], other[3];
              for(int a = 0; a < 3; a++)
                {
                  base[a] = std::floor(16 - 0.5 * d[a]) + ((k * stride[a]) % PLACEMENTS + 0.5) / PLACEMENTS;
                  other[a] = base[a] + d[a];
                }
              std::vector<Particle> set = markers;
              set.push_back({{base[0], base[1], base[2]}, 2.0, k % 2 ? 0 : 1, 0});
              set.push_back({{other[0], other[1], other[2]}, 1.0, k % 4 < 2 ? 4 : 1, 0});
              load(set);
              long_range_force();

              for(size_t member = 2; member < 4; member++)
                {
                  double acc[3], pot;
                  fetch_member(member, acc, &pot);
                  /* member 3 sits at +d from member 2 */
                  double m_other = member == 3 ? 2.0 : 1.0, m_self = 3 - m_other, sign = member == 3 ? 1 : -1;
                  double err2 = 0, along = 0, ref2 = 0;
                  for(int a = 0; a < 3; a++)
                    {
                      double expect = sign * m_other * ref[a];
                      err2 += (acc[a] - expect) * (acc[a] - expect);
                      along += acc[a] * expect;
                      ref2 += expect * expect;
                    }
                  ratio_sum += along / ref2;
                  worst = std::max(worst, std::sqrt(err2 / ref2));
                  pot_ratio_sum += pot / (m_other * pot_pair + m_self * pot_self);
                  count++;
                }
              myfree(P);
            }

          std::string where = "separation " + std::to_string(sep) + " along (" + std::to_string(c.dir[0]) + "," +
                              std::to_string(c.dir[1]) + "," + std::to_string(c.dir[2]) + ")";
          EXPECT_NEAR(ratio_sum / count, 1.0, 0.02) << where;
          EXPECT_NEAR(pot_ratio_sum / count, 1.0, 0.01) << where;
          EXPECT_LT(worst, sep < 2 ? 0.10 : 0.06) << where;
        }
    }
}

struct MeshFields {
  double acc[3], pot;
};

std::vector<MeshFields> mesh_fields()
{
  std::vector<MeshFields> f(NumPart);
  for(int i = 0; i < NumPart; i++)
    f[i] = {{P[i].GravPM[0], P[i].GravPM[1], P[i].GravPM[2]}, P[i].PM_Potential};
  return f;
}

void expect_same_fields(const std::vector<MeshFields> &a, const std::vector<MeshFields> &b, const char *what)
{
  ASSERT_EQ(a.size(), b.size());
  for(size_t i = 0; i < a.size(); i++)
    {
      for(int k = 0; k < 3; k++)
        EXPECT_EQ(a[i].acc[k], b[i].acc[k]) << what << ", local particle " << i;
      EXPECT_EQ(a[i].pot, b[i].pot) << what << ", local particle " << i;
    }
}

/* Values of a previous step are cleared for every particle; the low-
 * resolution types and black holes, inside the region or not, get the
 * periodic mesh's values alone, the region's types those of both meshes. */
TEST(PmLongRangeForce, MeshStepClearsAndAddsBothMeshes)
{
  init_meshes_once();
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Particle> set;
  for(int k = 0; k < 60; k++)
    {
      const int types[] = {0, 1, 2, 3, 4, 5};
      int type = types[k % 6];
      double spread = type == 2 || type == 3 ? BOX : 5.0;
      set.push_back({{10 + spread * unit(rng), 10 + spread * unit(rng), 10 + spread * unit(rng)}, 0.5 + unit(rng),
                     type, 0});
    }
  load(set);
  long_range_init_regionsize();

  for(int i = 0; i < NumPart; i++)
    for(int a = 0; a < 3; a++)
      P[i].GravPM[a] = P[i].PM_Potential = 1e10 * (i + 1);
  long_range_force();
  std::vector<MeshFields> both = mesh_fields();

  for(int i = 0; i < NumPart; i++)
    P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = P[i].PM_Potential = 0;
  pmforce_periodic(0, nullptr);
  std::vector<MeshFields> periodic = mesh_fields();
  ASSERT_EQ(pmforce_nonperiodic(1), 0);
  expect_same_fields(both, mesh_fields(), "periodic then isolated");

  int region_members = 0;
  for(int i = 0; i < NumPart; i++)
    if(pmforce_is_particle_high_res(P[i].Type, P[i].Pos))
      {
        region_members++;
        EXPECT_NE(both[i].acc[0], periodic[i].acc[0]) << "no isolated force on local particle " << i;
      }
    else
      for(int a = 0; a < 3; a++)
        EXPECT_EQ(both[i].acc[a], periodic[i].acc[a]) << "local particle " << i << " of type " << P[i].Type;
  int total_members;
  MPI_Allreduce(&region_members, &total_members, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(total_members, 30);
  myfree(P);
}

/* A particle that has left the region between two mesh steps makes the
 * step place the region anew exactly once; the force then comes from the
 * new region, the same as if it had been placed there from the start. */
TEST(PmLongRangeForce, ParticleLeavingTheRegionCausesOneReplacement)
{
  init_meshes_once();
  std::vector<Particle> set = {{{14.2, 15.1, 16.3}, 2.0, 1, 0},
                               {{15.4, 16.0, 15.2}, 1.0, 1, 0},
                               {{16.1, 14.7, 15.8}, 1.5, 0, 0},
                               {{15.0, 15.5, 15.0}, 4.0, 2, 0}};
  load(set);
  long_range_init_regionsize();
  double old_xmax = All.Xmaxtot[1][0];

  /* member 1 moves 3 units beyond the region */
  const double moved[3] = {old_xmax + 3.0, 16.0, 15.2};
  if(local_index(1) >= 0)
    for(int a = 0; a < 3; a++)
      P[local_index(1)].Pos[a] = moved[a];

  testing::internal::CaptureStdout();
  long_range_force();
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<MeshFields> replaced = mesh_fields();

  if(ThisTask == 0)
    {
      EXPECT_EQ(count_occurrences(out, "Allowed region for isolated PM mesh (high-res):\n"), 1) << out;
      EXPECT_EQ(count_occurrences(out, "In total 1 particles were outside allowed range.\n"), 1) << out;
      EXPECT_EQ(count_occurrences(out, "Starting non-periodic PM calculation (grid=1)"), 2) << out;
      EXPECT_EQ(count_occurrences(out, "Setting up non-periodic PM kernel (GRID="), 1) << out;
    }
  EXPECT_GE(All.Xmaxtot[1][0], moved[0]);

  /* the same region placed before the step */
  long_range_init_regionsize();
  long_range_force();
  expect_same_fields(replaced, mesh_fields(), "re-placed region against a fresh placement");

  /* and the next step needs no re-placement */
  testing::internal::CaptureStdout();
  long_range_force();
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_occurrences(out, "Allowed region"), 0) << out;
  EXPECT_EQ(count_occurrences(out, "outside"), 0) << out;

  /* the moved particle feels the others through the new region */
  double acc[3], expect[3] = {0, 0, 0};
  fetch_member(1, acc, nullptr);
  for(size_t k : {0, 2, 3})
    {
      double d[3], ref[3];
      for(int a = 0; a < 3; a++)
        d[a] = moved[a] - set[k].pos[a];
      highres_long_range_acceleration(d, BOX, All.Asmth[1], ref);
      for(int a = 0; a < 3; a++)
        expect[a] += set[k].mass * ref[a];
    }
  double err[3] = {acc[0] - expect[0], acc[1] - expect[1], acc[2] - expect[2]};
  EXPECT_LT(norm(err), 0.05 * norm(expect));
  myfree(P);
}

/* A run resumed from restart files keeps the region stored in All, even
 * when particles have moved since, and builds the kernel of that region. */
TEST(PmLongRangeForce, ResumedRunKeepsTheStoredRegionAndRebuildsItsKernel)
{
  init_meshes_once();
  std::vector<Particle> set = {{{12.0, 13.0, 14.0}, 1.0, 1, 0},
                               {{15.0, 13.5, 12.5}, 2.0, 4, 0},
                               {{13.5, 15.5, 13.0}, 1.0, 0, 0}};
  load(set);
  RestartFlag = 0;
  long_range_init_regionsize();
  const global_data_all_processes stored = All;
  long_range_force();
  std::vector<MeshFields> before = mesh_fields();
  myfree(P);

  /* another region and kernel in between */
  std::vector<Particle> wide = set;
  wide.push_back({{8.0, 21.0, 18.0}, 1.0, 1, 0});
  load(wide);
  long_range_init_regionsize();
  ASSERT_NE(All.Asmth[1], stored.Asmth[1]);
  ASSERT_LT(All.Asmth[1], All.Asmth[0]);
  myfree(P);

  load(set);
  memcpy(All.Xmintot, stored.Xmintot, sizeof(All.Xmintot));
  memcpy(All.Xmaxtot, stored.Xmaxtot, sizeof(All.Xmaxtot));
  memcpy(All.Corner, stored.Corner, sizeof(All.Corner));
  memcpy(All.UpperCorner, stored.UpperCorner, sizeof(All.UpperCorner));
  memcpy(All.TotalMeshSize, stored.TotalMeshSize, sizeof(All.TotalMeshSize));
  memcpy(All.Asmth, stored.Asmth, sizeof(All.Asmth));
  memcpy(All.Rcut, stored.Rcut, sizeof(All.Rcut));
  /* a particle moved a little within the region */
  if(local_index(2) >= 0)
    P[local_index(2)].Pos[0] += 0.5;

  RestartFlag = 1;
  testing::internal::CaptureStdout();
  long_range_init_regionsize();
  std::string out = testing::internal::GetCapturedStdout();
  RestartFlag = 0;

  EXPECT_EQ(out.find("Allowed region"), std::string::npos) << out;
  EXPECT_EQ(out.find("Setting up non-periodic PM kernel") != std::string::npos, ThisTask == 0) << out;
  EXPECT_EQ(memcmp(All.Xmintot, stored.Xmintot, sizeof(All.Xmintot)), 0);
  EXPECT_EQ(memcmp(All.Corner, stored.Corner, sizeof(All.Corner)), 0);
  EXPECT_EQ(All.TotalMeshSize[1], stored.TotalMeshSize[1]);
  EXPECT_EQ(All.Asmth[1], stored.Asmth[1]);

  if(local_index(2) >= 0)
    P[local_index(2)].Pos[0] -= 0.5;
  long_range_force();
  expect_same_fields(before, mesh_fields(), "the stored region's kernel");
  myfree(P);
}

}  // namespace
