/*
 * Prepares the shared state the tree tests rely on, builds particle sets that are the same on
 * every task, spreads them over the tasks and decomposes the domain, and gathers every task's
 * particles in ID order. tree_test_environment, or the cooling variant (which reads the fixture
 * parameters first and then calls it), must run before tree_load_and_decompose. That function
 * frees any existing tree, and domain_Decomposition then leaves the tree arrays allocated for a
 * later build. gather_particles copies ID, mass and position out of P on each task.
 */
#include "gather_util.h"
#include "tree_support.h"

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "proto.h"
#include "test_util.h"
#include "velta/velta_cooling.h"
#include "velta/velta_vars.h"

void tree_test_environment(void)
{
  setup_decomposition_environment(512);

  /* gas and high-resolution dark matter share a softening, the others differ */
  const double softening[PARTTYPE_COUNT] = {0.05, 0.05, 0.2, 0.4, 0.1, 0.02};
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    All.ForceSoftening[t] = softening[t];

  // A fixed seed fills RndTable identically on every task.
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for(int i = 0; i < RANDOM_TABLE_LENGTH; i++)
    RndTable[i] = uni(rng);

  GlobFlag = 0;
}

void tree_test_environment_with_cooling(const std::string &name)
{
  // Only task 0 creates the directory and writes the parameter file. The barrier keeps the other
  // tasks from reading before it exists.
  std::string dir = scratch_dir_path(name + "_np" + std::to_string(NTask));
  if(ThisTask == 0)
    {
      make_scratch_dir(name + "_np" + std::to_string(NTask));
      write_parameter_file(dir + "/param.txt", fixture_parameters(dir));
    }
  MPI_Barrier(MPI_COMM_WORLD);
  read_parameter_file((dir + "/param.txt").c_str());

  tree_test_environment();
  set_units();
  velta_init_chemistry();
  All.Time = 0.5;
  velta_init_cool();
  load_cooling_tables_for_current_time();
  set_cosmo_factors_for_current_time();
}

std::vector<Proto> tree_particle_set(TreeSet kind, int n, unsigned seed)
{
  std::vector<Proto> all = clustered_particles(seed, n, kind == TreeSet::Clustered ? 6 : 0, 30, 10, 2);

  if(kind == TreeSet::Coincident)
    {
      // Each copy keeps the first particle's remaining fields. Types cycle gas, dark matter,
      // low-resolution.
      Proto q = all[0];
      for(int i = 0; i < 1000; i++)
        {
          q.id = 50000000ULL + 7 * (MyIDType) i;
          q.type = i % 3 == 0 ? PARTTYPE_GAS : (i % 3 == 1 ? PARTTYPE_DM : PARTTYPE_LOWRES_NEAR);
          q.pos[0] = 37.5;
          q.pos[1] = 41.25;
          q.pos[2] = 63.125;
          all.push_back(q);
        }
    }

  for(Proto &q : all)
    q.mass = 0.25 * (double) (1 + q.id % 7);
  return all;
}

void tree_load_and_decompose(const std::vector<Proto> &all)
{
  // For 2000 particles the capacity is 2000 + 50 + 10 = 2060, room for the whole set on one task.
  int room = (int) all.size() + (int) all.size() / 40 + 10;
  bind_capacities(room, room, room, room);
  // Particle index i goes to task i % NTask.
  load_particles(all, [](size_t index, const Proto &) { return (int) (index % NTask); });

  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_GAS)
      {
        P[i].Hsml = 0.5 + 0.01 * (double) (P[i].ID % 101);
        SphP[i].DivVel = -1.0 + 0.02 * (double) (P[i].ID % 97);
      }

  force_treefree();
  domain_Decomposition(1, 0);
  ASSERT_EQ(tree_allocated_flag, 1) << "the decomposition allocates the tree arrays";

  /* the gas records travel with their particles; give them their ID values again */
  for(int i = 0; i < N_gas; i++)
    {
      ASSERT_EQ(P[i].Type, PARTTYPE_GAS);
      ASSERT_EQ(P[i].Hsml, 0.5 + 0.01 * (double) (P[i].ID % 101));
    }
}

std::vector<GlobalParticle> gather_particles(void)
{
  std::vector<GlobalParticle> local(NumPart);
  for(int i = 0; i < NumPart; i++)
    {
      local[i].id = P[i].ID;
      local[i].mass = P[i].Mass;
      for(int k = 0; k < 3; k++)
        local[i].pos[k] = P[i].Pos[k];
    }
  std::vector<GlobalParticle> all = gather_sorted_by_id(local);
  return all;
}
