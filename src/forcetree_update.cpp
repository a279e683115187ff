/* Carrying the tree forward between rebuilds: nodes move with the mean
 * velocity of their particles and grow so that they still contain them,
 * kicks reach the nodes as momentum, and the smoothing-length bounds grow
 * with the gas.  Nodes are drifted lazily, by whichever walk reaches them
 * first at a new time. */
#include <cmath>
#include <cstdio>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

/* Brings node no to tick time1.  A pending kick (bit 8) is momentum that
 * arrived at the node's own time, so it becomes velocity before the node
 * moves on; an empty node has no velocity to change and drops it. */
void force_drift_node(int no, integertime time1)
{
  struct NODE *node = &Nodes[no];
  struct extNODE *ext = &Extnodes[no];

  if(node->Ti_current == time1)
    return;

  if(node->u.d.bitflags & BITFLAG_KICKED)
    {
      if(ext->Ti_lastkicked != node->Ti_current)
        {
          printf("Task=%d Extnodes[no].Ti_lastkicked=%d  Nodes[no].Ti_current=%d\n", ThisTask, ext->Ti_lastkicked,
                 node->Ti_current);
          terminate_assertion("inconsistency in drift node", __func__, __FILE__, __LINE__);
        }

      if(node->u.d.mass != 0)
        for(int k = 0; k < 3; k++)
          ext->vs[k] += ext->dp[k] / node->u.d.mass;

      for(int k = 0; k < 3; k++)
        ext->dp[k] = 0;
      node->u.d.bitflags &= ~BITFLAG_KICKED;
    }

  double dt_drift;
  if(All.ComovingIntegrationOn)
    dt_drift = get_drift_factor(node->Ti_current, time1);
  else
    dt_drift = (time1 - node->Ti_current) * All.Timebase_interval;

  for(int k = 0; k < 3; k++)
    node->u.d.s[k] += ext->vs[k] * dt_drift;
  /* every particle below moves by at most vmax per axis in either
   * direction, so the cube grows by twice that */
  node->len += 2 * ext->vmax * dt_drift;
  ext->hmax *= exp(0.333333333333 * ext->divVmax * dt_drift);

  node->Ti_current = time1;
}

namespace {

constexpr int CPU_MISC = 29;
constexpr int CPU_TREEHMAXUPDATE = 10;

/* the top leaves of this task changed in the current update pass */
int *DomainList;
int DomainNumChanged;

/* Lists top-level node no for the exchange, once per pass. */
void list_changed_toplevel_node(int no)
{
  if(Extnodes[no].Flag != GlobFlag)
    {
      Extnodes[no].Flag = GlobFlag;
      DomainList[DomainNumChanged++] = no;
    }
}

/* Momentum dp arriving at node no now: it stays pending until the node's
 * next drift, which turns it into velocity. */
void kick_node(int no, const double *dp, double vmax)
{
  force_drift_node(no, All.Ti_Current);

  struct extNODE *ext = &Extnodes[no];
  for(int k = 0; k < 3; k++)
    ext->dp[k] += dp[k];
  if(vmax > ext->vmax)
    ext->vmax = vmax;
  Nodes[no].u.d.bitflags |= BITFLAG_KICKED;
  ext->Ti_lastkicked = All.Ti_Current;
}

/* Where a received top leaf's change starts: the owner has already applied
 * it to its own leaf and the nodes below, so it continues at the father. */
int first_node_of_received_leaf(int no)
{
  if(Nodes[no].u.d.bitflags & BITFLAG_LOCAL)
    return Nodes[no].u.d.father;
  return no;
}

/* Per-task counts of an all-gather of DomainNumChanged entries, with the
 * prefix sums in entries and in units of the given record size. */
int gather_change_counts(int *counts, int *offset_list, int *offset_bytes, int bytes_per_entry)
{
  MPI_Allgather(&DomainNumChanged, 1, MPI_INT, counts, 1, MPI_INT, MPI_COMM_WORLD);

  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offset_list[t] = total;
      offset_bytes[t] = total * bytes_per_entry;
      total += counts[t];
    }
  return total;
}

}  // namespace

/* Hands the momentum of the kicks of the last step's active particles to
 * their nodes and shares what reached the top level with every task, so
 * that the top-level moments stay identical everywhere without a rebuild. */
void force_update_tree(void)
{
  if(ThisTask == 0)
    {
      printf("kicks will prepare for dynamic update of tree\n");
      fflush(stdout);
    }

  DomainNumChanged = 0;
  GlobFlag++;
  DomainList = (int *) mymalloc("DomainList", (size_t) NTopleaves * sizeof(int));

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(Father[i] >= 0)
        force_kick_node(i, P[i].dp);
      for(int k = 0; k < 3; k++)
        P[i].dp[k] = 0;
    }

  force_finish_kick_nodes();

  myfree(DomainList);

  if(ThisTask == 0)
    {
      printf("Tree has been updated dynamically.\n");
      fflush(stdout);
    }
}

/* The kick climbs only to this task's top leaf: the levels above are shared
 * by all tasks and receive it through the exchange. */
void force_kick_node(int i, MyDouble *dp)
{
  double vmax = 0;
  for(int k = 0; k < 3; k++)
    if(fabs(P[i].Vel[k]) > vmax)
      vmax = fabs(P[i].Vel[k]);

  for(int no = Father[i]; no >= 0; no = Nodes[no].u.d.father)
    {
      kick_node(no, dp, vmax);

      if(Nodes[no].u.d.bitflags & BITFLAG_TOPLEVEL)
        {
          list_changed_toplevel_node(no);
          break;
        }
    }
}

void force_finish_kick_nodes(void)
{
  int *counts = (int *) mymalloc("counts", NTask * sizeof(int));
  int *counts_dp = (int *) mymalloc("counts_dp", NTask * sizeof(int));
  int *offset_list = (int *) mymalloc("offset_list", NTask * sizeof(int));
  int *offset_dp = (int *) mymalloc("offset_dp", NTask * sizeof(int));
  int *offset_vmax = (int *) mymalloc("offset_vmax", NTask * sizeof(int));
  double *domainDp_loc = (double *) mymalloc("domainDp_loc", (size_t) DomainNumChanged * 3 * sizeof(double));
  double *domainVmax_loc = (double *) mymalloc("domainVmax_loc", (size_t) DomainNumChanged * sizeof(double));

  for(int n = 0; n < DomainNumChanged; n++)
    {
      for(int k = 0; k < 3; k++)
        domainDp_loc[3 * n + k] = Extnodes[DomainList[n]].dp[k];
      domainVmax_loc[n] = Extnodes[DomainList[n]].vmax;
    }

  int total = gather_change_counts(counts, offset_list, offset_dp, 3 * (int) sizeof(double));
  for(int t = 0; t < NTask; t++)
    offset_vmax[t] = offset_list[t] * (int) sizeof(double);

  if(ThisTask == 0)
    {
      printf("I exchange kick momenta for %d top-level nodes out of %d\n", total, NTopleaves);
      fflush(stdout);
    }

  double *domainDp_all = (double *) mymalloc("domainDp_all", (size_t) total * 3 * sizeof(double));
  double *domainVmax_all = (double *) mymalloc("domainVmax_all", (size_t) total * sizeof(double));
  int *domainList_all = (int *) mymalloc("domainList_all", (size_t) total * sizeof(int));

  MPI_Allgatherv(DomainList, DomainNumChanged, MPI_INT, domainList_all, counts, offset_list, MPI_INT,
                 MPI_COMM_WORLD);

  for(int t = 0; t < NTask; t++)
    {
      counts_dp[t] = counts[t] * 3 * (int) sizeof(double);
      counts[t] *= (int) sizeof(double);
    }

  MPI_Allgatherv(domainDp_loc, DomainNumChanged * 3 * (int) sizeof(double), MPI_BYTE, domainDp_all, counts_dp,
                 offset_dp, MPI_BYTE, MPI_COMM_WORLD);
  MPI_Allgatherv(domainVmax_loc, DomainNumChanged * (int) sizeof(double), MPI_BYTE, domainVmax_all, counts,
                 offset_vmax, MPI_BYTE, MPI_COMM_WORLD);

  for(int n = 0; n < total; n++)
    for(int no = first_node_of_received_leaf(domainList_all[n]); no >= 0; no = Nodes[no].u.d.father)
      kick_node(no, &domainDp_all[3 * n], domainVmax_all[n]);

  myfree(domainList_all);
  myfree(domainVmax_all);
  myfree(domainDp_all);
  myfree(domainVmax_loc);
  myfree(domainDp_loc);
  myfree(offset_vmax);
  myfree(offset_dp);
  myfree(offset_list);
  myfree(counts_dp);
  myfree(counts);
}

/* Before the hydrodynamic force, whose pair search opens nodes by hmax:
 * the active gas has new smoothing lengths and velocity divergences, which
 * the nodes above must bound.  A climb stops where nothing changes, since
 * the nodes above already bound what this node holds. */
void force_update_hmax(void)
{
  CPU_Step[CPU_MISC] += measure_time();

  DomainNumChanged = 0;
  GlobFlag++;
  DomainList = (int *) mymalloc("DomainList", (size_t) NTopleaves * sizeof(int));

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(P[i].Type != PARTTYPE_GAS || P[i].Mass <= 0 || Father[i] < 0)
        continue;

      for(int no = Father[i]; no >= 0; no = Nodes[no].u.d.father)
        {
          force_drift_node(no, All.Ti_Current);

          struct extNODE *ext = &Extnodes[no];
          if(P[i].Hsml <= ext->hmax && SphP[i].DivVel <= ext->divVmax)
            break;

          if(P[i].Hsml > ext->hmax)
            ext->hmax = P[i].Hsml;
          if(SphP[i].DivVel > ext->divVmax)
            ext->divVmax = SphP[i].DivVel;

          if(Nodes[no].u.d.bitflags & BITFLAG_TOPLEVEL)
            {
              list_changed_toplevel_node(no);
              break;
            }
        }
    }

  int *counts = (int *) mymalloc("counts", NTask * sizeof(int));
  int *offset_list = (int *) mymalloc("offset_list", NTask * sizeof(int));
  int *offset_hmax = (int *) mymalloc("offset_hmax", NTask * sizeof(int));
  double *domainHmax_loc = (double *) mymalloc("domainHmax_loc", (size_t) DomainNumChanged * 2 * sizeof(double));

  for(int n = 0; n < DomainNumChanged; n++)
    {
      domainHmax_loc[2 * n] = Extnodes[DomainList[n]].hmax;
      domainHmax_loc[2 * n + 1] = Extnodes[DomainList[n]].divVmax;
    }

  int total = gather_change_counts(counts, offset_list, offset_hmax, 2 * (int) sizeof(double));

  if(ThisTask == 0)
    {
      printf("Hmax exchange: %d topleaves out of %d\n", total, NTopleaves);
      fflush(stdout);
    }

  double *domainHmax_all = (double *) mymalloc("domainHmax_all", (size_t) total * 2 * sizeof(double));
  int *domainList_all = (int *) mymalloc("domainList_all", (size_t) total * sizeof(int));

  MPI_Allgatherv(DomainList, DomainNumChanged, MPI_INT, domainList_all, counts, offset_list, MPI_INT,
                 MPI_COMM_WORLD);

  for(int t = 0; t < NTask; t++)
    counts[t] *= 2 * (int) sizeof(double);

  MPI_Allgatherv(domainHmax_loc, DomainNumChanged * 2 * (int) sizeof(double), MPI_BYTE, domainHmax_all, counts,
                 offset_hmax, MPI_BYTE, MPI_COMM_WORLD);

  for(int n = 0; n < total; n++)
    {
      double hmax = domainHmax_all[2 * n], divVmax = domainHmax_all[2 * n + 1];

      for(int no = first_node_of_received_leaf(domainList_all[n]); no >= 0; no = Nodes[no].u.d.father)
        {
          force_drift_node(no, All.Ti_Current);

          struct extNODE *ext = &Extnodes[no];
          if(hmax <= ext->hmax && divVmax <= ext->divVmax)
            break;

          if(hmax > ext->hmax)
            ext->hmax = hmax;
          if(divVmax > ext->divVmax)
            ext->divVmax = divVmax;
        }
    }

  myfree(domainList_all);
  myfree(domainHmax_all);
  myfree(domainHmax_loc);
  myfree(offset_hmax);
  myfree(offset_list);
  myfree(counts);
  myfree(DomainList);

  CPU_Step[CPU_TREEHMAXUPDATE] += measure_time();
}
