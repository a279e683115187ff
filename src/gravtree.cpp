/* Short-range tree gravity: the driver of one force computation, which runs
 * the short-range walk for all active particles of all tasks through the
 * export/import loop, turns the sums into accelerations and potentials in
 * code units and remembers each particle's acceleration for the relative
 * opening criterion; and the accounting of its work: the cost slots that
 * the domain decomposition balances by, the timer slots and the gravity
 * timings log. */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "proto.h"

/* The softenings are fixed in comoving units early on and capped at a fixed
 * physical length later, when a comoving softening would grow beyond it. */
void set_softenings(void)
{
  const double comoving[PARTTYPE_COUNT] = {All.SofteningGas,   All.SofteningHalo,  All.SofteningDisk,
                                           All.SofteningBulge, All.SofteningStars, All.SofteningBndry};
  const double max_physical[PARTTYPE_COUNT] = {All.SofteningGasMaxPhys,   All.SofteningHaloMaxPhys,
                                               All.SofteningDiskMaxPhys,  All.SofteningBulgeMaxPhys,
                                               All.SofteningStarsMaxPhys, All.SofteningBndryMaxPhys};

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      if(All.ComovingIntegrationOn && comoving[type] * All.Time > max_physical[type])
        All.SofteningTable[type] = max_physical[type] / All.Time;
      else
        All.SofteningTable[type] = comoving[type];

      All.ForceSoftening[type] = 2.8 * All.SofteningTable[type];
    }

  All.MinGasHsml = All.MinGasHsmlFractional * All.ForceSoftening[0];
}

namespace {

constexpr double MB = 1048576.0;
constexpr int STOP_GRAVTREE_RETRIES = 281020130;

/* timer slots of CPU_Step; the export/import loop reports its count,
 * record and result exchanges as one figure, which goes to Treesend */
constexpr int CPU_TREEWALK1 = 1, CPU_TREEWALK2 = 2, CPU_TREEWAIT2 = 4, CPU_TREESEND = 5, CPU_TREEMISC = 7,
              CPU_TREEBUILD = 8, CPU_MISC = 29;

/* the self-energy of a particle in a periodic box of mean density, in units
 * of m^(5/3) (G rho_mean)^(1/3) */
constexpr double PERIODIC_SELF_ENERGY = 2.8372975;

/* What one computation measured on this task. */
struct gravtree_counts {
  double t_walk1;         /* mode-0 walks and the adding of returned results */
  double t_walk2;         /* mode-1 walks */
  double t_comm;          /* count, record and result exchanges */
  double t_wait;          /* done-flag sums */
  long long nexported;    /* export records sent, over all passes */
  int full_tables;        /* passes of this task that ended with a full export table */
};

/* The gravity instance of the export/import loop: the active particles are
 * the targets, the short-range walk the walk, and the returned partial
 * sums are added to the targets. */
struct GravityTreeLoop {
  typedef struct gravdata_in in_type;
  typedef struct gravdata_out out_type;

  struct gravtree_counts *counts;

  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }

  int walk_local(int i)
  {
    int ninteractions = force_treeevaluate_shortrange(i, 0, Exportflag, Exportnodecount, Exportindex);
    if(ninteractions < 0)
      {
        counts->full_tables++;
        return -1;
      }
    Costtotal += ninteractions;
    return ninteractions;
  }

  void fill_in(struct gravdata_in *in, int i)
  {
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Type = P[i].Type;
    in->OldAcc = P[i].OldAcc;
    counts->nexported++;
  }

  /* the walk reads its target from GravDataGet and writes GravDataResult */
  void walk_imported(const struct gravdata_in *in, struct gravdata_out *result, int j)
  {
    GravDataGet = const_cast<struct gravdata_in *>(in) - j;
    GravDataResult = result - j;
    int nodesinlist = 0, unused_count = 0, unused_index = 0;
    Costtotal += force_treeevaluate_shortrange(j, 1, &nodesinlist, &unused_count, &unused_index);
    N_nodesinlist += nodesinlist;
  }

  void combine(int i, const struct gravdata_out *out)
  {
    double t0 = second();
    for(int k = 0; k < 3; k++)
      P[i].GravAccel[k] += out->Acc[k];
    P[i].Potential += out->Potential;
    counts->t_walk1 += timediff(t0, second());
  }
};

/* The cost slot of this computation (TakeLevel), chosen so that every
 * measured step size keeps its own slot while it recurs.  Only a step with
 * enough active particles to be followed by a domain decomposition is
 * measured; a small step of a bin frees that bin's slot. */
void choose_cost_slot(void)
{
  int bin = All.HighestActiveTimeBin;
  int occupied = All.HighestOccupiedTimeBin;

  if((double) GlobNumForceUpdate > (double) All.TotNumPart * All.TreeDomainUpdateFrequency)
    {
      int best = 0;
      for(int k = 1; k < COST_SLOTS; k++)
        if(abs(All.LevelToTimeBin[k] - bin) < abs(All.LevelToTimeBin[best] - bin))
          best = k;

      if(All.LevelToTimeBin[best] == bin)
        TakeLevel = best;
      else
        {
          /* slots of bins that left the six highest occupied ones are reclaimed */
          if(occupied - bin < COST_SLOTS)
            for(int k = 0; k < COST_SLOTS; k++)
              if(All.LevelToTimeBin[k] > occupied || All.LevelToTimeBin[k] < occupied - (COST_SLOTS - 1))
                All.LevelToTimeBin[k] = 0;

          TakeLevel = -1;
          for(int k = 0; k < COST_SLOTS; k++)
            if(All.LevelToTimeBin[k] == 0)
              {
                All.LevelToTimeBin[k] = bin;
                TakeLevel = k;
                break;
              }

          if(TakeLevel < 0 && occupied - bin < COST_SLOTS)
            terminate_assertion("TakeLevel < 0, even though we should have a slot", __func__, __FILE__, __LINE__);
        }
    }
  else
    {
      for(int k = 0; k < COST_SLOTS; k++)
        if(All.LevelToTimeBin[k] == bin)
          All.LevelToTimeBin[k] = 0;
      TakeLevel = -1;
    }

  if(TakeLevel >= 0)
    for(int i = 0; i < NumPart; i++)
      P[i].GravCost[TakeLevel] = 0;
}

/* A node's interactions belong to the particles below it in proportion to
 * their mass; the top-level nodes were used by the walks of every task. */
void distribute_node_costs(void)
{
  sum_top_level_node_costfactors();

  for(int i = 0; i < NumPart; i++)
    {
      double cost = P[i].GravCost[TakeLevel];
      for(int no = Father[i]; no >= 0; no = Nodes[no].u.d.father)
        if(Nodes[no].u.d.mass > 0)
          cost += Nodes[no].GravCost * P[i].Mass / Nodes[no].u.d.mass;
      P[i].GravCost[TakeLevel] = (float) cost;
    }
}

/* Mean density of the box: the mass that the periodic mesh's zero mode
 * leaves out. */
double mean_density_of_box(void)
{
  double mass = 0, total_mass = 0;
  for(int i = 0; i < NumPart; i++)
    mass += P[i].Mass;
  MPI_Allreduce(&mass, &total_mass, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return total_mass / (All.BoxSize * All.BoxSize * All.BoxSize);
}

/* What the sums of particle i hold besides its periodic potential in the
 * box (G = 1): two terms that depend on the split scale and so on the mesh
 * size.  The periodic mesh solves for the density contrast, its zero mode
 * being zero, while the short-range sums see the mean density out to the
 * end of their reach: the erfc kernel integrated over it gives
 * -4 pi rho_mean Asmth[0]^2 (the isolated mesh, which subtracts no mean,
 * brings the share between Asmth[1] and Asmth[0] to high-resolution
 * particles).  And the meshes carry the particle's own mass, whose smooth
 * long-range potential at its own place is -m/(sqrt(pi) r_s), r_s the split
 * scale of its tree force. */
double split_offset(int i, double rho_mean)
{
  double rs = pmforce_is_particle_high_res(P[i].Type, P[i].Pos) ? All.Asmth[1] : All.Asmth[0];
  return -4 * PI * rho_mean * All.Asmth[0] * All.Asmth[0] - P[i].Mass / (sqrt(PI) * rs);
}

/* From the sums of the walk (G = 1, own contribution included) to the
 * acceleration and potential of the particle in code units. */
void finish_active_particles(void)
{
  bool second_order_pending = header.flag_ic_info == 2 && All.Ti_Current == 0 && RestartFlag == 0;

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(!second_order_pending)
        {
          double a2 = 0;
          for(int k = 0; k < 3; k++)
            {
              double a = P[i].GravAccel[k] + P[i].GravPM[k] / All.G;
              a2 += a * a;
            }
          P[i].OldAcc = sqrt(a2);
        }
    }

  /* with the relative criterion, every later walk measures its error
   * against the accelerations just found */
  if(!second_order_pending && All.TypeOfOpeningCriterion == 1)
    All.ErrTolTheta = 0;

  double selfenergy_scale = 0;
  if(All.ComovingIntegrationOn && All.PeriodicBoundariesOn)
    selfenergy_scale = PERIODIC_SELF_ENERGY *
                       pow(3 * All.Omega0 * All.Hubble * All.Hubble / (8 * M_PI * All.G), 1.0 / 3);
  double fac_lambda = All.ComovingIntegrationOn ? 0 : -0.5 * All.OmegaLambda * All.Hubble * All.Hubble;
  double rho_mean = mean_density_of_box();

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      for(int k = 0; k < 3; k++)
        P[i].GravAccel[k] *= All.G;

      /* the walk met the particle itself at distance 0 and added
       * -2.8 m/ForceSoftening times the first table entry */
      P[i].Potential += P[i].Mass / All.SofteningTable[P[i].Type] * shortrange_table_potential[0];
      P[i].Potential -= split_offset(i, rho_mean);
      if(selfenergy_scale != 0)
        P[i].Potential -= selfenergy_scale * pow(P[i].Mass, 2.0 / 3);
      P[i].Potential = P[i].Potential * All.G + P[i].PM_Potential;

      if(fac_lambda != 0)
        P[i].Potential +=
            fac_lambda * (P[i].Pos[0] * P[i].Pos[0] + P[i].Pos[1] * P[i].Pos[1] + P[i].Pos[2] * P[i].Pos[2]);
    }
}

/* two 32-bit numbers that print a 64-bit count as "%d%09d" */
int billions(long long n)
{
  return (int) (n / 1000000000);
}
int below_billion(long long n)
{
  return (int) (n % 1000000000);
}

/* The statistics of the computation, reduced to task 0, and its record in
 * the gravity timings log. */
void write_timings_record(const struct gravtree_counts *c)
{
  double local_max[6] = {c->t_walk1 + c->t_walk2, c->t_walk1, c->t_walk2,
                         (double) NumPart / (double) All.TotNumPart * NTask, (double) Numnodestree,
                         (double) c->full_tables};
  double local_sum[5] = {c->t_walk1 + c->t_walk2, c->t_walk1, c->t_walk2, Costtotal, Ewaldcount};
  double max[6], sum[5];
  MPI_Reduce(local_max, max, 6, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  MPI_Reduce(local_sum, sum, 5, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);

  long long local_counts[2] = {c->nexported, N_nodesinlist}, counts[2];
  sumup_longs(2, local_counts, counts);

  if(ThisTask != 0 || !FdTimings)
    return;

  double maxt = max[0], maxt1 = max[1], maxt2 = max[2];
  double sumt = sum[0], sumt1 = sum[1], sumt2 = sum[2], costtotal = sum[3], ewaldtot = sum[4];
  int maxnumnodes = (int) max[4];
  int passes = (int) max[5] + 1;
  double nexport = (double) counts[0], nodesinlist = (double) counts[1];

  fprintf(FdTimings, "Step= %d  t= %g  dt= %g \n", All.NumCurrentTiStep, All.Time, All.TimeStep);
  fprintf(FdTimings, "Nf= %d%09d  total-Nf= %d%09d  ex-frac= %g (%g) iter= %d\n", billions(GlobNumForceUpdate),
          below_billion(GlobNumForceUpdate), billions(All.TotNumOfForces), below_billion(All.TotNumOfForces),
          nexport / (double) GlobNumForceUpdate, nodesinlist / (nexport + 1.0e-10), passes);
  fprintf(FdTimings, "work-load balance: %g (%g %g) rel1to2=%g   max=%g avg=%g\n", maxt / (1.0e-6 + sumt / NTask),
          maxt1 / (sumt1 / NTask + 1.0e-6), maxt2 / (sumt2 / NTask + 1.0e-6), sumt1 / (sumt1 + 1.0e-6 + sumt2), maxt,
          sumt / NTask);
  fprintf(FdTimings, "particle-load balance: %g\n", max[3]);
  fprintf(FdTimings, "max. nodes: %d, filled: %g\n", maxnumnodes,
          maxnumnodes / (All.MaxPart * All.TreeAllocFactor + NTopnodes));
  fprintf(FdTimings, "part/sec=%g | %g  ia/part=%g (%g)\n", GlobNumForceUpdate / (sumt + 1.0e-20),
          GlobNumForceUpdate / (NTask * maxt + 1.0e-6), costtotal / (GlobNumForceUpdate + 1.0e-20),
          ewaldtot / (GlobNumForceUpdate + 1.0e-20));
  fprintf(FdTimings, "\n");
  fflush(FdTimings);
}

/* The distributed costs must add up to the interactions counted. */
void check_cost_distribution(void)
{
  double local = 0, total = 0, costtotal = 0;
  for(int i = 0; i < NumPart; i++)
    local += P[i].GravCost[TakeLevel];
  MPI_Reduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  MPI_Reduce(&Costtotal, &costtotal, 1, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);

  if(ThisTask == 0)
    {
      printf("relative error in the total number of tree-gravity interactions = %g\n",
             (costtotal - total) / costtotal);
      fflush(stdout);
    }
}

/* The wall-clock time since the end of the set-up is split among the
 * slots: the part times of the passes go to their own slots and Treemisc
 * takes what they leave, so that the slots of the step add up to its wall
 * time.  (The part times are sub-intervals of that time; the clamp only
 * absorbs the rounding of their sum.)  A retried attempt is charged in the
 * same way, so its passes are counted once. */
void charge_passes(const struct gravtree_counts *c)
{
  double parts = c->t_walk1 + c->t_walk2 + c->t_comm + c->t_wait;
  CPU_Step[CPU_TREEWALK1] += c->t_walk1;
  CPU_Step[CPU_TREEWALK2] += c->t_walk2;
  CPU_Step[CPU_TREESEND] += c->t_comm;
  CPU_Step[CPU_TREEWAIT2] += c->t_wait;
  CPU_Step[CPU_TREEMISC] += std::max(0.0, measure_time() - parts);
}

}  // namespace

/* Top-level nodes exist on every task with the same number; their costs
 * were counted by the walks of every task and are summed here. */
void sum_top_level_node_costfactors(void)
{
  double *costlist = (double *) mymalloc("costlist", NTopnodes * sizeof(double));
  double *costlist_all = (double *) mymalloc("costlist_all", NTopnodes * sizeof(double));

  for(int k = 0; k < NTopnodes; k++)
    costlist[k] = Nodes[All.MaxPart + k].GravCost;

  MPI_Allreduce(costlist, costlist_all, NTopnodes, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);

  for(int k = 0; k < NTopnodes; k++)
    Nodes[All.MaxPart + k].GravCost = costlist_all[k];

  myfree(costlist_all);
  myfree(costlist);
}

/* One short-range gravity computation for the active particles of all
 * tasks.  Returns 0, or -1 on every task when a pass's import arrays would
 * not fit into the arena; the caller then calls again with velta_iter + 1,
 * which halves the export table. */
int gravity_tree(int velta_iter)
{
  CPU_Step[CPU_MISC] += measure_time();

  if(All.ComovingIntegrationOn)
    set_softenings();

  if(TreeReconstructFlag)
    {
      if(ThisTask == 0)
        {
          printf("Tree construction.  (presently allocated=%g MB)\n", AllocatedBytes / MB);
          fflush(stdout);
        }
      CPU_Step[CPU_MISC] += measure_time();

      force_treebuild(NumPart, NULL);

      CPU_Step[CPU_TREEBUILD] += measure_time();
      TreeReconstructFlag = 0;

      if(ThisTask == 0)
        {
          printf("Tree construction done.\n");
          fflush(stdout);
        }
    }

  if(ThisTask == 0)
    {
      printf("Begin tree force.  (presently allocated=%g MB)\n", AllocatedBytes / MB);
      fflush(stdout);
    }

  const double divisor = export_divisor_retry(sizeof(struct gravdata_in), sizeof(struct gravdata_out), velta_iter);
  if(ThisTask == 0)
    {
      printf("All.BunchSize=%d\n", export_bunchsize(divisor));
      fflush(stdout);
    }

  Ewaldcount = 0;
  Costtotal = 0;
  N_nodesinlist = 0;

  CPU_Step[CPU_TREEMISC] += measure_time();

  choose_cost_slot();

  struct gravtree_counts counts = {};
  GravityTreeLoop loop;
  loop.counts = &counts;

  const struct export_memory_check memory_check = {
      velta_iter,
      " not enough memory in gravtree: requred = %g GBytes, available= %g Gbytes, iter= %d BunchSize= %d\n",
      " Something major is wrong in gravtree, I'll better stop", STOP_GRAVTREE_RETRIES};

  struct export_import_timings timings;
  struct export_import_settings set = {};
  set.kind = "Grav";
  set.variant = EXPORT_COMPACTING;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = 18;
  set.tag_results = 19;
  set.divisor = divisor;
  set.highmark = &HighMark_gravtree;
  set.highmark_label = "GRAVTREE";
  set.memory_check = &memory_check;
  set.timings = &timings;

  int status = export_import_loop(set, loop);

  /* the adding of returned results counts with the mode-0 walks */
  counts.t_walk1 += timings.walk_local;
  counts.t_walk2 = timings.walk_imported;
  counts.t_comm = timings.comm - (counts.t_walk1 - timings.walk_local);
  counts.t_wait = timings.wait;

  if(status < 0)
    {
      charge_passes(&counts);
      return -1;
    }

  if(TakeLevel >= 0)
    distribute_node_costs();

  finish_active_particles();

  if(ThisTask == 0)
    {
      printf("tree is done.\n");
      fflush(stdout);
    }

  All.TotNumOfForces += GlobNumForceUpdate;

  write_timings_record(&counts);

  charge_passes(&counts);

  if(TakeLevel >= 0)
    check_cost_distribution();

  return 0;
}
