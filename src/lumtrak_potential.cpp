/* Unbinding of the subhalo candidates of a group too large for one task.
 *
 * Small innermost candidates have had their particles gathered on one task
 * and are unbound there one after the other with the serial unbinding.  Every
 * other candidate is unbound with its particles left where they are: the
 * gravity tree is built over the set's particles of all tasks, the potential
 * comes from a distributed walk of that tree, and the energy order from a
 * sort over all tasks. */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "lumtrak.h"
#include "proto.h"
#include "sph_pair.h"

namespace {

constexpr int TAG_POTENTIAL_RECORDS = 33;
constexpr int TAG_POTENTIAL_RESULTS = 34;

constexpr int STOP_POTENTIAL_EXPORTS = 13001;
constexpr int STOP_NO_CENTRE = 112;
constexpr int STOP_SUBMARK_SCAN_PAST_END = 13213;
constexpr int STOP_FOREIGN_CANDIDATE = 13199;

constexpr int SUBMARK_UNMARKED = 1 << 30;
constexpr int ORIGINTASK_BOUND_BIT = 1 << 30; /* bound to an inner subhalo already */

/* stands for "no value" in the minima and maxima over the tasks */
constexpr double NO_VALUE = 1.0e30;

/* The time factors: potentials and velocities are comoving in a cosmological
 * run and are made physical with the expansion factor. */
double expansion_factor(void)
{
  return All.ComovingIntegrationOn ? All.Time : 1.0;
}

/* The distributed potential as an instance of the export/import loop.  The
 * targets are positions in the list; the walks and the export records name
 * the particle itself. */
struct potential_loop {
  typedef struct gravdata_in in_type;
  typedef struct potdata_out out_type;

  int num;
  const struct unbind_data *d;
  int phase;
  double weakly_bound_limit;

  bool selected(int k) const { return phase == 0 || P[d[k].index].DM_BindingEnergy > weakly_bound_limit; }
  int from(int k) const
  {
    for(; k < num; k++)
      if(selected(k))
        return k;
    return -1;
  }
  int first_target() { return from(0); }
  int next_target(int k) { return from(k + 1); }

  int walk_local(int k) { return lumtrak_force_treeevaluate_potential(d[k].index, 0, &Nexport, Send_count); }

  void fill_in(struct gravdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Type = P[i].Type;
  }

  /* the walk reads its target from GravDataGet and writes PotDataResult */
  void walk_imported(const struct gravdata_in *in, struct potdata_out *result, int j)
  {
    GravDataGet = const_cast<struct gravdata_in *>(in) - j;
    PotDataResult = result - j;
    int nexport_unused = 0;
    lumtrak_force_treeevaluate_potential(j, 1, &nexport_unused, nullptr);
  }

  void combine(int i, const struct potdata_out *out) { P[i].DM_Potential += out->Potential; }
};

/* The centre of a set spread over the tasks: the member with the lowest
 * potential.  Every task offers its lowest (the first of equal values); the
 * lowest task holding the smallest offer broadcasts its position, so that
 * exactly one task sends even when several tasks hold equal minima. */
void collective_centre(const struct unbind_data *d, int num, double *potlist, double *centre)
{
  double minpot = NO_VALUE;
  int minindex = -1;
  for(int i = 0; i < num; i++)
    {
      int p = d[i].index;
      if(P[p].DM_Potential < minpot)
        {
          minpot = P[p].DM_Potential;
          minindex = p;
        }
    }

  MPI_Allgather(&minpot, sizeof(double), MPI_BYTE, potlist, sizeof(double), MPI_BYTE, MPI_COMM_WORLD);

  int root = -1;
  for(int t = 0; t < NTask; t++)
    if(potlist[t] < NO_VALUE && (root < 0 || potlist[t] < potlist[root]))
      root = t;

  if(root < 0)
    endrun(STOP_NO_CENTRE);

  if(ThisTask == root)
    for(int k = 0; k < 3; k++)
      centre[k] = P[minindex].Pos[k];
  MPI_Bcast(centre, 3, MPI_DOUBLE, root, MPI_COMM_WORLD);
}

/* The energy a quarter of the way down from the most unbound member of the
 * sorted energies of all tasks. */
double removal_limit(const double *bnd_energy, const int *npart, const int *offset, long long total)
{
  long long q = (long long) (0.25 * (double) total);
  double offer = NO_VALUE;
  if(q >= offset[ThisTask] && q < (long long) offset[ThisTask] + npart[ThisTask])
    offer = bnd_energy[q - offset[ThisTask]];
  double limit;
  MPI_Allreduce(&offer, &limit, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  return limit;
}

/* Where, going down the sorted energies of all tasks, the members with
 * negative energy have caught up with those of positive energy; the
 * potentials of the members above it are recomputed in the next pass. */
double weakly_bound_limit_of(const double *bnd_energy, int num, int *nbu_count)
{
  int own = 0;
  for(int i = 0; i < num; i++)
    own += bnd_energy[i] > 0 ? 1 : -1;
  MPI_Allgather(&own, 1, MPI_INT, nbu_count, 1, MPI_INT, MPI_COMM_WORLD);

  int count = 0;
  for(int t = 0; t < ThisTask; t++)
    count += nbu_count[t];

  double offer = -NO_VALUE;
  if(num >= 2)
    {
      for(int i = 0; i < num - 1; i++)
        {
          count += bnd_energy[i] > 0 ? 1 : -1;
          if(count <= 0)
            {
              offer = bnd_energy[i];
              break;
            }
        }
    }
  else if(num == 1 && count <= 0)
    offer = bnd_energy[0];

  double limit;
  MPI_Allreduce(&offer, &limit, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return limit;
}

}  // namespace

int lumtrak_compare_candidates_nsubs(const void *a, const void *b)
{
  return finder_compare_keys(((const struct lumtrak_collective::cand_dat *) a)->nsub,
                             ((const struct lumtrak_collective::cand_dat *) b)->nsub);
}

/* DM_Potential of the listed particles (in phase 1 only of those above the
 * weakly bound limit) from the tree of the set's particles of all tasks. */
void lumtrak_potential_compute(int num, struct unbind_data *d, int phase, double weakly_bound_limit)
{
  struct export_import_settings set;
  memset(&set, 0, sizeof set);
  set.kind = "Grav";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_POTENTIAL_RECORDS;
  set.tag_results = TAG_POTENTIAL_RESULTS;
  set.divisor = (double) (sizemax(sizeof(struct gravdata_in), sizeof(struct potdata_out)) + 124);
  set.rollback_stop_code = STOP_POTENTIAL_EXPORTS;
  set.standard_sort = 1;

  struct potential_loop loop;
  loop.num = num;
  loop.d = d;
  loop.phase = phase;
  loop.weakly_bound_limit = weakly_bound_limit;
  export_import_loop(set, loop);

  /* the walk counts each particle's own softened mass at zero distance
   * (-2.8 m/h with h = 2.8 times its softening): take it out again */
  const double fac = All.G / expansion_factor();
  for(int k = 0; k < num; k++)
    if(loop.selected(k))
      {
        int p = d[k].index;
        P[p].DM_Potential += P[p].Mass / All.SofteningTable[P[p].Type];
        P[p].DM_Potential *= fac;
      }
}

/* Unbinds the set whose local part is the first num entries of d, with all
 * tasks; returns the number of local members still bound, which are then
 * the first entries of d, and leaves their per-type counts in lentype.
 *
 * At most the members above the energy a quarter of the way down from the
 * most unbound, and only those with positive energy, leave in one pass.
 * While members keep leaving, only the weakly bound ones get new potentials
 * (phase 1); a pass that recomputes every potential and finds a new centre
 * (phase 0) confirms the end. */
int lumtrak_col_unbind(struct unbind_data *d, int num, int *lentype)
{
  double atime = 1, H_of_a = 0;
  if(All.ComovingIntegrationOn)
    {
      atime = All.Time;
      H_of_a = hubble_function(atime);
    }
  const double box = All.BoxSize;

  double allocated = (double) AllocatedBytes, maxallocated;
  MPI_Reduce(&allocated, &maxallocated, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  if(ThisTask == 0)
    {
      printf("maximum alloacted %g MB\n", maxallocated / (1024.0 * 1024.0));
      fflush(stdout);
    }

  double weakly_bound_limit = 0;
  int phase = 0;
  double centre[3] = {0, 0, 0};
  long long total;

  do
    {
      force_treebuild(num, d);
      lumtrak_potential_compute(num, d, phase, weakly_bound_limit);

      double *potlist = (double *) mymalloc("potlist", NTask * sizeof(double));
      double *bnd_energy = (double *) mymalloc("bnd_energy", sizemax(num, 1) * sizeof(double));
      int *npart = (int *) mymalloc("npart", NTask * sizeof(int));
      int *nbu_count = (int *) mymalloc("nbu_count", NTask * sizeof(int));
      int *offset = (int *) mymalloc("offset", NTask * sizeof(int));

      if(phase == 0)
        collective_centre(d, num, potlist, centre);

      for(int t = 0; t < PARTTYPE_COUNT; t++)
        lentype[t] = 0;
      for(int i = 0; i < num; i++)
        lentype[P[d[i].index].Type]++;

      /* mass, mass-weighted offset from the centre and momentum */
      double sums_local[7] = {0, 0, 0, 0, 0, 0, 0}, sums[7];
      for(int i = 0; i < num; i++)
        {
          int p = d[i].index;
          sums_local[0] += P[p].Mass;
          for(int k = 0; k < 3; k++)
            {
              sums_local[1 + k] += P[p].Mass * sph_nearest_image(P[p].Pos[k] - centre[k]);
              sums_local[4 + k] += P[p].Mass * P[p].Vel[k];
            }
        }
      MPI_Allreduce(sums_local, sums, 7, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);

      const double mass = sums[0];
      double cm[3], bulk_vel[3];
      for(int k = 0; k < 3; k++)
        {
          cm[k] = centre[k] + sums[1 + k] / mass;
          while(cm[k] < 0)
            cm[k] += box;
          while(cm[k] >= box)
            cm[k] -= box;
          bulk_vel[k] = sums[4 + k] / mass;
        }

      /* peculiar velocity relative to the bulk plus the Hubble flow about
       * the centre of mass, both physical */
      for(int i = 0; i < num; i++)
        {
          int p = d[i].index;
          double u2 = 0;
          for(int k = 0; k < 3; k++)
            {
              double u = (P[p].Vel[k] - bulk_vel[k]) / atime + H_of_a * atime * sph_nearest_image(P[p].Pos[k] - cm[k]);
              u2 += u * u;
            }
          P[p].DM_KineticEnergy = 0.5 * u2;
          P[p].DM_BindingEnergy = P[p].DM_KineticEnergy + P[p].DM_Potential;
          if(P[p].Type == PARTTYPE_GAS)
            P[p].DM_BindingEnergy += P[p].int_energy;
          bnd_energy[i] = P[p].DM_BindingEnergy;
        }

      parallel_sort(bnd_energy, num, sizeof(double), lumtrak_compare_binding_energy);

      MPI_Allgather(&num, 1, MPI_INT, npart, 1, MPI_INT, MPI_COMM_WORLD);
      long long sum = 0;
      for(int t = 0; t < NTask; t++)
        {
          offset[t] = (int) sum;
          sum += npart[t];
        }
      total = sum;

      double energy_limit = removal_limit(bnd_energy, npart, offset, total);
      weakly_bound_limit = weakly_bound_limit_of(bnd_energy, num, nbu_count);

      int unbound = 0;
      for(int i = 0; i < num;)
        {
          int p = d[i].index;
          if(P[p].DM_BindingEnergy > 0 && P[p].DM_BindingEnergy > energy_limit)
            {
              lentype[P[p].Type]--;
              d[i] = d[num - 1];
              num--;
              unbound++;
            }
          else
            i++;
        }

      long long counts_local[2] = {unbound, num}, counts[2];
      MPI_Allreduce(counts_local, counts, 2, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
      long long unbound_total = counts[0];
      total = counts[1];

      myfree(offset);
      myfree(nbu_count);
      myfree(npart);
      myfree(bnd_energy);
      myfree(potlist);

      if(phase == 0)
        {
          if(unbound_total == 0)
            break;
          phase = 1;
        }
      else if(unbound_total == 0)
        phase = 0;
    }
  while(total >= All.DesLinkNgb);

  return num;
}

/* Unbinds, one after the other, the marked candidates of this task, whose
 * particles have all been gathered here and lie in P sorted by submark. */
void lumtrak_unbind_independent_ones(int count_cand)
{
  using lumtrak_collective::candidates;

  struct unbind_data *list = (struct unbind_data *) mymalloc("ud", sizemax(NumPart, 1) * sizeof(struct unbind_data));

  std::sort(candidates, candidates + count_cand,
            [](const lumtrak_collective::cand_dat &a, const lumtrak_collective::cand_dat &b) {
              return lumtrak_compare_candidates_nsubs(&a, &b) < 0;
            });

  int i = 0;
  for(int k = 0; k < count_cand; k++)
    {
      if(candidates[k].parent != 0)
        continue;

      while(i < NumPart && P[i].submark < candidates[k].nsub)
        i++;
      if(i >= NumPart)
        endrun(STOP_SUBMARK_SCAN_PAST_END);

      int s = P[i].submark;
      if(s < 0 || s >= SUBMARK_UNMARKED)
        continue;

      if(s != candidates[k].nsub)
        {
          printf("TASK=%d i=%d k=%d nsubs=%d candidates[k].nsub=%d\n", ThisTask, i, k, s, candidates[k].nsub);
          fflush(stdout);
          endrun(STOP_FOREIGN_CANDIDATE);
        }

      int len = 0;
      while(i < NumPart && P[i].submark == s)
        {
          P[i].submark = SUBMARK_UNMARKED;
          if(!(P[i].origintask & ORIGINTASK_BOUND_BIT))
            list[len++].index = i;
          i++;
        }

      int len_non_gas;
      int n = lumtrak_unbind(list, len, &len_non_gas);

      for(int t = 0; t < PARTTYPE_COUNT; t++)
        candidates[k].lentype[t] = 0;

      if(n < All.DesLinkNgb)
        candidates[k].bound_length = 0;
      else
        {
          candidates[k].bound_length = n;
          for(int j = 0; j < n; j++)
            {
              int p = list[j].index;
              P[p].submark = s;
              candidates[k].lentype[P[p].Type]++;
            }
        }
    }

  myfree(list);
}
