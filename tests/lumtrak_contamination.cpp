/* Contamination of groups by low-resolution particles against a brute-force
 * count over all tasks' particles: spheres inside one task and across
 * tasks and box faces, particles exactly at the radius, groups without a
 * radius, and a set without low-resolution particles. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "allvars.h"
#include "box_util.h"
#include "fof.h"
#include "gather_util.h"
#include "lumtrak.h"
#include "proto.h"
#include "tree_support.h"

namespace {

// Storage behind Sendcount_matrix, NTask by NTask ints; it lives for the whole run because the
// global keeps only its data pointer.
std::vector<int> sendcount_matrix_store;

// Runs once per process: later calls return at once, so the send-count matrix, All.BufferSize and
// the box globals set by the first test stay in place for the second one.
void contamination_environment(void)
{
  static bool done = false;
  if(done)
    return;
  done = true;
  tree_test_environment();
  sendcount_matrix_store.assign((size_t) NTask * NTask, 0);
  Sendcount_matrix = sendcount_matrix_store.data();
  All.BufferSize = 1;
  boxSize = All.BoxSize;
  boxHalf = 0.5 * All.BoxSize;
}

struct Sphere {
  double pos[3];
  double r;
};

/* the same spheres on every task; task t owns those with index % NTask == t */
std::vector<Sphere> spheres(void)
{
  // Radii 0 and -2 act as groups without a radius, so the expected length and mass are zero. The
  // spheres at (0.5, 99.5, 50) and (99, 1, 99) reach across box faces, and radius 30 spans much of
  // the box.
  return {{{50, 50, 50}, 1.5},  {{10, 20, 30}, 8},   {{0.5, 99.5, 50}, 6}, {{70, 30, 60}, 0},
          {{30, 60, 20}, -2},   {{50, 50, 50}, 30},  {{99, 1, 99}, 12},    {{20, 80, 40}, 3.25}};
}

struct Particle {
  MyIDType id;
  int type;
  double mass;
  double pos[3];
};

/* the particles of the tree set plus, for each sphere, low-resolution
 * particles exactly on it and just outside, and other types inside */
std::vector<Proto> particle_set(bool zoom)
{
  std::vector<Proto> all = tree_particle_set(TreeSet::Clustered, 3000, 77);
  MyIDType id = 80000000;
  for(const Sphere &s : spheres())
    {
      // Spheres without a positive radius get no extra particles.
      if(s.r <= 0)
        continue;
      // Copies the first particle as a template, so only id, type, mass and position differ.
      Proto q = all[0];
      const int types[] = {PARTTYPE_LOWRES_NEAR, PARTTYPE_LOWRES_FAR, PARTTYPE_DM, PARTTYPE_GAS, PARTTYPE_STAR,
                           PARTTYPE_BH};
      for(int k = 0; k < 6; k++)
        {
          q.id = id++;
          q.type = types[k];
          q.mass = 0.25 * (k + 1);
          for(int a = 0; a < 3; a++)
            q.pos[a] = s.pos[a];
          /* on the sphere (exact offsets), just outside, and inside */
          double off = k == 0 ? s.r : (k == 1 ? s.r * (1 + 1e-9) : 0.5 * s.r);
          q.pos[k % 3] += off;
          // Offsets are never negative, so only the upper face wraps. For the sphere (99, 1, 99)
          // with r 12, k == 0 gives x = 111, which wraps to 11.
          if(q.pos[k % 3] >= 100)
            q.pos[k % 3] -= 100;
          all.push_back(q);
        }
    }
  // Without zoom, every low-resolution particle becomes dark matter, so each group must report
  // zero contamination.
  if(!zoom)
    for(Proto &q : all)
      if(q.type == PARTTYPE_LOWRES_NEAR || q.type == PARTTYPE_LOWRES_FAR)
        q.type = PARTTYPE_DM;
  return all;
}

void run_case(bool zoom)
{
  contamination_environment();
  std::vector<Proto> all = particle_set(zoom);
  tree_load_and_decompose(all);

  // Positions after decomposition, gathered whole on every task in id order for the brute-force
  // count.
  std::vector<Particle> local(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      local[i].id = P[i].ID;
      local[i].type = P[i].Type;
      local[i].mass = P[i].Mass;
      for(int k = 0; k < 3; k++)
        local[i].pos[k] = P[i].Pos[k];
    }
  std::vector<Particle> everyone = gather_sorted_by_id(local);

  std::vector<Sphere> sph = spheres();
  std::vector<group_properties> groups;
  std::vector<int> which;
  // Task ThisTask builds the groups for the sphere indices s with s % NTask == ThisTask; which
  // maps each local group back to its sphere.
  for(size_t s = 0; s < sph.size(); s++)
    if((int) (s % NTask) == ThisTask)
      {
        group_properties g;
        memset(&g, 0, sizeof g);
        for(int k = 0; k < 3; k++)
          g.Pos[k] = sph[s].pos[k];
        g.R_Mean200 = sph[s].r;
        // -7 marks a field that was never written, and it differs from any real count.
        g.ContaminationLen = -7;
        g.ContaminationMass = -7;
        groups.push_back(g);
        which.push_back((int) s);
      }
  // Group points into the local vector, so it is valid only until run_case returns.
  Group = groups.data();
  Ngroups = (int) groups.size();

  lumtrak_contamination();

  int ncontaminated = 0;
  for(int g = 0; g < Ngroups; g++)
    {
      const Sphere &s = sph[which[g]];
      SCOPED_TRACE(which[g]);
      int len = 0;
      double mass = 0;
      if(s.r > 0)
        for(const Particle &p : everyone)
          {
            if(p.type != PARTTYPE_LOWRES_NEAR && p.type != PARTTYPE_LOWRES_FAR)
              continue;
            // nearest_image folds each difference into the periodic box of side 100. Both tests
            // are inclusive, so the on-sphere particle counts: an offset of 1.5 on x gives r2 =
            // 2.25 = r * r.
            double d[3], r2 = 0;
            bool inside = true;
            for(int k = 0; k < 3; k++)
              {
                d[k] = nearest_image(p.pos[k] - s.pos[k], 100.0);
                inside = inside && std::fabs(d[k]) <= s.r;
                r2 += d[k] * d[k];
              }
            if(inside && r2 <= s.r * s.r)
              {
                len++;
                mass += p.mass;
              }
          }
      EXPECT_EQ(Group[g].ContaminationLen, len);
      // EXPECT_DOUBLE_EQ tolerates the rounding of a different summation order.
      EXPECT_DOUBLE_EQ(Group[g].ContaminationMass, mass);
      if(len > 0)
        ncontaminated++;
      if(!zoom)
        {
          EXPECT_EQ(len, 0);
        }
    }
  int total = 0;
  // Every task must reach this collective. There are six spheres with a positive radius, and zoom
  // needs at least five of them contaminated.
  MPI_Allreduce(&ncontaminated, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if(zoom)
    {
      EXPECT_GE(total, 5) << "the spheres with a radius hold low-resolution particles";
    }
}

TEST(Contamination, LowResolutionParticlesInsideAtAndOutsideTheRadius)
{
  run_case(true);
}

TEST(Contamination, NoZoomGivesZeros)
{
  run_case(false);
}

}  // namespace
