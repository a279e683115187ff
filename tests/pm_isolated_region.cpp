/* Placement of the high-resolution region and of its isolated mesh, the
 * check that the region still holds its particles, and the types that
 * belong to it.  The particles of every set are spread over the tasks, so
 * the extremes come from different tasks. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <string>
#include <vector>

#include "pm_isolated_support.h"
#include "test_util.h"

namespace {

using namespace pm_isolated_test;

bool is_region_type(int type)
{
  return type == 0 || type == 1 || type == 4;
}

TEST(PmIsolatedRegion, RegionTypesAreGasHighResDarkMatterAndStars)
{
  const MyDouble pos[3] = {1, 2, 3};
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      EXPECT_EQ(pmforce_is_particle_high_res(type, pos) != 0, is_region_type(type)) << "type " << type;
      /* the position plays no part */
      EXPECT_EQ(pmforce_is_particle_high_res(type, nullptr), pmforce_is_particle_high_res(type, pos));
    }
}

struct PlacementCase {
  const char *name;
  std::vector<Particle> set;
  bool widened; /* Rcut[0] exceeds two cells of the unwidened mesh */
  bool isolated; /* the cube plus the kernel's reach on every side lies within the box */
};

/* The cube of the region particles' extremes, enlarged by 1.2 and centred on
 * the middle of the extremes, lies in the cells in which the force is
 * differenced (2 .. GRID/2 - 3, cloud-in-cell neighbour included); the mesh
 * is either the cube's side times GRID / (GRID/2 - 5.509...), 2.0005 cells
 * below the cube, or, where the periodic cut-off Rcut[0] exceeds two of those
 * cells, widened so that the cube plus Rcut[0] on every side fits the lower
 * half.  With the 2 PMGRID mesh of the test build the first form needs a
 * region several times the periodic cut-off, larger than the box. */
TEST(PmIsolatedRegion, PlacementTable)
{
  init_meshes_once();
  const std::vector<PlacementCase> cases = {
      {"compact cloud",
       {{{10.2, 11.0, 12.5}, 1, 1, 0},
        {{13.9, 10.1, 11.7}, 1, 1, 0},
        {{12.0, 13.3, 10.4}, 1, 1, 0},
        {{11.1, 12.2, 13.6}, 1, 1, 0},
        {{12.7, 11.9, 12.0}, 1, 1, 0}},
       true, true},
      {"single particle near a face: its reach crosses the face", {{{5.25, 7.5, 30.0}, 2, 1, 0}}, true, false},
      {"single particle inside", {{{8.25, 7.5, 26.0}, 2, 1, 0}}, true, true},
      {"low-resolution types and black holes do not count",
       {{{0.5, 0.5, 0.5}, 8, 2, 0},
        {{31.0, 31.0, 31.0}, 8, 3, 0},
        {{10.5, 11.0, 11.5}, 1, 1, 0},
        {{30.0, 2.0, 16.0}, 1, 5, 0},
        {{11.5, 12.0, 12.5}, 1, 1, 0},
        {{9.0, 11.5, 12.0}, 1, 0, 0},
        {{13.0, 11.5, 12.0}, 1, 4, 0}},
       true, true},
      {"elongated: the cube follows the longest axis",
       {{{16.0, 2.0, 16.0}, 1, 1, 0}, {{16.5, 30.0, 15.5}, 1, 0, 0}, {{15.0, 16.0, 17.0}, 1, 4, 0}},
       true, false},
      {"region larger than the box: no widening",
       {{{-20.0, 0.0, 5.0}, 1, 0, 0},
        {{50.0, 10.0, 12.0}, 1, 4, 0},
        {{3.0, 40.0, -10.0}, 1, 1, 0},
        {{100.0, 100.0, 100.0}, 1, 2, 0}},
       false, false},
  };

  const double rcut0 = All.Rcut[0];
  for(const PlacementCase &c : cases)
    {
      SCOPED_TRACE(c.name);
      load(c.set);
      pm_init_regionsize();

      double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
      for(const Particle &p : c.set)
        if(is_region_type(p.type))
          for(int a = 0; a < 3; a++)
            {
              lo[a] = std::min(lo[a], p.pos[a]);
              hi[a] = std::max(hi[a], p.pos[a]);
            }
      double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
      double side = 1.2 * extent;

      double T = All.TotalMeshSize[1], h = T / GRID;
      const double eps = 1e-12 * (std::fabs(T) + BOX);
      for(int a = 0; a < 3; a++)
        {
          EXPECT_NEAR(All.Xmintot[1][a], 0.5 * (lo[a] + hi[a]) - 0.5 * side, eps) << "axis " << a;
          EXPECT_NEAR(All.Xmaxtot[1][a], 0.5 * (lo[a] + hi[a]) + 0.5 * side, eps) << "axis " << a;
          EXPECT_LE(All.Xmintot[1][a], lo[a]);
          EXPECT_GE(All.Xmaxtot[1][a], hi[a]);
          EXPECT_NEAR(All.UpperCorner[1][a], All.Corner[1][a] + (GRID / 2 - 1) * h, eps);

          /* the cube's cloud-in-cell cells lie where the force is differenced */
          int first_cell = (int) std::floor((All.Xmintot[1][a] - All.Corner[1][a]) / h);
          int last_cell = (int) std::floor((All.Xmaxtot[1][a] - All.Corner[1][a]) / h) + 1;
          EXPECT_GE(first_cell, 2) << "axis " << a;
          EXPECT_LE(last_cell, GRID / 2 - 3) << "axis " << a;

          if(c.widened)
            {
              /* the cube plus Rcut[0] on both sides within the lower half */
              EXPECT_NEAR(All.Corner[1][a], All.Xmintot[1][a] - 1.0001 * rcut0, eps);
              EXPECT_LE(All.Xmaxtot[1][a] + rcut0, All.Corner[1][a] + (GRID / 2) * h);
            }
          else
            EXPECT_NEAR(All.Corner[1][a], All.Xmintot[1][a] - 2.0005 * h, eps);
        }

      if(c.widened)
        EXPECT_NEAR(T, 2 * (side + 2 * rcut0) * GRID / (GRID - 2), eps);
      else
        {
          EXPECT_NEAR(T, side * GRID / (GRID / 2 - 5.5092453773113), eps);
          EXPECT_LE(rcut0, 2 * h);
        }

      if(c.isolated)
        {
          EXPECT_NEAR(All.Asmth[1], 1.25 * h, eps);
          EXPECT_NEAR(All.Rcut[1], 4.5 * All.Asmth[1], eps);
          EXPECT_LT(All.Asmth[1], All.Asmth[0]);
          for(int a = 0; a < 3; a++)
            {
              EXPECT_GE(All.Xmintot[1][a] - std::max(All.Rcut[0], All.Rcut[1]), 0.0) << "axis " << a;
              EXPECT_LE(All.Xmaxtot[1][a] + std::max(All.Rcut[0], All.Rcut[1]), BOX) << "axis " << a;
            }
        }
      else
        {
          /* a region whose mesh would see particles across a face of the
           * box a box length away takes no isolated mesh: the periodic
           * split scale throughout */
          EXPECT_EQ(All.Asmth[1], All.Asmth[0]);
          EXPECT_EQ(All.Rcut[1], All.Rcut[0]);
        }
      myfree(P);
    }
}

/* A particle on the cube's boundary is inside; one a hair beyond it makes
 * the isolated force refuse on every task, with one line from each task
 * that holds such particles (the full 64-bit ID of its first one) and the
 * total on task 0, and without touching any particle. */
TEST(PmIsolatedRegion, ParticlesBeyondTheRegionAreReportedAndNothingChanges)
{
  init_meshes_once();
  std::vector<Particle> set = {{{10.0, 11.0, 12.0}, 1, 1, 0},
                               {{14.0, 15.0, 13.0}, 1, 4, 0},
                               {{12.0, 12.5, 16.0}, 1, 0, 0},
                               {{11.0, 14.0, 12.5}, 1, 1, 0},
                               {{12.5, 13.0, 13.5}, 3, 2, 0},
                               {{13.0, 12.0, 14.0}, 1, 1, 0}};
  load(set);
  pm_init_regionsize();
  pm_setup_nonperiodic_kernel();

  /* members 1 and 3 exactly on the boundary: inside */
  for(int a = 0; a < 3; a++)
    {
      if(local_index(1) >= 0)
        P[local_index(1)].Pos[a] = All.Xmaxtot[1][a];
      if(local_index(3) >= 0)
        P[local_index(3)].Pos[a] = All.Xmintot[1][a];
    }
  for(int i = 0; i < NumPart; i++)
    P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = P[i].PM_Potential = 0;
  EXPECT_EQ(pmforce_nonperiodic(1), 0);

  /* members 1 (with a 64-bit ID) and 2 just beyond; member 4, of a
   * low-resolution type, far outside does not count */
  const MyIDType big_id = (MyIDType(1) << 40) + 7;
  if(local_index(1) >= 0)
    {
      P[local_index(1)].Pos[0] = std::nextafter(All.Xmaxtot[1][0], 1e300);
      P[local_index(1)].ID = big_id;
    }
  if(local_index(2) >= 0)
    P[local_index(2)].Pos[2] = std::nextafter(All.Xmintot[1][2], -1e300);
  if(local_index(4) >= 0)
    P[local_index(4)].Pos[1] = -50;
  for(int i = 0; i < NumPart; i++)
    {
      P[i].GravPM[0] = 1.5 + i;
      P[i].GravPM[1] = -2.5;
      P[i].GravPM[2] = 3.5;
      P[i].PM_Potential = -4.5 - i;
    }

  testing::internal::CaptureStdout();
  int result = pmforce_nonperiodic(1);
  std::string out = testing::internal::GetCapturedStdout();

  int results_min, results_max;
  MPI_Allreduce(&result, &results_min, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(&result, &results_max, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  EXPECT_EQ(results_min, 1);
  EXPECT_EQ(results_max, 1);

  for(int i = 0; i < NumPart; i++)
    {
      EXPECT_EQ(P[i].GravPM[0], 1.5 + i);
      EXPECT_EQ(P[i].GravPM[1], -2.5);
      EXPECT_EQ(P[i].GravPM[2], 3.5);
      EXPECT_EQ(P[i].PM_Potential, -4.5 - i);
    }

  /* the first outside particle of this task, in index order */
  int first = -1;
  for(size_t k : {1, 2})
    if(local_index(k) >= 0 && (first < 0 || local_index(k) < local_index(first)))
      first = (int) k;
  EXPECT_EQ(count_occurrences(out, "lies outside PM mesh."), first >= 0 ? 1 : 0) << out;
  if(first >= 0)
    {
      const particle_data &p = P[local_index(first)];
      char line[300];
      snprintf(line, sizeof(line),
               "Particle Id=%llu on task=%d with coordinates (%g|%g|%g) lies outside PM mesh.\nStopping\n",
               (unsigned long long) p.ID, ThisTask, p.Pos[0], p.Pos[1], p.Pos[2]);
      EXPECT_NE(out.find(line), std::string::npos) << out;
      if(first == 1)
        {
          EXPECT_NE(out.find("Id=1099511627783 "), std::string::npos) << out;
        }
    }
  EXPECT_EQ(out.find("In total 2 particles were outside allowed range.\n") != std::string::npos, ThisTask == 0)
      << out;
  myfree(P);
}

}  // namespace
