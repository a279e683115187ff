/* fof_fof on 2^21 clustered particles (four Plummer spheres in a uniform
 * background; a fifth of them gas, one in twenty stars, the rest dark
 * matter) as the on-the-fly pass of a run calls it (num -1: linking,
 * attachment, group list and properties, black-hole seeding, numbering and
 * tagging, no files and no subhalo finder), from its first decomposition to
 * the rebuilt tree, after one decomposition of the set.  The linking length
 * is 0.2 of the mean spacing of the dark matter in the box.  Prints the
 * seconds per million particles of the fastest of a few passes; given the
 * 1-task figure, also the 1 -> N task ratio.  Run it on 1 task, then on 4:
 * the target is a ratio of at least 2.5.
 *
 * The groups found are checked against the planted spheres: each sphere
 * must have a group of its own that holds the part of the sphere inside
 * the radius where the density of the primaries falls to about 80 times
 * their mean (within 6 points); the program exits non-zero otherwise. */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "fof.h"
#include "proto.h"
#include "bench_common.h"

namespace {

/* Each planted sphere's particles by group number, and every group's
 * length, from the particles' tags; prints them and returns whether the
 * groups match the spheres. */
bool check_groups(void)
{
  const int ngroups = TotNgroups;
  const int ns = MIXED_SPHERES;
  /* per sphere (and one row for the background), particles per group number
   * 1..ngroups, column 0 for particles in no group */
  std::vector<long long> counts((size_t) (ns + 1) * (ngroups + 1), 0), total(counts.size());
  /* and the dark matter of each sphere and in all */
  std::vector<long long> dm(ns + 1, 0), dm_total(ns + 1);
  for(int i = 0; i < NumPart; i++)
    {
      int type, sphere;
      double pos[3];
      float cost;
      make_mixed_particle(P[i].ID - 1, &type, pos, &cost, &sphere);
      int row = sphere < 0 ? ns : sphere;
      int col = P[i].GrNr >= 1 && P[i].GrNr <= ngroups ? P[i].GrNr : 0;
      counts[(size_t) row * (ngroups + 1) + col]++;
      if(type == PARTTYPE_DM)
        dm[row]++;
    }
  MPI_Allreduce(counts.data(), total.data(), (int) counts.size(), MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  MPI_Allreduce(dm.data(), dm_total.data(), ns + 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  long long dm_all = 0;
  for(long long n : dm_total)
    dm_all += n;

  std::vector<long long> length(ngroups + 1, 0);
  for(int row = 0; row <= ns; row++)
    for(int g = 1; g <= ngroups; g++)
      length[g] += total[(size_t) row * (ngroups + 1) + g];
  long long largest = ngroups > 0 ? *std::max_element(length.begin() + 1, length.end()) : 0;

  bool ok = ngroups >= ns;
  std::vector<int> group_of(ns, 0);
  if(ThisTask == 0)
    printf("groups found: %d (spheres planted: %d), largest group: %lld particles\n", ngroups, ns, largest);
  for(int s = 0; s < ns; s++)
    {
      const long long *row = &total[(size_t) s * (ngroups + 1)];
      long long members = 0;
      int best = 0;
      for(int g = 0; g <= ngroups; g++)
        {
          members += row[g];
          if(g > 0 && row[g] > row[best])
            best = g;
        }
      group_of[s] = best;
      double in_group = members > 0 ? (double) row[best] / members : 0;
      double own = best > 0 && length[best] > 0 ? (double) row[best] / length[best] : 0;
      /* The linking reaches out to where the density of the primaries
       * falls to about 80 times their mean; a Plummer sphere of mass M and
       * scale radius a has the fraction x^3 / (1 + x^2)^(3/2) of its mass
       * within x a. */
      double a = SPHERES[s][3];
      double rho0 = 3 * (double) dm_total[s] / (4 * M_PI * a * a * a);
      double edge = 80 * (double) dm_all / (BOX * BOX * BOX);
      double x2 = std::max(pow(rho0 / edge, 0.4) - 1, 0.0);
      double expected = pow(x2 / (1 + x2), 1.5);
      /* the group must be the sphere's own: most of its particles from it,
       * and about the expected part of the sphere in it */
      bool good = best > 0 && fabs(in_group - expected) <= 0.06 && own >= 0.9;
      for(int t = 0; t < s; t++)
        if(group_of[t] == best)
          good = false;
      ok = ok && good;
      if(ThisTask == 0)
        printf("  sphere %d (scale radius %g): %lld particles, %.1f%% of them (expected %.1f%%) in group %d of "
               "%lld particles (%.1f%% of it from this sphere)%s\n",
               s, a, members, 100 * in_group, 100 * expected, best, best > 0 ? length[best] : 0LL, 100 * own,
               good ? "" : "  <-- WRONG");
    }

  /* a fingerprint of the whole partition, to compare builds by */
  uint64_t fingerprint = 0, fingerprint_all;
  for(int i = 0; i < NumPart; i++)
    if(P[i].GrNr >= 1 && P[i].GrNr <= ngroups)
      {
        index_rng mix{P[i].ID * 0x9e3779b97f4a7c15ULL + (uint64_t) P[i].GrNr};
        fingerprint += (uint64_t) (mix.next() * 9007199254740992.0);
      }
  MPI_Allreduce(&fingerprint, &fingerprint_all, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);

  long long others = 0, largest_other = 0;
  for(int g = 1; g <= ngroups; g++)
    if(std::find(group_of.begin(), group_of.end(), g) == group_of.end())
      {
        others++;
        largest_other = std::max(largest_other, length[g]);
      }
  if(ThisTask == 0)
    {
      printf("  other groups: %lld, the largest of them %lld particles\n", others, largest_other);
      printf("  fingerprint of the groups' members: %016llx\n", (unsigned long long) fingerprint_all);
      if(!ok)
        printf("the groups do not match the planted spheres\n");
      fflush(stdout);
    }
  return ok;
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();

  int log2n = argc > 1 ? atoi(argv[1]) : 21;
  int repeats = argc > 2 ? atoi(argv[2]) : 3;
  double one_task = argc > 3 ? atof(argv[3]) : 0;
  if(log2n < 12 || log2n > 26 || repeats < 1)
    {
      if(ThisTask == 0)
        printf("usage: bench_fof [log2 of the particle count, 12 to 26; default 21] [passes, default 3] "
               "[1-task s/Mpart]\n");
      MPI_Finalize();
      return 1;
    }
  const uint64_t ntot = (uint64_t) 1 << log2n;

  double particle_bytes = set_mixed_capacities(ntot);
  uint64_t ndm = ntot - All.TotN_gas - All.TotN_stars;
  /* the particle store, the tree, the pass's lists and groups */
  All.MaxMemSize = (int) ((particle_bytes + (double) All.MaxPart * 900) / 1048576) + 128;
  mymalloc_init();

  All.BoxSize = BOX;
  boxSize = BOX;
  boxHalf = 0.5 * BOX;
  inverse_boxSize = 1 / BOX;
  All.ComovingIntegrationOn = 0;
  All.Timebase_interval = 1e-3;
  All.Ti_Current = 0;
  All.TopNodeAllocFactor = 0.008;
  All.TreeAllocFactor = 0.7;
  All.HighestActiveTimeBin = All.HighestOccupiedTimeBin = 10;
  All.BufferSize = 100;
  GrNr = -1;
  for(int b = 0; b < NTIMEBINS; b++)
    TimeBinActive[b] = 1;

  /* group properties weigh the gas by its temperature, which comes from
   * cooling tables in the model's units */
  All.Time = 1;
  All.HubbleParam = 0.7;
  All.UnitLength_in_cm = 3.085678e24;
  All.UnitMass_in_g = 1.989e43;
  All.UnitVelocity_in_cm_per_s = 1e5;
  {
    quiet_stdout quiet;
    set_units();
  }

  /* The linking length comes from the critical density 3 H^2 / (8 pi G)
   * times Omega: with unit masses, H = 1 and this G it is 0.2 of the mean
   * spacing of the dark matter in the box.  The units above set their own
   * H and G, so these come after them. */
  All.Hubble = 1;
  All.Omega0 = 1;
  All.OmegaBaryon = 0;
  All.G = 3 / (8 * M_PI) * BOX * BOX * BOX / (double) ndm;

  /* the seeding step runs, but seeds no black hole, so that every pass
   * works on the same particles */
  All.MinFoFMassForNewSeed = 1e30;
  {
    quiet_stdout quiet;
    velta_init_chemistry();
    bench_make_and_load_cooling_tables(PCX_MAKE_COOLING_TABLES, "bench_fof_out/cooling/", "bench_fof");
    allocate_memory();
  }
  memset(P, 0, (size_t) All.MaxPart * sizeof(particle_data));
  memset(SphP, 0, (size_t) All.MaxPartSph * sizeof(sph_particle_data));
  memset(MetP, 0, (size_t) All.MaxPartMet * sizeof(met_particle_data));
  load_mixed_share(ntot);

  warm_arena();

  timed_quietly([]() { domain_Decomposition(1, 0); });
  double t_pass = 0;
  for(int r = 0; r < repeats; r++)
    {
      double t = timed_quietly([]() { fof_fof(-1, 0); });
      t_pass = r == 0 ? t : std::min(t_pass, t);
    }

  double mpart = ntot / 1.0e6;
  if(ThisTask == 0)
    {
      printf("tasks=%d particles=%llu linking length=%g\n", NTask, (unsigned long long) ntot, LinkL);
      fflush(stdout);
    }
  bool ok = check_groups();
  if(ThisTask == 0)
    {
      printf("fof_fof: %.3f s, %.3f s per million particles (fastest of %d passes)\n", t_pass, t_pass / mpart,
             repeats);
      if(one_task > 0)
        printf("speed-up over 1 task: %.2f (target >= 2.5)\n", one_task / (t_pass / mpart));
      fflush(stdout);
    }

  MPI_Finalize();
  return ok ? 0 : 1;
}
