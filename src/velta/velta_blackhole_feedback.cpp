/* Thermal feedback of black holes.  Each active black hole spends its
 * energy reservoir by heating the gas within its smoothing length to one
 * temperature, each neighbour with one probability: the number of
 * neighbours the reservoir can heat over the number there are, but never
 * more than a set maximum.  The draw of a pair depends only on the two IDs,
 * so the same gas is heated on any number of tasks.  The energy taken from
 * a reservoir is what the heating gives on average, whatever the draws. */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "../allvars.h"
#include "../export_import.h"
#include "../proto.h"
#include "../sph_pair.h"
#include "velta_vars.h"

namespace {

// Two export/import passes give each active black hole its thermal feedback. The first counts the
// neighbours inside its smoothing length and sums their mass. report_neighbour_masses then warns
// about holes with no neighbour mass and reduces statistics to task 0. The second pass heats each
// neighbour whose draw falls below the hole's capped probability; spend_reservoirs then takes the
// matching energy out of each reservoir. In mode 0, Delta_u and Probability hold the walked hole's
// values, while exported records carry their own. energy_received and energy_removed collect this
// task's share and are summed to task 0 at the end.
constexpr int CPU_BH_FEEDBACK = 50, CPU_MISC = 29;
constexpr int TAG_FEEDBACK_RECORDS = 35, TAG_FEEDBACK_RESULTS = 36;
constexpr int ENDRUN_TABLE_NGBMASS = 13004, ENDRUN_TABLE_HEATING = 14003, ENDRUN_PSEUDO_HEATING = 123127;
constexpr int ENDRUN_INVALID_MODE = -31415;

/* bytes per export record of the heating pass */
constexpr double HEATING_BYTES_PER_EXPORT = 308;

/* the heating of the black hole being walked or exported */
double Delta_u, Probability;
/* this task's energy given to gas and taken from reservoirs in this call */
double energy_received, energy_removed;

// A black hole exported for the neighbour-mass sum; NodeList names the start nodes on the
// receiving task.
struct ngbmassdata_in {
  MyDouble Pos[3];
  MyFloat Hsml;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct ngbmassdata_in) == 64, "ngbmassdata_in is the 64-byte wire record");

// The receiving task's partial count and mass, added by NgbMassLoop::combine.
struct ngbmassdata_out {
  MyLongDouble NgbMassSum;
  int NumNgb;
};
static_assert(sizeof(struct ngbmassdata_out) == 16, "ngbmassdata_out is the 16-byte wire record");

// Probability and Delta_u are computed on the home task and travel with the record, so the remote
// walk needs nothing of the reservoir.
struct feedbackdata_in {
  MyDouble Pos[3];
  MyFloat Hsml;
  MyFloat Probability;
  MyFloat Delta_u;
  unsigned int ID; /* the low 32 bits of the black hole's ID */
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct feedbackdata_in) == 88 && offsetof(struct feedbackdata_in, NodeList) == 52,
              "feedbackdata_in is the 88-byte wire record");

struct ngbmassdata_in *NgbMassDataGet;
struct ngbmassdata_out *NgbMassDataResult;
struct feedbackdata_in *BHFeedbackDataGet;

/* the uncapped probability of black hole i, with its heating energy */
double probability_of(int i, double *delta_u, int verbose)
{
  // The result is -1 while the reservoir is too small. It reads NumNgb and NgbMassSum, so it is
  // only meaningful after velta_bh_ngbmass has run in this call.
  const struct bh_particle_data *bh = &BHP[P[i].BHID];
  return velta_bh_feedback_probability(bh->BH_Energy, bh->BH_Mass, bh->HostHalo.Tvir_Mass, bh->BH_Mdot, bh->NumNgb,
                                       bh->NgbMassSum, delta_u, verbose);
}

double capped(double p)
{
  // A negative value passes through unchanged, so a waiting reservoir stays below zero and fails
  // every later "> 0" test.
  return std::min(All.BH_maxHeatingProbability, p);
}

struct NgbMassLoop {
  typedef struct ngbmassdata_in in_type;
  typedef struct ngbmassdata_out out_type;

  int first_target() { return next_black_hole(FirstActiveParticle); }
  int next_target(int i) { return next_black_hole(NextActiveParticle[i]); }
  // Mode 0 writes NumNgb and NgbMassSum straight into BHP; combine then adds the other tasks'
  // parts on top.
  int walk_local(int i) { return velta_bh_ngbmass_evaluate(i, 0, &Nexport, Send_count); }

  void fill_in(struct ngbmassdata_in *in, int i)
  {
    // Zeroing first leaves every byte of the 64-byte record defined, padding and unused NodeList
    // slots included.
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = P[i].Hsml;
  }

  void walk_imported(const struct ngbmassdata_in *in, struct ngbmassdata_out *result, int j)
  {
    // The pointers are shifted back by j, so that the evaluate routine's index j lands on this one
    // record.
    NgbMassDataGet = const_cast<struct ngbmassdata_in *>(in) - j;
    NgbMassDataResult = result - j;
    velta_bh_ngbmass_evaluate(j, 1, &Nexport, Send_count);
  }

  void combine(int i, const struct ngbmassdata_out *out)
  {
    struct bh_particle_data *bh = &BHP[P[i].BHID];
    bh->NumNgb += out->NumNgb;
    bh->NgbMassSum += out->NgbMassSum;
  }
};

struct HeatingLoop {
  typedef struct feedbackdata_in in_type;
  // The heating returns nothing to the sender: the gas is changed on the task that holds it, and
  // energy_received is counted there.
  typedef struct export_no_result out_type;

  int first_target() { return next_black_hole(FirstActiveParticle); }
  int next_target(int i) { return next_black_hole(NextActiveParticle[i]); }

  int walk_local(int i)
  {
    // Holes with no neighbour mass were warned about and sit out the heating.
    if(BHP[P[i].BHID].NgbMassSum <= 0)
      return 0;
    // These globals must be set before the mode 0 evaluate, which reads them instead of a record.
    Probability = capped(probability_of(i, &Delta_u, 0));
    if(Probability > 0)
      return velta_bh_thermal_feedback_evaluate(i, 0, &Nexport, Send_count);
    return 0;
  }

  void fill_in(struct feedbackdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = P[i].Hsml;
    // The cast here matches the cast in mode 0 of the evaluate routine, so local and remote walks
    // draw the same numbers.
    in->ID = (unsigned int) P[i].ID;
    double delta_u;
    // Recomputed from this hole's own reservoir rather than taken from the globals of the last
    // local walk.
    in->Probability = capped(probability_of(i, &delta_u, 0));
    in->Delta_u = delta_u;
  }

  void walk_imported(const struct feedbackdata_in *in, int j)
  {
    BHFeedbackDataGet = const_cast<struct feedbackdata_in *>(in) - j;
    velta_bh_thermal_feedback_evaluate(j, 1, &Nexport, Send_count);
  }
};

/* Black holes without gas mass around them warn and sit out the heating;
 * the others give the statistics lines. */
void report_neighbour_masses(void)
{
  int nactive = 0;
  // The sentinels lose to any real value in the reductions. They are printed only if no hole
  // anywhere is active, which the glob_nactive test prevents.
  double ngb_min = 32000, ngb_max = -32000, mass_min = 1e10, mass_max = -1e10;
  double energy[2] = {0, 0}; /* all reservoirs, reservoirs that heat */

  for(int i = next_black_hole(FirstActiveParticle); i >= 0; i = next_black_hole(NextActiveParticle[i]))
    {
      const struct bh_particle_data *bh = &BHP[P[i].BHID];
      if(bh->NgbMassSum <= 0)
        printf("BH Warning! Particle %lld zero NgbMass Hsml=%f NumNgb=%f Mass=%f\n", (long long) P[i].ID, P[i].Hsml,
               bh->NumNgb, P[i].Mass);
    }
  fflush(stdout);

  if(ThisTask == 0)
    {
      printf("Ngb masses are updated, applying AGN feedback...\n");
      fflush(stdout);
    }

  for(int i = next_black_hole(FirstActiveParticle); i >= 0; i = next_black_hole(NextActiveParticle[i]))
    {
      const struct bh_particle_data *bh = &BHP[P[i].BHID];
      if(bh->NgbMassSum <= 0)
        continue;
      nactive++;
      energy[0] += bh->BH_Energy;
      ngb_min = std::min(ngb_min, (double) bh->NumNgb);
      ngb_max = std::max(ngb_max, (double) bh->NumNgb);
      mass_min = std::min(mass_min, (double) bh->NgbMassSum);
      mass_max = std::max(mass_max, (double) bh->NgbMassSum);
      double delta_u;
      // verbose=1 makes this call print the holes that hit the probability limit.
      if(capped(probability_of(i, &delta_u, 1)) > 0)
        energy[1] += bh->BH_Energy;
    }

  double mins[2] = {ngb_min, mass_min}, maxs[2] = {ngb_max, mass_max};
  double glob_mins[2], glob_maxs[2], glob_energy[2];
  int glob_nactive;
  // These reductions are collective, so every task must call report_neighbour_masses, even one
  // without black holes.
  MPI_Reduce(mins, glob_mins, 2, MPI_DOUBLE, MPI_MIN, 0, MPI_COMM_WORLD);
  MPI_Reduce(maxs, glob_maxs, 2, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  MPI_Reduce(energy, glob_energy, 2, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  MPI_Reduce(&nactive, &glob_nactive, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);

  if(ThisTask == 0)
    {
      printf(" BHs: aexp= %f Nactive= %d\n", All.Time, glob_nactive);
      if(glob_nactive > 0)
        {
          printf("BHs: Min and max NumNgb  = %e %e\n", glob_mins[0], glob_maxs[0]);
          printf("BHs: Min and max NgbMass = %e %e\n", glob_mins[1], glob_maxs[1]);
          printf("BHs: E_BH= %g  E_BH_active= %g\n", glob_energy[0], glob_energy[1]);
        }
      fflush(stdout);
    }
}

/* What the heating gave on average leaves the reservoir: all of it when
 * the probability was not capped. */
void spend_reservoirs(void)
{
  for(int i = next_black_hole(FirstActiveParticle); i >= 0; i = next_black_hole(NextActiveParticle[i]))
    {
      struct bh_particle_data *bh = &BHP[P[i].BHID];
      if(bh->NgbMassSum <= 0)
        continue;
      double delta_u;
      // The reservoir is unchanged by the heating pass, so this p is the one that drove the draws.
      // Spending must therefore follow the heating.
      double p = probability_of(i, &delta_u, 0);
      if(p > 0)
        {
          // Take a reservoir E with p=0.5 and a cap of 0.3: the heating gives 0.3/0.5 of the
          // energy on average, so 0.6·E leaves. With p at or below the cap, the whole of E leaves.
          double spent = bh->BH_Energy * capped(p) / p;
          energy_removed += spent;
          bh->BH_Energy -= spent;
        }
    }
}

}  // namespace

int next_black_hole(int i)
{
  // Follows the active list from i past non-black-holes; a negative i means the list has ended.
  while(i >= 0 && P[i].Type != PARTTYPE_BH)
    i = NextActiveParticle[i];
  return i;
}

double velta_bh_feedback_temperature(double BH_Mass, double HaloTvir, double BH_Mdot)
{
  double x;
  // The mode picks which quantity sets the temperature; an unknown mode ends the run.
  switch(All.velta_bh_feedback_mode)
    {
      case CONSTANT:
        return All.BlackHoleConstantHeatTemp;
      case TVIR_DEPENDANT:
        x = HaloTvir;
        break;
      case MASS_DEPENDANT:
        x = BH_Mass;
        break;
      case MDOT_DEPENDANT:
        x = BH_Mdot;
        break;
      default:
        printf("The impossible has happend: Invalid value for velta_bh_feedback_mode.");
        fflush(stdout);
        endrun(ENDRUN_INVALID_MODE);
    }

  // For example, limits 1 and 3 with temperatures 10 and 30 give x=2 → 2·20/2 + (10·3−30·1)/2 =
  // 20.
  const double t_min = All.BlackHoleMinHeatTemp, t_max = All.BlackHoleMaxHeatTemp;
  const double l_min = All.BlackHoleMinHeatLimit, l_max = All.BlackHoleMaxHeatLimit;
  if(x < l_min)
    return t_min;
  if(x > l_max)
    return t_max;
  /* equal limits make a step, which reaches the maximum at the limit; the
   * line between them would be 0/0 there */
  if(l_max == l_min)
    return t_max;
  /* the straight line through (l_min, t_min) and (l_max, t_max) */
  return x * (t_max - t_min) / (l_max - l_min) + (t_min * l_max - t_max * l_min) / (l_max - l_min);
}

double velta_bh_feedback_probability(double BH_Energy, double BH_Mass, double HaloTvir, double BH_Mdot, double NumNgb,
                                     double NgbMassSum, double *delta_u, int verbose)
{
  // The temperature becomes a specific energy in code units: cgs energy per mass divided by the
  // velocity unit squared.
  double temperature = velta_bh_feedback_temperature(BH_Mass, HaloTvir, BH_Mdot);
  *delta_u = temperature * temp_to_u_cgs_primordial() / (All.UnitVelocity_in_cm_per_s * All.UnitVelocity_in_cm_per_s);

  // With no neighbours, the mean mass is 0.
  double mean_mass = NumNgb > 0 ? NgbMassSum / NumNgb : 0;

  /* a reservoir that cannot yet heat the wanted number of neighbours waits */
  if(!(BH_Energy > *delta_u * All.BlackHoleNumberOfNeighboursToHeat * mean_mass))
    return -1;

  // For example, E=10, delta_u=2 and mean_mass=1 give nheat=5; with NumNgb=20 that is p=0.25.
  double nheat = BH_Energy / (*delta_u * mean_mass);
  double p = nheat / NumNgb;
  if(verbose && p > All.BH_maxHeatingProbability)
    printf("BH feedback: BH hit the probability limit! : a=%g task=%d prob=%g nheat=%g Delta_u=%g mean_mass=%g\n",
           All.Time, ThisTask, p, nheat, *delta_u, mean_mass);
  return p;
}

int velta_bh_thermal_feedback_ngb_treefind(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode,
                                           int mode, int *nexport, int *nsend_local)
{
  // The search shared with the other walks, given the heating pass's own end-run codes.
  return ngb_treefind_variable_stopcodes(searchcenter, hsml, target, startnode, mode, nexport, nsend_local,
                                         ENDRUN_TABLE_HEATING, ENDRUN_PSEUDO_HEATING);
}

int velta_bh_ngbmass_evaluate(int target, int mode, int *nexport, int *nsend_local)
{
  const MyDouble *pos;
  double h;
  const int *nodelist;
  // Position, h and start nodes come from P[target] in mode 0 and from NgbMassDataGet[target] in
  // mode 1.
  walk_target(mode, target, NgbMassDataGet, &pos, &h, &nodelist);

  int numngb_total = 0;
  double mass_sum = 0;

  auto visit = [&](int j) {
    // Every particle the search returns within h counts, at its nearest-image distance; type and
    // mass are not tested here.
    if(nearest_distance2(P[j].Pos, pos) < h * h)
      {
        numngb_total++;
        mass_sum += P[j].Mass;
      }
  };
  // A negative return tells the loop that the export table filled, and the target is redone.
  if(visit_neighbours(ngb_treefind_variable, pos, h, target, mode, nodelist, nexport, nsend_local, visit) < 0)
    return -1;

  // Mode 0 writes the particle directly, while mode 1 fills the result record returned to the
  // sender.
  if(mode == 0)
    {
      BHP[P[target].BHID].NumNgb = numngb_total;
      BHP[P[target].BHID].NgbMassSum = mass_sum;
    }
  else
    {
      NgbMassDataResult[target].NumNgb = numngb_total;
      NgbMassDataResult[target].NgbMassSum = mass_sum;
    }
  return 0;
}

void velta_bh_ngbmass(void)
{
  struct export_import_settings set = {};
  set.kind = "NgbMass";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLGATHER;
  set.tag_records = TAG_FEEDBACK_RECORDS;
  set.tag_results = TAG_FEEDBACK_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct ngbmassdata_in), sizeof(struct ngbmassdata_out));
  set.rollback_stop_code = ENDRUN_TABLE_NGBMASS;
  set.standard_sort = 1;

  NgbMassLoop loop;
  export_import_loop(set, loop);
}

int velta_bh_thermal_feedback_evaluate(int target, int mode, int *nexport, int *nsend_local)
{
  const MyDouble *pos;
  double h, probability, delta_u;
  unsigned int bh_id;
  const int *nodelist = nullptr;
  // Mode 0 reads the globals that HeatingLoop::walk_local set just before the call.
  if(mode == 0)
    {
      pos = P[target].Pos;
      h = P[target].Hsml;
      probability = Probability;
      delta_u = Delta_u;
      bh_id = (unsigned int) P[target].ID;
    }
  else
    {
      const struct feedbackdata_in *in = &BHFeedbackDataGet[target];
      pos = in->Pos;
      h = in->Hsml;
      probability = in->Probability;
      delta_u = in->Delta_u;
      bh_id = in->ID;
      nodelist = in->NodeList;
    }

  // A waiting reservoir (-1) returns before any tree search.
  if(probability < 0)
    return 0;

  auto visit = [&](int j) {
    if(nearest_distance2(P[j].Pos, pos) >= h * h)
      return;
    // The number is keyed by the gas ID plus the hole's low 32 bits, so one pair always gets one
    // draw. The negated test also heats nothing when the probability is NaN.
    if(!(probability > get_random_number(P[j].ID + (MyIDType) bh_id)))
      return;

    ferdano_energy_injection(j, delta_u);
    // Counted on the task that holds the gas; the reduction sums these counts.
    energy_received += delta_u * P[j].Mass;

    SphP[j].WindFlag = All.Time;
    // Bit 1 is set once per particle; only the first flagging passes an inactive particle to
    // synchronize_particle.
    if(!(SphP[j].FlagFeedbackDtLimiter & 1))
      {
        SphP[j].FlagFeedbackDtLimiter |= 1;
        if(!TimeBinActive[P[j].TimeBin])
          synchronize_particle(j);
      }
  };
  if(visit_neighbours(velta_bh_thermal_feedback_ngb_treefind, pos, h, target, mode, nodelist, nexport, nsend_local,
                      visit) < 0)
    return -1;
  return 0;
}

void velta_bh_thermal_feedback(double *bh_energy_received, double *bh_energy_lost)
{
  *bh_energy_received = *bh_energy_lost = 0;
  // Reset at every call, since both accumulators are only added to during the passes.
  energy_received = energy_removed = 0;
  CPU_Step[CPU_MISC] += measure_time();

  // Ngblist serves both passes and is freed after the heating.
  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));

  velta_bh_ngbmass();
  report_neighbour_masses();

  struct export_import_settings set = {};
  set.kind = "Feedback";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLGATHER;
  set.tag_records = TAG_FEEDBACK_RECORDS;
  set.divisor = HEATING_BYTES_PER_EXPORT;
  set.import_room = 2;
  set.rollback_stop_code = ENDRUN_TABLE_HEATING;
  set.standard_sort = 0;

  HeatingLoop loop;
  export_import_loop(set, loop);

  myfree(Ngblist);

  // This must come after the heating: spend_reservoirs recomputes p from the reservoir, and
  // spending earlier would change the draws' probability.
  spend_reservoirs();

  double local[2] = {energy_received, energy_removed}, total[2] = {0, 0};
  // Only task 0 receives the totals; on the other tasks both outputs stay 0.
  MPI_Reduce(local, total, 2, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  if(ThisTask == 0)
    {
      *bh_energy_received = total[0];
      *bh_energy_lost = total[1];
      printf("Done velta black hole thermal feedback\n");
      fflush(stdout);
    }

  CPU_Step[CPU_BH_FEEDBACK] += measure_time();
}
