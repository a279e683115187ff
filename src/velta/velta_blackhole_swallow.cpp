/* Swallowing, mergers and repositioning of the black-hole step.  A marking
 * pass lets every active black hole claim gas at random (with the
 * probability that its subgrid mass, grown beyond its particle mass, calls
 * for) and black holes of lower ID that are close and slow enough to be
 * bound to it, and find the lowest potential around it; a swallow pass
 * then hands the claimed particles' mass, momentum, reservoir, seeds and
 * progenitor identity to their claimants.  Claims only ever rise, so the
 * claimant with the largest ID holds a particle whatever the order of the
 * walks and the tasks. */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "../allvars.h"
#include "../export_import.h"
#include "../kernel.h"
#include "../proto.h"
#include "../sph_pair.h"
#include "velta_vars.h"

// A marking pass and a swallow pass run over the active black holes, followed by an optional move
// to the potential minimum. The marking walk leaves SwallowID claims on gas and on other holes,
// and BH_MinPot and BH_MinPotPos on each walker. The swallow walk then lets every unclaimed hole
// absorb the particles that carry its ID. It zeroes their mass and gathers accreted mass,
// momentum, energy, seeds and the most massive progenitor, locally or through result records added
// in combine. BlackholeProgenitors exists only during the swallow pass. blackhole_reposition reads
// the marking pass's minimum, so it must follow it.
int N_gas_swallowed, N_BH_swallowed;

namespace {

constexpr int TAG_BH_RECORDS = 35, TAG_BH_RESULTS = 36;
constexpr int ENDRUN_TABLE_BLACKHOLE = 13004;

/* where no candidate for the potential minimum was found */
constexpr double NO_MINIMUM = 1.0e30;
// minpot starts at NO_MINIMUM and can only drop, so any value below this threshold means a
// candidate was found.
constexpr double MINIMUM_FOUND = 5.0e29;

/* a black hole lighter than this many initial gas particles is moved to the
 * potential minimum, a heavier one sits there by itself */
constexpr double REPOSITION_MASS_LIMIT = 100;

/* a black hole sent to the tasks that hold part of its sphere (tag 35) */
struct blackholedata_in {
  MyDouble Pos[3];
  MyFloat Density;
  MyFloat Mdot;
  MyFloat Hsml;
  MyFloat Mass;
  MyFloat BH_Mass;
  MyFloat Vel[3];
  MyFloat Csnd;
  MyIDType ID;
  int NodeList[EXPORT_NODE_SLOTS];
  MyFloat Energy;
  MyFloat BH_SurroundingGasAngMomentum[3];
  // The marking pass sends this zeroed by memset; the swallow pass sets it to 0 explicitly.
  MyFloat MassMostMassiveProgenitor;
};
static_assert(sizeof(struct blackholedata_in) == 176 && offsetof(struct blackholedata_in, NodeList) == 104,
              "blackholedata_in is the 176-byte wire record");

/* what the other task found (tag 36) */
struct blackholedata_out {
  // The swallow pass fills every field; the marking pass fills only BH_MinPot and BH_MinPotPos,
  // and its combine reads only those.
  MyLongDouble Mass;
  MyLongDouble BH_Mass;
  MyLongDouble AccretedMomentum[3];
  MyFloat BH_MinPotPos[3];
  MyFloat BH_MinPot;
  int BH_CumlNumSeeds;
  MyFloat BH_CumlAccrMass;
  MyFloat Energy;
  MyFloat BH_SurroundingGasAngMomentum[3];
  MyIDType MostMassiveProgenitorID;
  MyFloat MassMostMassiveProgenitor;
};
static_assert(sizeof(struct blackholedata_out) == 136 && offsetof(struct blackholedata_out, BH_CumlAccrMass) == 80,
              "blackholedata_out is the 136-byte wire record");

// One entry per particle slot, used only for active black holes and freed at the end of
// blackhole_mark_and_swallow.
struct blackholeprogenitorsdata {
  MyIDType MostMassiveProgenitorID;
  MyDouble MassMostMassiveProgenitor;
};

struct blackholedata_in *BlackholeDataGet;
struct blackholedata_out *BlackholeDataResult;
struct blackholeprogenitorsdata *BlackholeProgenitors;

double relative_speed(const MyDouble *vel_a, const MyFloat *vel_b)
{
  double v2 = 0;
  for(int k = 0; k < 3; k++)
    v2 += (vel_a[k] - vel_b[k]) * (vel_a[k] - vel_b[k]);
  // The length of the velocity difference, scaled by 1/All.cf_atime.
  return sqrt(v2) / All.cf_atime;
}

/* the swallowers: active black holes that nobody claimed */
int next_swallower(int i)
{
  // Holes claimed by another hole are skipped, so a hole about to be swallowed never swallows.
  for(i = next_black_hole(i); i >= 0 && P[i].SwallowID != 0; i = next_black_hole(NextActiveParticle[i]))
    ;
  return i;
}

/* The walk of one black hole with its neighbour search: in mode 0 from the
 * root, in mode 1 below each start node of the imported record.  visit(j,
 * r2) is called for each neighbour only after the search is complete, so
 * that a walk that finds the export table full leaves no trace. */
template <typename Visit>
int walk_neighbours(const MyDouble *pos, double h, int target, int mode, const int *nodelist, int *nexport,
                    int *nsend_local, Visit visit)
{
  // The wrapper adds the nearest-image squared distance as the second argument of visit.
  return visit_neighbours(ngb_treefind_blackhole, pos, h, target, mode, nodelist, nexport, nsend_local,
                          [&](int j) { visit(j, nearest_distance2(P[j].Pos, pos)); });
}

void fill_record(struct blackholedata_in *in, int i)
{
  const struct bh_particle_data *bh = &BHP[P[i].BHID];
  // Fields not set below, such as Energy and NodeList, go out as zero.
  memset(in, 0, sizeof *in);
  for(int k = 0; k < 3; k++)
    {
      in->Pos[k] = P[i].Pos[k];
      in->Vel[k] = P[i].Vel[k];
    }
  in->Hsml = P[i].Hsml;
  in->Mass = P[i].Mass;
  in->BH_Mass = bh->BH_Mass;
  in->Density = bh->BH_Density;
  in->Mdot = bh->BH_Mdot;
  in->Csnd = bh->BH_SoundSpeed;
  in->ID = P[i].ID;
}

struct MarkingLoop {
  typedef struct blackholedata_in in_type;
  typedef struct blackholedata_out out_type;

  int first_target() { return next_black_hole(FirstActiveParticle); }
  int next_target(int i) { return next_black_hole(NextActiveParticle[i]); }
  int walk_local(int i) { return blackhole_evaluate(i, 0, &Nexport, Send_count); }
  void fill_in(struct blackholedata_in *in, int i) { fill_record(in, i); }

  void walk_imported(const struct blackholedata_in *in, struct blackholedata_out *result, int j)
  {
    BlackholeDataGet = const_cast<struct blackholedata_in *>(in) - j;
    BlackholeDataResult = result - j;
    blackhole_evaluate(j, 1, &Nexport, Send_count);
  }

  void combine(int i, const struct blackholedata_out *out)
  {
    struct bh_particle_data *bh = &BHP[P[i].BHID];
    // The lower potential wins whatever the order of tasks, since the local walk already stored
    // its own minimum.
    if(out->BH_MinPot < bh->BH_MinPot)
      {
        bh->BH_MinPot = out->BH_MinPot;
        for(int k = 0; k < 3; k++)
          bh->BH_MinPotPos[k] = out->BH_MinPotPos[k];
      }
  }
};

struct SwallowLoop {
  typedef struct blackholedata_in in_type;
  typedef struct blackholedata_out out_type;

  int first_target() { return next_swallower(FirstActiveParticle); }
  int next_target(int i) { return next_swallower(NextActiveParticle[i]); }
  int walk_local(int i) { return blackhole_evaluate_swallow(i, 0, &Nexport, Send_count); }

  void fill_in(struct blackholedata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = P[i].Hsml;
    in->BH_Mass = BHP[P[i].BHID].BH_Mass;
    in->ID = P[i].ID;
    in->Mass = P[i].Mass;
    in->MassMostMassiveProgenitor = 0;
  }

  void walk_imported(const struct blackholedata_in *in, struct blackholedata_out *result, int j)
  {
    BlackholeDataGet = const_cast<struct blackholedata_in *>(in) - j;
    BlackholeDataResult = result - j;
    blackhole_evaluate_swallow(j, 1, &Nexport, Send_count);
  }

  void combine(int i, const struct blackholedata_out *out)
  {
    struct bh_particle_data *bh = &BHP[P[i].BHID];
    // These add to the values the local walk assigned with "=" in mode 0.
    bh->BH_accreted_Mass += out->Mass;
    bh->BH_accreted_BHMass += out->BH_Mass;
    bh->BH_Energy += out->Energy;
    for(int k = 0; k < 3; k++)
      bh->BH_accreted_momentum[k] += out->AccretedMomentum[k];
    bh->BH_CumlAccrMass += out->BH_CumlAccrMass;
    bh->BH_CumlNumSeeds += out->BH_CumlNumSeeds;
    if(out->BH_CumlNumSeeds > 0 && P[i].SwallowID == 0)
      bh->BH_TimeLastMerger = All.Time;

    /* a candidate found on another task competes with the local one by the
     * same rule: the most massive progenitor wins */
    struct blackholeprogenitorsdata *prog = &BlackholeProgenitors[i];
    // A remote candidate must carry a nonzero ID and a larger mass to replace the local one.
    if(out->MostMassiveProgenitorID != 0 && out->MassMostMassiveProgenitor > prog->MassMostMassiveProgenitor)
      {
        prog->MostMassiveProgenitorID = out->MostMassiveProgenitorID;
        prog->MassMostMassiveProgenitor = out->MassMostMassiveProgenitor;
      }
  }
};

// Both passes use the same exchange settings; only the sort flag differs.
struct export_import_settings pass_settings(int standard_sort)
{
  struct export_import_settings set = {};
  set.kind = "Blackhole";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_BH_RECORDS;
  set.tag_results = TAG_BH_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct blackholedata_in), sizeof(struct blackholedata_out));
  set.rollback_stop_code = ENDRUN_TABLE_BLACKHOLE;
  set.standard_sort = standard_sort;
  return set;
}

}  // namespace

int blackhole_evaluate(int target, int mode, int *nexport, int *nSend_local)
{
  struct blackholedata_in local;
  const struct blackholedata_in *in = &local;
  // Mode 0 builds a record from the particle, so both modes read their inputs through in.
  if(mode == 0)
    fill_record(&local, target);
  else
    in = &BlackholeDataGet[target];

  const double h = in->Hsml;
  const MyIDType id = in->ID;
  double hinv, hinv3, hinv4;
  kernel_hinv(h, &hinv, &hinv3, &hinv4);

  // Both reaches are multiples of the black-hole softening length.
  const double reposition_reach = All.BH_MaxRepositionDistanceFactor * All.SofteningTable[PARTTYPE_BH];
  const double merging_reach = All.BH_MaxMergingDistanceFactor * All.SofteningTable[PARTTYPE_BH];

  double minpot = NO_MINIMUM;
  // With no candidate, the minimum position stays at the hole's own position.
  MyDouble minpotpos[3] = {in->Pos[0], in->Pos[1], in->Pos[2]};

  auto visit = [&](int j, double r2) {
    // Neighbours outside h, massless neighbours and a massless walker are all ignored.
    if(r2 >= h * h || P[j].Mass <= 0 || in->Mass <= 0)
      return;

    int type = P[j].Type;
    // The relative speed must be at most a quarter of the walker's sound speed: Csnd=40 admits
    // vrel≤10.
    if(P[j].Potential < minpot && r2 < reposition_reach * reposition_reach &&
       (type == PARTTYPE_GAS || type == PARTTYPE_DM || type == PARTTYPE_STAR || type == PARTTYPE_BH) &&
       0.25 * in->Csnd >= relative_speed(P[j].Vel, in->Vel))
      {
        minpot = P[j].Potential;
        for(int k = 0; k < 3; k++)
          minpotpos[k] = P[j].Pos[k];
      }

    // Another black hole, told apart from the walker by ID.
    if(type == PARTTYPE_BH && P[j].ID != id)
      {
        double bh_mass_j = BHP[P[j].BHID].BH_Mass;
        double vrel = relative_speed(P[j].Vel, in->Vel);
        /* bound to the heavier of the two within its smoothing length */
        double length = in->BH_Mass > bh_mass_j ? h : P[j].Hsml;
        double gm_over_h = All.G * std::max((double) in->BH_Mass, bh_mass_j) / length;

        // Bound means vrel² ≤ G·M/length: with G·M/length=100, a relative speed up to 10 passes.
        if(vrel * vrel > gm_over_h)
          fprintf(FdBlackHolesDetails, "ThisTask=%d, time=%g: id=%llu would like to swallow %llu, but vrel=%g GM/h=%g\n",
                  ThisTask, All.Time, (unsigned long long) id, (unsigned long long) P[j].ID, vrel, gm_over_h);
        else if(r2 > merging_reach * merging_reach)
          fprintf(FdBlackHolesDetails,
                  "ThisTask=%d, time=%g: id=%llu would like to swallow %llu, but dist2=%g softening=%g\n", ThisTask,
                  All.Time, (unsigned long long) id, (unsigned long long) P[j].ID, r2,
                  All.SofteningTable[PARTTYPE_BH]);
        else if(P[j].SwallowID < id && P[j].ID < id)
          {
            // A claim is written only when both the current claim and the neighbour's own ID are
            // below this id. Claims therefore rise, and a hole claims only lower IDs.
            P[j].SwallowID = id;
            fprintf(FdBlackHolesDetails,
                    "ThisTask=%d, time=%g: particle id=%llu has registered intent of swallowing particle id=%llu\n",
                    ThisTask, All.Time, (unsigned long long) id, (unsigned long long) P[j].ID);
          }
        else
          fprintf(FdBlackHolesDetails,
                  "ThisTask=%d, time=%g: particle id=%llu not eligible to swallow particle id=%llu (P[%d].SwallowID = "
                  "%llu, id = %llu)\n",
                  ThisTask, All.Time, (unsigned long long) id, (unsigned long long) P[j].ID, j,
                  (unsigned long long) P[j].SwallowID, (unsigned long long) id);
      }

    if(type == PARTTYPE_GAS)
      {
        /* the subgrid mass beyond the particle mass is taken from the gas
         * in proportion to its kernel weight */
        double p = 0;
        // The deficit is the subgrid mass not yet carried by the particle; with none, p stays 0
        // and nothing is claimed.
        double deficit = in->BH_Mass - in->Mass;
        if(deficit > 0 && in->Density > 0)
          {
            double wk, dwk;
            kernel_main(sqrt(r2) * hinv, hinv3, hinv4, &wk, &dwk, KERNEL_VALUE);
            // For example, wk=0.5, deficit=2 and Density=10 give p=0.1.
            p = wk * deficit / in->Density;
          }
        // The draw depends on the gas ID alone, so every claimant sees the same number. max keeps
        // the largest claiming ID.
        if(p > get_random_number(P[j].ID))
          P[j].SwallowID = std::max(P[j].SwallowID, id);
      }
  };

  // The record's NodeList is read only in mode 1; in mode 0 the search starts from the root.
  if(walk_neighbours(in->Pos, h, target, mode, in->NodeList, nexport, nSend_local, visit) < 0)
    return -1;

  if(mode == 0)
    {
      struct bh_particle_data *bh = &BHP[P[target].BHID];
      bh->BH_MinPot = minpot;
      for(int k = 0; k < 3; k++)
        bh->BH_MinPotPos[k] = minpotpos[k];
    }
  else
    {
      struct blackholedata_out *out = &BlackholeDataResult[target];
      // Zeroing the record first leaves the fields this pass does not compute defined.
      memset(out, 0, sizeof *out);
      out->BH_MinPot = minpot;
      for(int k = 0; k < 3; k++)
        out->BH_MinPotPos[k] = minpotpos[k];
    }
  return 0;
}

int blackhole_evaluate_swallow(int target, int mode, int *nexport, int *nSend_local)
{
  MyDouble pos[3];
  double h, mass, bh_mass_self;
  MyIDType id;
  const int *nodelist = nullptr;
  if(mode == 0)
    {
      for(int k = 0; k < 3; k++)
        pos[k] = P[target].Pos[k];
      h = P[target].Hsml;
      mass = P[target].Mass;
      bh_mass_self = BHP[P[target].BHID].BH_Mass;
      id = P[target].ID;
    }
  else
    {
      const struct blackholedata_in *in = &BlackholeDataGet[target];
      for(int k = 0; k < 3; k++)
        pos[k] = in->Pos[k];
      h = in->Hsml;
      mass = in->Mass;
      bh_mass_self = in->BH_Mass;
      id = in->ID;
      nodelist = in->NodeList;
    }

  double accreted_mass = 0, accreted_bhmass = 0, energy = 0, accreted_cuml = 0;
  double momentum[3] = {0, 0, 0};
  int seeds = 0;
  MyIDType id_prog = 0;
  double mass_prog = 0;

  auto visit = [&](int j, double) {
    // Only particles claimed by this ID and not yet emptied are absorbed; an absorbed particle's
    // zero mass keeps later walks off it.
    if(P[j].SwallowID != id || P[j].Mass <= 0)
      return;

    if(P[j].Type == PARTTYPE_BH)
      {
        struct bh_particle_data *victim = &BHP[P[j].BHID];
        fprintf(FdBlackHolesDetails, "ThisTask=%d, time=%g: id=%llu swallows %llu (%g %g)\n", ThisTask, All.Time,
                (unsigned long long) id, (unsigned long long) P[j].ID, bh_mass_self, victim->BH_Mass);

        accreted_mass += P[j].Mass;
        for(int k = 0; k < 3; k++)
          momentum[k] += P[j].Mass * P[j].Vel[k];
        energy += victim->BH_Energy;
        accreted_bhmass += victim->BH_Mass;

        int bin = P[j].TimeBin;
        // The victim's masses and rate are taken out of the totals of its time bin.
        TimeBin_BH_mass[bin] -= victim->BH_Mass;
        TimeBin_BH_dynamicalmass[bin] -= P[j].Mass;
        TimeBin_BH_Mdot[bin] -= victim->BH_Mdot;
        if(victim->BH_Mass > 0)
          TimeBin_BH_Medd[bin] -= victim->BH_Mdot / victim->BH_Mass;

        /* the most massive progenitor hands on its identity, its seeds and
         * its accreted mass; a lighter one only its masses */
        if(victim->BH_Mass > bh_mass_self && victim->BH_Mass > mass_prog)
          {
            id_prog = P[j].ID;
            mass_prog = victim->BH_Mass;
            seeds = victim->BH_CumlNumSeeds;
            accreted_cuml = victim->BH_CumlAccrMass;
          }
        else if(bh_mass_self > victim->BH_Mass)
          {
            // Take a walker of 5 with victims of 3 and 8. Victim 3 gives id_prog=id and
            // mass_prog=5, then victim 8 takes over with its seeds. In the other order, 3 leaves
            // the 8 in place and mass_prog stays 8, so the order does not change the result.
            if(bh_mass_self > mass_prog)
              id_prog = id;
            mass_prog = std::max(bh_mass_self, mass_prog);
          }

        // Zeroing the masses and reservoir leaves nothing for another walk to take.
        P[j].Mass = 0;
        victim->BH_Mass = 0;
        victim->BH_Mdot = 0;
        victim->BH_Energy = 0;
        N_BH_swallowed++;
      }
    else if(P[j].Type == PARTTYPE_GAS)
      {
        accreted_mass += P[j].Mass;
        for(int k = 0; k < 3; k++)
          momentum[k] += P[j].Mass * P[j].Vel[k];
        P[j].Mass = 0;
        N_gas_swallowed++;
      }
  };

  // A massless walker skips the search but still writes zero sums.
  if(mass > 0 && walk_neighbours(pos, h, target, mode, nodelist, nexport, nSend_local, visit) < 0)
    return -1;

  if(mode == 0)
    {
      struct bh_particle_data *bh = &BHP[P[target].BHID];
      // These are assigned, not added, so each call starts the accreted values afresh before
      // combine adds the remote parts.
      bh->BH_accreted_Mass = accreted_mass;
      bh->BH_accreted_BHMass = accreted_bhmass;
      for(int k = 0; k < 3; k++)
        bh->BH_accreted_momentum[k] = momentum[k];
      bh->BH_CumlAccrMass += accreted_cuml;
      bh->BH_CumlNumSeeds += seeds;
      if(seeds > 0)
        bh->BH_TimeLastMerger = All.Time;
      bh->BH_Energy += energy;
      BlackholeProgenitors[target].MostMassiveProgenitorID = id_prog;
      BlackholeProgenitors[target].MassMostMassiveProgenitor = mass_prog;
    }
  else
    {
      struct blackholedata_out *out = &BlackholeDataResult[target];
      memset(out, 0, sizeof *out);
      out->Mass = accreted_mass;
      out->BH_Mass = accreted_bhmass;
      for(int k = 0; k < 3; k++)
        out->AccretedMomentum[k] = momentum[k];
      out->BH_CumlNumSeeds = seeds;
      out->BH_CumlAccrMass = accreted_cuml;
      out->Energy = energy;
      out->MostMassiveProgenitorID = id_prog;
      out->MassMostMassiveProgenitor = mass_prog;
    }
  return 0;
}

void blackhole_mark_and_swallow(void)
{
  if(ThisTask == 0)
    {
      printf("Start swallowing of gas particles and black holes\n");
      fflush(stdout);
    }
  // Counted on the task that holds the swallowed particle and summed to task 0 at the end.
  N_gas_swallowed = N_BH_swallowed = 0;

  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));

  MarkingLoop marking;
  // Marking must be complete on all tasks before swallowing, because the swallow walk compares
  // each particle's final claim.
  export_import_loop(pass_settings(0), marking);

  // The table is initialised for active black holes only, the only slots the swallow pass reads or
  // writes.
  BlackholeProgenitors = (struct blackholeprogenitorsdata *) mymalloc(
      "BlackholeProgenitors", (size_t) NumPart * sizeof(struct blackholeprogenitorsdata));
  for(int i = next_black_hole(FirstActiveParticle); i >= 0; i = next_black_hole(NextActiveParticle[i]))
    {
      BlackholeProgenitors[i].MostMassiveProgenitorID = 0;
      BlackholeProgenitors[i].MassMostMassiveProgenitor = 0;
    }

  SwallowLoop swallow;
  export_import_loop(pass_settings(1), swallow);

  // Only a hole that swallowed and stays unclaimed takes on the new progenitor ID.
  for(int i = next_black_hole(FirstActiveParticle); i >= 0; i = next_black_hole(NextActiveParticle[i]))
    if(BlackholeProgenitors[i].MostMassiveProgenitorID != 0 && P[i].SwallowID == 0)
      BHP[P[i].BHID].BH_MostMassiveProgenitorID = BlackholeProgenitors[i].MostMassiveProgenitorID;

  myfree(BlackholeProgenitors);
  myfree(Ngblist);

  int local[2] = {N_gas_swallowed, N_BH_swallowed}, total[2] = {0, 0};
  MPI_Reduce(local, total, 2, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
  if(ThisTask == 0)
    {
      printf("Accretion done: %d gas particles swallowed, %d BH particles swallowed\n", total[0], total[1]);
      fflush(stdout);
    }
}

void blackhole_reposition(void)
{
  for(int i = next_black_hole(FirstActiveParticle); i >= 0; i = next_black_hole(NextActiveParticle[i]))
    {
      const struct bh_particle_data *bh = &BHP[P[i].BHID];
      // A hole moves only when a minimum was found and its mass is below 100 initial gas masses;
      // with OrigGasMass=1 that means BH_Mass<100.
      if(bh->BH_MinPot < MINIMUM_FOUND && bh->BH_Mass < REPOSITION_MASS_LIMIT * All.OrigGasMass)
        for(int k = 0; k < 3; k++)
          P[i].Pos[k] = bh->BH_MinPotPos[k];
    }
}
