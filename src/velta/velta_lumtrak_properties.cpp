/* Properties of one subhalo from its bound particles: centre and most
 * bound particle, masses, centre of mass and bulk velocity, dispersions,
 * spins, inertia, half-mass radii, apertures, the maximum circular
 * velocity and the galaxy-formation sums; and the copy of the result into
 * the catalogue record, where the weighted sums are divided by their
 * weights.
 *
 * Mode 0 works on one task that holds the whole subhalo.  Mode 1 runs on
 * all tasks at once, each with the particles it holds (possibly none):
 * every sum is completed over the tasks and every decision is taken on
 * values that are equal everywhere, so all tasks make the same collective
 * calls and end with the same result.
 *
 * Positions are comoving; a physical offset is a times the nearest-image
 * comoving offset, and the physical velocity relative to the subhalo adds
 * the Hubble flow about the centre of mass to the peculiar velocity. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <mpi.h>

#include "../allvars.h"
#include "../lumtrak.h"
#include "../proto.h"
#include "../sph_pair.h"
#include "velta_cooling.h"
#include "velta_yields.h"

namespace {

/* one kiloparsec in cm */
constexpr double KPC_IN_CM = 3.085678e21;

/* aperture radii in physical kpc, smallest first */
constexpr double apt_values[LUMTRAK_NAPERTURES] = {1, 3, 5, 10, 20, 30, 40, 50, 70, 100};

/* a running mass that comes this close to half the mass, relative to it,
 * has reached it: sums of many masses differ from the total by rounding */
constexpr double HALFMASS_TOLERANCE = 1.1920928955078125e-07;

/* the per-type masses summed in pieces over tasks may differ from the
 * total by rounding, relative to it */
constexpr double CUMULATIVE_MASS_TOLERANCE = 1.0e-6;

// These are the sums for one subhalo: its mass, its mass per type, its star-formation rate and a
// stellar v² sum. com and vcom are filled only in total, as the centre of mass in box coordinates
// and the undivided mass-weighted velocity.
struct subvalues {
  double mass, masstype[PARTTYPE_COUNT], sfr, veldisp, com[3], vcom[3];
};

// There is one record per particle, sorted in turn by each projected distance and by the
// three-dimensional distance. r and the proj fields are physical distances from the centre, and
// xproj is the distance from the x axis through the centre.
struct sort_r2list {
  double r;
  double mass; /* later the cumulative mass */
  unsigned long long index;
  double sfr;
  double xproj, yproj, zproj;
  int type;
  double v2; /* squared physical speed relative to the subhalo, carried through the sorts */
};

// These are a, 1/a and H(a) at the current time, computed once per call.
struct frame {
  double a, ainv, hubble_a;
};

// Gas records are reached through P[p].origindex, not through p.
struct sph_particle_data *gas_record(int p)
{
  return &SphP[P[p].origindex];
}

/* The task whose value is the smallest (ties: the lowest task), from the
 * values of all tasks; -1 when none lies below 1e30. */
int owner_of_minimum(double value)
{
  // The call is collective, so every task must call it, including tasks that hold no particles.
  // The strict < gives ties to the lowest task.
  double *potlist = (double *) mymalloc("potlist", NTask * sizeof(double));
  MPI_Allgather(&value, 1, MPI_DOUBLE, potlist, 1, MPI_DOUBLE, MPI_COMM_WORLD);
  double best = 1.0e30;
  int owner = -1;
  for(int task = 0; task < NTask; task++)
    if(potlist[task] < best)
      {
        best = potlist[task];
        owner = task;
      }
  myfree(potlist);
  return owner;
}

/* index in d of the smallest value, the earlier one of equal values */
template <typename F>
int first_minimum(struct unbind_data *d, int num, F value, double *minval)
{
  // The found < 0 test makes the first entry win even if its value is 1e30 or more. An empty list
  // returns −1 with minval 1e30, which owner_of_minimum treats as no candidate.
  int found = -1;
  *minval = 1.0e30;
  for(int i = 0; i < num; i++)
    {
      double v = value(d[i].index);
      if(v < *minval || found < 0)
        {
          *minval = v;
          found = i;
        }
    }
  return found;
}

void sum_over_tasks(double *values, int n)
{
  // The sum is done in place and is collective, so every task must call it with the same n.
  MPI_Allreduce(MPI_IN_PLACE, values, n, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
}

/* Half-mass radius of every type along distance D, over the list sorted
 * by D (over all tasks in mode 1).  The local masses per type (and, when
 * asked, the local star-formation rate) are refreshed from the records the
 * task now holds. */
template <typename D>
void half_mass_radii(struct sort_r2list *rr_list, int num, struct subvalues *local, const struct subvalues *total,
                     double *masstype_cumulative, int mode, bool refresh_sfr, D distance, double *radius)
{
  // M holds the subhalo's total mass per type, which is equal on all tasks. Every task therefore
  // takes the same branches below and makes the same collective calls.
  const double *M = total->masstype;

  if(mode == 1)
    {
      double mine[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
      double sfr = 0;
      for(int i = 0; i < num; i++)
        {
          mine[rr_list[i].type] += rr_list[i].mass;
          sfr += rr_list[i].sfr;
        }
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        local->masstype[t] = mine[t];
      if(refresh_sfr)
        local->sfr = sfr;

      // After the gather and the running sum over tasks, row task of masstype_cumulative holds the
      // mass of each type on tasks 0 to task. Example: two tasks holding gas masses 3 and 5 give
      // rows 3 and 8.
      MPI_Allgather(mine, PARTTYPE_COUNT, MPI_DOUBLE, masstype_cumulative, PARTTYPE_COUNT, MPI_DOUBLE,
                    MPI_COMM_WORLD);
      for(int task = 1; task < NTask; task++)
        for(int t = 0; t < PARTTYPE_COUNT; t++)
          masstype_cumulative[task * PARTTYPE_COUNT + t] += masstype_cumulative[(task - 1) * PARTTYPE_COUNT + t];
    }

  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      radius[t] = 0;
      // A type absent from the subhalo keeps radius 0 and skips the barrier and the broadcast, on
      // every task alike.
      if(M[t] == 0)
        continue;

      double halfmass = 0.5 * M[t];
      // The tolerance is relative to half the mass. Example: M = 8 gives halfmass 4 and tol ≈
      // 4.8e-7, so a running mass of 3.9999998 counts as reached.
      double tol = HALFMASS_TOLERANCE * halfmass;
      int owner = ThisTask;

      if(mode == 1)
        {
          double last = masstype_cumulative[(NTask - 1) * PARTTYPE_COUNT + t];
          // The last row is the total over all tasks. It must match M to within
          // CUMULATIVE_MASS_TOLERANCE, relatively, or this task ends the run.
          if(std::fabs(last - M[t]) > CUMULATIVE_MASS_TOLERANCE * M[t])
            {
              printf("halfmassrad ThisTask = %d: type = %d  masstype = %g, %g, %g\n", ThisTask, t, last - M[t], last,
                     M[t]);
              fflush(stdout);
              endrun(493857);
            }

          // The owner is the first task whose cumulative mass reaches half. With rows 3 and 8 and
          // halfmass 4, the owner is task 1.
          owner = -1;
          for(int task = 0; task < NTask; task++)
            {
              double c = masstype_cumulative[task * PARTTYPE_COUNT + t];
              if(c > halfmass || std::fabs(c - halfmass) <= tol)
                {
                  owner = task;
                  break;
                }
            }
          MPI_Barrier(MPI_COMM_WORLD);
          if(owner < 0)
            {
              printf("ThisTask = %d; masstype_cumulative[%d] = %15.18e, halfmass[%d] = %15.18e\n", ThisTask, t, last, t,
                     halfmass);
              fflush(stdout);
              endrun(1234567);
            }
        }

      if(owner == ThisTask)
        {
          double c = 0;
          // The owner starts from the mass held by the lower tasks, so its run of the list
          // continues their running sum. In the example, task 1 starts at 3 and walks its gas
          // records until the sum passes 4. In mode 0 it starts at 0.
          if(mode == 1 && owner > 0)
            c = masstype_cumulative[(owner - 1) * PARTTYPE_COUNT + t];
          double start = c;
          int numcount = 0, i;
          bool reached = false;
          for(i = 0; i < num; i++)
            if(rr_list[i].type == t)
              {
                c += rr_list[i].mass;
                numcount++;
                if(c > halfmass || std::fabs(c - halfmass) <= tol)
                  {
                    // The radius is the distance of the first record of type t that brings the
                    // running mass to half.
                    radius[t] = distance(rr_list[i]);
                    reached = true;
                    break;
                  }
              }
          if(!reached)
            {
              printf("Error!! No half mass radius found!  Computing on task %d, for partttype %d. \n"
                     "                 Only found mass up to %.15f on this task (starting mass = %f).  Halfmass is "
                     "%.15f.  (i=%d, numcount=%d)\n",
                     ThisTask, t, c, start, halfmass, i, numcount);
              fflush(stdout);
              endrun(493859);
            }
        }

      // Only in mode 1 does the owner broadcast the radius to all tasks. In mode 0 the owner is
      // this task and there is no communication.
      if(mode == 1)
        MPI_Bcast(&radius[t], 1, MPI_DOUBLE, owner, MPI_COMM_WORLD);
    }
}

// The factor 1.001 allows 0.1% for rounding. The largest aperture and the mass within twice the
// half-mass radius may not exceed the type's total, and the SFR is checked only for type 0. The
// two codes tell a per-task failure apart from a reduced one.
void check_aperture_sums(const struct subaperture *ap, const double *twice, const double *masstype, double sfr,
                         int t, int mode, int code_mass, int code_sfr)
{
  if(ap[LUMTRAK_NAPERTURES - 1].mass[t] > 1.001 * masstype[t])
    {
      printf("Mass within 100kpc (%g) > Total mass (%g) for particle type %d\n", ap[LUMTRAK_NAPERTURES - 1].mass[t],
             masstype[t], t);
      fflush(stdout);
      endrun(code_mass);
    }
  if(t == 0 && ap[LUMTRAK_NAPERTURES - 1].sfr > 1.001 * sfr)
    {
      double asfr = ap[LUMTRAK_NAPERTURES - 1].sfr, amass = ap[LUMTRAK_NAPERTURES - 1].mass[t];
      printf("SFR within 100kpc (%g) > Total sfr (%g) %g for particle type %d mode %d\n", asfr, sfr, asfr, t, mode);
      printf("Mass within 100kpc (%g) > Total mass (%g) %g for particle type %d\n", amass, masstype[t], amass, t);
      fflush(stdout);
      endrun(code_sfr);
    }
  if(twice[t] > 1.001 * masstype[t])
    {
      printf("Mass within twice half mass (%g) > Total mass (%g) for particle type %d\n", twice[t], masstype[t], t);
      fflush(stdout);
      endrun(code_mass);
    }
}

}  // namespace

// These four comparators order records by xproj, yproj, zproj or r through finder_compare_keys.
// Both parallel_sort and stable_sort use them.
int lumtrak_compare_xproj_rotcurve(const void *a, const void *b)
{
  return finder_compare_keys(((const sort_r2list *) a)->xproj, ((const sort_r2list *) b)->xproj);
}

int lumtrak_compare_yproj_rotcurve(const void *a, const void *b)
{
  return finder_compare_keys(((const sort_r2list *) a)->yproj, ((const sort_r2list *) b)->yproj);
}

int lumtrak_compare_zproj_rotcurve(const void *a, const void *b)
{
  return finder_compare_keys(((const sort_r2list *) a)->zproj, ((const sort_r2list *) b)->zproj);
}

int lumtrak_compare_dist_rotcurve(const void *a, const void *b)
{
  return finder_compare_keys(((const sort_r2list *) a)->r, ((const sort_r2list *) b)->r);
}

namespace {

void sort_radius_list(struct sort_r2list *rr_list, int num, int (*compare)(const void *, const void *), int mode)
{
  // In mode 1 the sort spans all tasks and may move records between them. In mode 0 stable_sort
  // keeps records with equal keys in their input order.
  if(mode == 1)
    parallel_sort(rr_list, num, sizeof(struct sort_r2list), compare);
  else
    std::stable_sort(rr_list, rr_list + num,
                     [compare](const sort_r2list &x, const sort_r2list &y) { return compare(&x, &y) < 0; });
}

/* Apertures and the mass within twice the half-mass radius per type. */
void velta_aperture_calculations(struct sort_r2list *rr_list, int num, struct subvalues *local,
                                 struct subvalues *total, struct subaperture *aperture_return,
                                 double *masstwicehalfmassrad_return, const double *halfmassrad, int mode)
{
  struct subaperture *ap = (struct subaperture *) mymalloc("Aperture", LUMTRAK_NAPERTURES * sizeof(struct subaperture));
  struct subaperture *ap_reduced = nullptr;
  if(mode == 1)
    ap_reduced = (struct subaperture *) mymalloc("Aperture_reduced", LUMTRAK_NAPERTURES * sizeof(struct subaperture));

  memset(ap, 0, LUMTRAK_NAPERTURES * sizeof(struct subaperture));
  double twice[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};

  // 0.001 × 3.085678e24 equals KPC_IN_CM, so R1 is one kiloparsec in length units, times
  // HubbleParam. Example: the 30 kpc aperture has radius 30·R1.
  const double R1 = 0.001 * All.HubbleParam * 3.085678e24 / All.UnitLength_in_cm;
  double radius[LUMTRAK_NAPERTURES];
  for(int k = 0; k < LUMTRAK_NAPERTURES; k++)
    radius[k] = apt_values[k] * R1;

  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      // local->masstype was refreshed by the last half_mass_radii call, so a zero means this task
      // holds no records of that type. No collective call follows inside, so the skip may differ
      // between tasks.
      if(local->masstype[t] == 0)
        continue;

      for(int i = 0; i < num; i++)
        {
          const struct sort_r2list *rec = &rr_list[i];
          if(rec->type != t)
            continue;

          // Each record goes only into the smallest aperture that strictly contains it. Example: a
          // record at 4 kpc goes into the 5 kpc aperture (k = 2). A record beyond the largest
          // aperture goes into none.
          for(int k = 0; k < LUMTRAK_NAPERTURES; k++)
            if(rec->r < radius[k])
              {
                ap[k].mass[t] += rec->mass;
                if(t == PARTTYPE_GAS)
                  ap[k].sfr += rec->sfr;
                if(t == PARTTYPE_STAR)
                  ap[k].veldisp += rec->mass * rec->v2;
                break;
              }

          if(rec->r < 2 * halfmassrad[t])
            twice[t] += rec->mass;
        }

      // The prefix over apertures makes each aperture hold everything inside its radius. The 4 kpc
      // record then counts in the 5, 10, … and 100 kpc apertures.
      for(int k = 1; k < LUMTRAK_NAPERTURES; k++)
        {
          ap[k].mass[t] += ap[k - 1].mass[t];
          if(t == PARTTYPE_GAS)
            ap[k].sfr += ap[k - 1].sfr;
          if(t == PARTTYPE_STAR)
            ap[k].veldisp += ap[k - 1].veldisp;
        }

      // This checks this task's share against its own totals before any reduction.
      check_aperture_sums(ap, twice, local->masstype, local->sfr, t, mode, 9835, 9836);
    }

  if(mode == 1)
    {
      // The array is reduced as LUMTRAK_NAPERTURES × 8 doubles, which relies on struct subaperture
      // being laid out as eight doubles.
      MPI_Allreduce(ap, ap_reduced, LUMTRAK_NAPERTURES * 8, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
      sum_over_tasks(twice, PARTTYPE_COUNT);
      // twice is summed first, so task 0 checks the reduced apertures against the subhalo's
      // totals.
      if(ThisTask == 0)
        for(int t = 0; t < PARTTYPE_COUNT; t++)
          check_aperture_sums(ap_reduced, twice, total->masstype, total->sfr, t, mode, 9837, 9838);
      memcpy(aperture_return, ap_reduced, LUMTRAK_NAPERTURES * sizeof(struct subaperture));
    }
  else
    memcpy(aperture_return, ap, LUMTRAK_NAPERTURES * sizeof(struct subaperture));

  for(int t = 0; t < PARTTYPE_COUNT; t++)
    masstwicehalfmassrad_return[t] = twice[t];

  if(mode == 1)
    myfree(ap_reduced);
  myfree(ap);
}

/* Cumulative mass profile and the maximum of M(<r)/r outside the six
 * innermost particles of the whole subhalo. */
void circular_velocity(struct sort_r2list *rr_list, int num, int mode, struct sub_properties *sp)
{
  // The cumulative mass replaces each record's own mass. For this reason the function must run
  // after the apertures and the half-mass radii have read the masses.
  double running = 0;
  for(int i = 0; i < num; i++)
    {
      running += rr_list[i].mass;
      rr_list[i].mass = running;
    }

  long long offset = 0;
  if(mode == 1)
    {
      // offset counts the records on lower tasks and below holds their mass. Adding below makes
      // every record's mass cumulative over the whole subhalo in task order.
      int *npart = (int *) mymalloc("npart", NTask * sizeof(int));
      double *masslist = (double *) mymalloc("masslist", NTask * sizeof(double));
      double mymass = num > 0 ? running : 0;
      MPI_Allgather(&num, 1, MPI_INT, npart, 1, MPI_INT, MPI_COMM_WORLD);
      MPI_Allgather(&mymass, 1, MPI_DOUBLE, masslist, 1, MPI_DOUBLE, MPI_COMM_WORLD);
      double below = 0;
      for(int task = 0; task < ThisTask; task++)
        {
          below += masslist[task];
          offset += npart[task];
        }
      for(int i = 0; i < num; i++)
        rr_list[i].mass += below;
      myfree(masslist);
      myfree(npart);
    }

  double maxval = 0, maxrad = 0;
  // The loop walks inward and stops once the global position offset + i is 5 or less, so positions
  // 0 to 5 are never tried. Example: offset 0 stops at i = 6, while a task with offset 4 tests
  // only i ≥ 2.
  for(int i = num - 1; i >= 0 && offset + i > 5; i--)
    {
      if(rr_list[i].r < 0)
        {
          printf("Task=%d, rr_list[i=%d].r = %g in velta_lumtrak/L892\n", ThisTask, i, rr_list[i].r);
          fflush(stdout);
          endrun(124523);
        }
      // A record at radius zero is skipped, which avoids dividing by zero.
      if(rr_list[i].r == 0)
        continue;
      double v = rr_list[i].mass / rr_list[i].r;
      if(v > maxval)
        {
          maxval = v;
          maxrad = rr_list[i].r;
        }
    }

  if(mode == 1)
    {
      double globmax;
      MPI_Allreduce(&maxval, &globmax, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
      /* of equal maxima on several tasks, the one at the largest radius */
      double myrad = (maxval == globmax && globmax > 0) ? maxrad : -1.0;
      // Tasks without the global maximum send −1, so MPI_MAX picks a radius from a task that holds
      // it.
      MPI_Allreduce(&myrad, &maxrad, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
      maxval = globmax;
      if(maxval == 0)
        maxrad = 0;
    }

  // Vmax is sqrt(G·max(M/r)). Example: G = 1 and maxval = 4 give Vmax = 2.
  sp->Vmax = std::sqrt(All.G * maxval);
  sp->VmaxRad = maxrad;
}

/* the fields of the model sums, for clearing and for the sums over tasks */
std::vector<double *> model_sum_fields(struct sub_properties *sp)
{
  // The order of this list is the layout of the flat sum over tasks. Every task builds the same
  // order, so element j is the same field everywhere. A model sum missing from this list is
  // neither cleared nor summed.
  std::vector<double *> f = {&sp->TotalEnergy,
                             &sp->KineticEnergy,
                             &sp->ThermalEnergy,
                             &sp->BH_Mass,
                             &sp->BH_Mdot,
                             &sp->InitialMassWeightedStellarAge,
                             &sp->InitialMassWeightedStellarBirthZ,
                             &sp->StarInitialMass,
                             &sp->SFMass,
                             &sp->SFMassWeightedTemperature,
                             &sp->SFMassWeightedEntropy,
                             &sp->SFTotalEnergy,
                             &sp->SFKineticEnergy,
                             &sp->SFThermalEnergy,
                             &sp->SFMassWeightedMaxTemp,
                             &sp->SFMassWeightedMaxTempAExp,
                             &sp->SFMetalMass,
                             &sp->SFWeightedMetallicity,
                             &sp->SFIronFromSNIa,
                             &sp->SFIronFromSNIaSmoothed,
                             &sp->SFMetalMassSmoothed,
                             &sp->SFWeightedMetallicitySmoothed,
                             &sp->SFMassFromSNIa,
                             &sp->SFMetalsFromSNIa,
                             &sp->SFMassFromSNII,
                             &sp->SFMetalsFromSNII,
                             &sp->SFMassFromAGB,
                             &sp->SFMetalsFromAGB,
                             &sp->NSFMass,
                             &sp->NSFMetalMass,
                             &sp->NSFMassWeightedTemperature,
                             &sp->NSFMassWeightedEntropy,
                             &sp->NSFTotalEnergy,
                             &sp->NSFKineticEnergy,
                             &sp->NSFThermalEnergy,
                             &sp->NSFMassWeightedMaxTemp,
                             &sp->NSFMassWeightedMaxTempAExp,
                             &sp->NSFIronFromSNIa,
                             &sp->NSFIronFromSNIaSmoothed,
                             &sp->NSFMetalMassSmoothed,
                             &sp->NSFMassFromSNIa,
                             &sp->NSFMetalsFromSNIa,
                             &sp->NSFMassFromSNII,
                             &sp->NSFMetalsFromSNII,
                             &sp->NSFMassFromAGB,
                             &sp->NSFMetalsFromAGB,
                             &sp->StarMass,
                             &sp->StarTotalEnergy,
                             &sp->StarKineticEnergy,
                             &sp->StarMassWeightedMaxTemp,
                             &sp->StarMassWeightedMaxTempAExp,
                             &sp->StarMetalMass,
                             &sp->StarIronFromSNIa,
                             &sp->StarIronFromSNIaSmoothed,
                             &sp->StarMetalMassSmoothed,
                             &sp->StarMassFromSNIa,
                             &sp->StarMetalsFromSNIa,
                             &sp->StarMassFromSNII,
                             &sp->StarMetalsFromSNII,
                             &sp->StarMassFromAGB,
                             &sp->StarMetalsFromAGB,
                             &sp->SFMassWeightedPotential,
                             &sp->NSFMassWeightedPotential,
                             &sp->StarMassWeightedPotential};
  // The six per-element arrays are appended element by element, after the scalar fields.
  for(int k = 0; k < BG_NELEMENTS; k++)
    {
      f.push_back(&sp->SFMetals[k]);
      f.push_back(&sp->SFMetalsSmoothed[k]);
      f.push_back(&sp->NSFMetals[k]);
      f.push_back(&sp->NSFMetalsSmoothed[k]);
      f.push_back(&sp->StarMetals[k]);
      f.push_back(&sp->StarMetalsSmoothed[k]);
    }
  return f;
}

/* Energy and galaxy-formation sums over the particles this task holds.
 * Element masses and the masses from each channel are summed as they are;
 * the quantities per unit mass are weighted by the particle's mass.  The
 * iron from SNIa (smoothed or not) and the metals from each channel are
 * such quantities: between enrichment passes the gas and star records hold
 * them as fractions of the particle's mass, as the snapshots store them,
 * so the weighted sums give the phase's iron fraction and its metal masses
 * from each channel.  The potentials are the particles' gravitational
 * potentials, weighted by mass as in the group sums. */
void model_sums(struct unbind_data *d, int num, const frame &fr, struct sub_properties *sp)
{
  // Every field is cleared first, so the sums cover only this call's particles.
  std::vector<double *> fields = model_sum_fields(sp);
  for(double *f : fields)
    *f = 0;

  const double a3inv = fr.ainv * fr.ainv * fr.ainv;

  for(int i = 0; i < num; i++)
    {
      int p = d[i].index;
      double m = P[p].Mass;
      // The per-particle energies are multiplied by mass, so they are used as values per unit
      // mass. The total adds half the potential term.
      sp->KineticEnergy += m * P[p].DM_KineticEnergy;
      sp->TotalEnergy += m * P[p].DM_KineticEnergy + 0.5 * m * P[p].DM_Potential;

      if(P[p].Type == PARTTYPE_GAS)
        {
          const struct sph_particle_data *g = gas_record(p);
          // u comes from the entropy and the physical density (WeightedDensity times a⁻³), raised
          // to the power 2/3 and divided by 2/3.
          double u = g->Entropy / (2.0 / 3.0) * std::pow(g->WeightedDensity * a3inv, 2.0 / 3.0);
          double T = velta_get_temperature_lumtrak_so(P[p].origindex, p);
          sp->ThermalEnergy += m * u;

          // The test Sfr > 0 splits star-forming gas from other gas. The angular-momentum split
          // uses the same test.
          if(g->Sfr > 0)
            {
              sp->SFMass += m;
              sp->SFMassWeightedTemperature += m * T;
              sp->SFMassWeightedEntropy += m * g->Entropy;
              sp->SFTotalEnergy += m * P[p].DM_BindingEnergy;
              sp->SFKineticEnergy += m * P[p].DM_KineticEnergy;
              sp->SFThermalEnergy += m * u;
              sp->SFMetalMass += m * g->Metallicity;
              // The star-forming metallicities are weighted by Sfr, not by mass, and are later
              // divided by the subhalo's total Sfr.
              sp->SFWeightedMetallicity += g->Sfr * g->Metallicity;
              for(int k = 0; k < BG_NELEMENTS; k++)
                {
                  sp->SFMetals[k] += g->Metals[k];
                  sp->SFMetalsSmoothed[k] += g->MetalsSmoothed[k];
                }
              sp->SFIronFromSNIa += m * g->IronFromSNIa;
              sp->SFIronFromSNIaSmoothed += m * g->IronFromSNIaSmoothed;
              sp->SFMassFromSNIa += g->MassFromSNIa;
              sp->SFMetalsFromSNIa += m * g->MetalsFromSNIa;
              sp->SFMassFromSNII += g->MassFromSNII;
              sp->SFMetalsFromSNII += m * g->MetalsFromSNII;
              sp->SFMassFromAGB += g->MassFromAGB;
              sp->SFMetalsFromAGB += m * g->MetalsFromAGB;
              sp->SFMetalMassSmoothed += m * g->MetallicitySmoothed;
              sp->SFWeightedMetallicitySmoothed += g->Sfr * g->MetallicitySmoothed;
              sp->SFMassWeightedMaxTemp += m * g->MaximumTemperature;
              sp->SFMassWeightedMaxTempAExp += m * g->TimeMaximumTemperature;
              sp->SFMassWeightedPotential += m * P[p].Potential;
            }
          else
            {
              sp->NSFMass += m;
              sp->NSFMassWeightedTemperature += m * T;
              sp->NSFMassWeightedEntropy += m * g->Entropy;
              sp->NSFTotalEnergy += m * P[p].DM_BindingEnergy;
              sp->NSFKineticEnergy += m * P[p].DM_KineticEnergy;
              sp->NSFThermalEnergy += m * u;
              sp->NSFMetalMass += m * g->Metallicity;
              for(int k = 0; k < BG_NELEMENTS; k++)
                {
                  sp->NSFMetals[k] += g->Metals[k];
                  sp->NSFMetalsSmoothed[k] += g->MetalsSmoothed[k];
                }
              sp->NSFIronFromSNIa += m * g->IronFromSNIa;
              sp->NSFIronFromSNIaSmoothed += m * g->IronFromSNIaSmoothed;
              sp->NSFMassFromSNIa += g->MassFromSNIa;
              sp->NSFMetalsFromSNIa += m * g->MetalsFromSNIa;
              sp->NSFMassFromSNII += g->MassFromSNII;
              sp->NSFMetalsFromSNII += m * g->MetalsFromSNII;
              sp->NSFMassFromAGB += g->MassFromAGB;
              sp->NSFMetalsFromAGB += m * g->MetalsFromAGB;
              sp->NSFMetalMassSmoothed += m * g->MetallicitySmoothed;
              sp->NSFMassWeightedMaxTemp += m * g->MaximumTemperature;
              sp->NSFMassWeightedMaxTempAExp += m * g->TimeMaximumTemperature;
              sp->NSFMassWeightedPotential += m * P[p].Potential;
            }
        }
      else if(P[p].Type == PARTTYPE_STAR)
        {
          // Star data is reached through MetP[P[p].MetID]. Age and birth redshift are weighted by
          // initial mass.
          const struct met_particle_data *s = &MetP[P[p].MetID];
          sp->StarInitialMass += s->InitialMass;
          sp->InitialMassWeightedStellarAge += s->InitialMass * velta_get_elapsed_time(s->StarBirthTime, fr.a, 1);
          /* a star of the initial conditions has neither initial mass nor
           * birth time: it carries no weight, and 0 x 1/0 would be NaN */
          if(s->InitialMass > 0)
            sp->InitialMassWeightedStellarBirthZ += s->InitialMass * (1.0 / s->StarBirthTime - 1.0);
          sp->StarMass += m;
          sp->StarTotalEnergy += m * P[p].DM_BindingEnergy;
          sp->StarKineticEnergy += m * P[p].DM_KineticEnergy;
          sp->StarMetalMass += m * s->Metallicity;
          for(int k = 0; k < BG_NELEMENTS; k++)
            {
              sp->StarMetals[k] += s->Metals[k];
              sp->StarMetalsSmoothed[k] += s->MetalsSmoothed[k];
            }
          sp->StarIronFromSNIa += m * s->IronFromSNIa;
          sp->StarIronFromSNIaSmoothed += m * s->IronFromSNIaSmoothed;
          sp->StarMassFromSNIa += s->MassFromSNIa;
          sp->StarMetalsFromSNIa += m * s->MetalsFromSNIa;
          sp->StarMassFromSNII += s->MassFromSNII;
          sp->StarMetalsFromSNII += m * s->MetalsFromSNII;
          sp->StarMassFromAGB += s->MassFromAGB;
          sp->StarMetalsFromAGB += m * s->MetalsFromAGB;
          sp->StarMetalMassSmoothed += m * s->MetallicitySmoothed;
          sp->StarMassWeightedMaxTemp += m * s->MaximumTemperature;
          sp->StarMassWeightedMaxTempAExp += m * s->TimeMaximumTemperature;
          sp->StarMassWeightedPotential += m * P[p].Potential;
        }
      else if(P[p].Type == PARTTYPE_BH)
        {
          // The black-hole mass and accretion rate are plain totals read through BHP[P[p].BHID].
          const struct bh_particle_data *b = &BHP[P[p].BHID];
          sp->BH_Mass += b->BH_Mass;
          sp->BH_Mdot += b->BH_Mdot;
        }
    }
}

}  // namespace

void velta_lumtrak_determine_sub_halo_properties(struct unbind_data *d, int num, struct sub_properties *sp, int mode)
{
  /* 1: factors of the current time */
  frame fr;
  fr.a = All.Time;
  fr.ainv = 1.0 / fr.a;
  // hubble_a is H0·sqrt(Ω0·a⁻³ + (1−Ω0−ΩΛ)·a⁻² + ΩΛ). Example: Ω0 = 1, ΩΛ = 0 and a = 0.25 give
  // 8·H0.
  fr.hubble_a = All.Hubble * std::sqrt(All.Omega0 / (fr.a * fr.a * fr.a) +
                                        (1 - All.Omega0 - All.OmegaLambda) / (fr.a * fr.a) + All.OmegaLambda);

  /* 2: the centre is the particle of least potential */
  double minval;
  // This finds the first minimum of DM_Potential on this task. In mode 1 the local minima are then
  // compared across tasks.
  int imin = first_minimum(d, num, [](int p) { return (double) P[p].DM_Potential; }, &minval);
  if(mode == 0)
    {
      for(int k = 0; k < 3; k++)
        sp->Pos[k] = P[d[imin].index].Pos[k];
    }
  else
    {
      int owner = owner_of_minimum(minval);
      if(owner < 0)
        {
          printf("ta=%d num=%d\n", ThisTask, num);
          fflush(stdout);
          endrun(1219);
        }
      // Only the owner fills Pos, and the broadcast hands it to every task.
      if(owner == ThisTask)
        for(int k = 0; k < 3; k++)
          sp->Pos[k] = P[d[imin].index].Pos[k];
      MPI_Bcast(sp->Pos, 3, MPI_DOUBLE, owner, MPI_COMM_WORLD);
    }

  /* 3: the most bound particle */
  imin = first_minimum(d, num, [](int p) { return (double) P[p].DM_BindingEnergy; }, &minval);
  if(mode == 0)
    sp->MostBoundID = P[d[imin].index].ID;
  else
    {
      int owner = owner_of_minimum(minval);
      // In mode 1 the owner must hold a record. If no task has a value below 1e30, the run ends on
      // every task.
      if(owner == ThisTask && imin < 0)
        endrun(875417);
      if(owner < 0)
        endrun(875417);
      // The ID is broadcast as raw bytes, which works for any width of MyIDType. Tasks other than
      // the owner hold a placeholder 0 until the broadcast.
      MyIDType id = owner == ThisTask ? P[d[imin].index].ID : 0;
      MPI_Bcast(&id, sizeof(MyIDType), MPI_BYTE, owner, MPI_COMM_WORLD);
      sp->MostBoundID = id;
    }

  /* 4: masses, centre of mass and bulk velocity */
  struct subvalues local, total;
  memset(&local, 0, sizeof(local));
  double S[3] = {0, 0, 0}, W[3] = {0, 0, 0};
  for(int i = 0; i < num; i++)
    {
      int p = d[i].index;
      double m = P[p].Mass;
      local.mass += m;
      local.masstype[P[p].Type] += m;
      for(int k = 0; k < 3; k++)
        {
          // Offsets are taken from the centre with the nearest image, so a subhalo lying across
          // the periodic boundary sums contiguous offsets.
          S[k] += m * sph_nearest_image(P[p].Pos[k] - sp->Pos[k]);
          W[k] += m * P[p].Vel[k];
        }
      if(P[p].Type == PARTTYPE_GAS)
        local.sfr += gas_record(p)->Sfr;
    }
  total = local;
  if(mode == 1)
    {
      // The slots are fixed: 0 is the mass, 1 onward the types, 7 the SFR, 8 to 10 S and 11 to 13
      // W. Fourteen values are summed, so the types must fit slots 1 to 6.
      double sums[15];
      sums[0] = local.mass;
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        sums[1 + t] = local.masstype[t];
      sums[7] = local.sfr;
      for(int k = 0; k < 3; k++)
        {
          sums[8 + k] = S[k];
          sums[11 + k] = W[k];
        }
      sum_over_tasks(sums, 14);
      total.mass = sums[0];
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        total.masstype[t] = sums[1 + t];
      total.sfr = sums[7];
      for(int k = 0; k < 3; k++)
        {
          S[k] = sums[8 + k];
          W[k] = sums[11 + k];
        }
    }

  sp->Mass = total.mass;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    sp->MassType[t] = total.masstype[t];
  sp->Sfr = total.sfr;
  for(int k = 0; k < 3; k++)
    {
      // The centre of mass is wrapped into [0, BoxSize). Example: BoxSize 100, Pos 99.5 and S/M =
      // 1.0 give 100.5, which wraps to 0.5.
      double cm = sp->Pos[k] + S[k] / total.mass;
      while(cm < 0)
        cm += All.BoxSize;
      while(cm >= All.BoxSize)
        cm -= All.BoxSize;
      sp->CM[k] = cm;
      // Vel is divided by a for the catalogue. vcom keeps the undivided mean that the relative
      // velocities below subtract.
      sp->Vel[k] = W[k] / total.mass * fr.ainv;
      total.com[k] = cm;
      total.vcom[k] = W[k] / total.mass;
    }

  /* 5: radius list, dispersions, angular momenta, inertia */
  struct sort_r2list *rr_list =
      (struct sort_r2list *) mymalloc("rr_list", sizeof(struct sort_r2list) * (num > 0 ? num : 1));
  double disp[PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0};
  double L_all[3] = {0, 0, 0}, L_gas[3] = {0, 0, 0}, L_sf[3] = {0, 0, 0}, L_nsf[3] = {0, 0, 0},
         L_star[3] = {0, 0, 0};
  double inertia[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};

  for(int i = 0; i < num; i++)
    {
      int p = d[i].index;
      double m = P[p].Mass;
      double dx[3], v[3], pp[3];
      for(int k = 0; k < 3; k++)
        {
          // dx is the physical offset from the potential minimum and serves the radii and the
          // inertia. pp is the physical offset from the centre of mass and serves as the lever arm
          // of the angular momentum.
          dx[k] = fr.a * sph_nearest_image(P[p].Pos[k] - sp->Pos[k]);
          double dcm = sph_nearest_image(P[p].Pos[k] - total.com[k]);
          // The relative velocity is the peculiar offset divided by a, plus the Hubble flow
          // H(a)·a·dcm about the centre of mass.
          v[k] = (P[p].Vel[k] - total.vcom[k]) * fr.ainv + fr.hubble_a * fr.a * dcm;
          pp[k] = fr.a * dcm;
        }

      struct sort_r2list *rec = &rr_list[i];
      rec->r = std::sqrt(dx[0] * dx[0] + dx[1] * dx[1] + dx[2] * dx[2]);
      rec->mass = m;
      rec->index = (unsigned long long) p;
      rec->sfr = P[p].Type == PARTTYPE_GAS ? gas_record(p)->Sfr : 0;
      // Each proj field is the distance from the axis through the centre, the radius seen when
      // projecting along that axis.
      rec->xproj = std::sqrt(dx[1] * dx[1] + dx[2] * dx[2]);
      rec->yproj = std::sqrt(dx[2] * dx[2] + dx[0] * dx[0]);
      rec->zproj = std::sqrt(dx[0] * dx[0] + dx[1] * dx[1]);
      rec->type = P[p].Type;
      rec->v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];

      // This is the per-type sum of m·v². A dispersion is sqrt(sum/(3M)); for example, a DM mass
      // of 2 with a sum of 6 gives 1.
      disp[P[p].Type] += m * rec->v2;

      // The angular momentum is m·(pp × v), component by component.
      double L[3] = {m * (pp[1] * v[2] - pp[2] * v[1]), m * (pp[2] * v[0] - pp[0] * v[2]),
                     m * (pp[0] * v[1] - pp[1] * v[0])};
      for(int k = 0; k < 3; k++)
        {
          L_all[k] += L[k];
          if(P[p].Type == PARTTYPE_GAS)
            {
              L_gas[k] += L[k];
              if(gas_record(p)->Sfr > 0)
                L_sf[k] += L[k];
              else
                L_nsf[k] += L[k];
            }
          if(P[p].Type == PARTTYPE_STAR)
            L_star[k] += L[k];
        }

      // The inertia is the sum of m·dx_j·dx_k over physical offsets from the centre. It is not
      // divided by mass.
      for(int j = 0; j < 3; j++)
        for(int k = 0; k < 3; k++)
          inertia[3 * j + k] += m * dx[j] * dx[k];
    }

  /* 6 and 7: dispersions and inertia */
  if(mode == 1)
    {
      // In mode 1 the sums are completed over all tasks before any dispersion is taken.
      sum_over_tasks(disp, PARTTYPE_COUNT);
      sum_over_tasks(inertia, 9);
    }
  sp->VelDisp = sp->MassType[PARTTYPE_DM] > 0 ? std::sqrt(disp[PARTTYPE_DM] / (3 * sp->MassType[PARTTYPE_DM])) : 0;
  sp->StellarVelDisp =
      sp->MassType[PARTTYPE_STAR] > 0 ? std::sqrt(disp[PARTTYPE_STAR] / (3 * sp->MassType[PARTTYPE_STAR])) : 0;
  local.veldisp = total.veldisp = disp[PARTTYPE_STAR];
  for(int j = 0; j < 9; j++)
    sp->InertiaTensor[j] = inertia[j];

  /* 8 to 11: projected and three-dimensional half-mass radii */
  double *masstype_cumulative = (double *) mymalloc("masstype_cumulative", PARTTYPE_COUNT * NTask * sizeof(double));

  double hproj[3][PARTTYPE_COUNT];
  int (*proj_compare[3])(const void *, const void *) = {lumtrak_compare_xproj_rotcurve, lumtrak_compare_yproj_rotcurve,
                                                        lumtrak_compare_zproj_rotcurve};
  for(int axis = 0; axis < 3; axis++)
    {
      sort_radius_list(rr_list, num, proj_compare[axis], mode);
      // The SFR is not refreshed here. Only the final distance sort refreshes it, because that is
      // the order the apertures use.
      half_mass_radii(rr_list, num, &local, &total, masstype_cumulative, mode, false,
                      [axis](const sort_r2list &rec) { return axis == 0 ? rec.xproj : (axis == 1 ? rec.yproj : rec.zproj); },
                      hproj[axis]);
    }
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    sp->HalfMassProjRad[t] = sp->MassType[t] != 0 ? (hproj[0][t] + hproj[1][t] + hproj[2][t]) / 3 : 0;
  sp->StellarVelDispHalfProj = 0;

  // The sort by r must come last. The apertures and the circular velocity read the list in r
  // order, and this call refreshes local->masstype and local->sfr, which the aperture checks
  // compare against.
  sort_radius_list(rr_list, num, lumtrak_compare_dist_rotcurve, mode);
  half_mass_radii(rr_list, num, &local, &total, masstype_cumulative, mode, true,
                  [](const sort_r2list &rec) { return rec.r; }, sp->HalfMassRad);
  myfree(masstype_cumulative);

  /* 12: apertures, the circular-velocity curve and the model sums */
  struct subaperture *aperture_return =
      (struct subaperture *) mymalloc("Aperture_return", LUMTRAK_NAPERTURES * sizeof(struct subaperture));
  // The apertures run before circular_velocity, which replaces the record masses with cumulative
  // ones.
  velta_aperture_calculations(rr_list, num, &local, &total, aperture_return, sp->MassTwiceHalfMassRad, sp->HalfMassRad,
                              mode);
  for(int k = 0; k < LUMTRAK_NAPERTURES; k++)
    {
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        sp->Aperture[k].mass[t] = aperture_return[k].mass[t];
      sp->Aperture[k].sfr = aperture_return[k].sfr;
      double mstar = aperture_return[k].mass[PARTTYPE_STAR];
      // The aperture's stellar dispersion is sqrt(sum of m·v² / (3·M*)). It is 0 when the aperture
      // holds no stars.
      sp->Aperture[k].veldisp = mstar > 0 ? std::sqrt(aperture_return[k].veldisp / (3 * mstar)) : 0;
    }
  myfree(aperture_return);

  circular_velocity(rr_list, num, mode, sp);
  myfree(rr_list);

  // model_sums reads d, the task's own particles, not rr_list, whose records the parallel sort may
  // have moved.
  model_sums(d, num, fr, sp);
  if(mode == 1)
    {
      // The fields are flattened into a vector in the order of model_sum_fields, summed over tasks
      // and written back.
      std::vector<double *> fields = model_sum_fields(sp);
      std::vector<double> values(fields.size());
      for(size_t j = 0; j < fields.size(); j++)
        values[j] = *fields[j];
      sum_over_tasks(values.data(), (int) values.size());
      for(size_t j = 0; j < fields.size(); j++)
        *fields[j] = values[j];
    }

  /* 14: spins, each about its own mass */
  if(mode == 1)
    {
      // Each condition tests a total that is equal on all tasks: MassType was reduced in step 4
      // and SFMass and NSFMass just above. Every task therefore makes the same reductions, which
      // requires the model sums to be reduced before this step.
      sum_over_tasks(L_all, 3);
      if(sp->MassType[PARTTYPE_GAS] > 0)
        sum_over_tasks(L_gas, 3);
      if(sp->MassType[PARTTYPE_STAR] > 0)
        sum_over_tasks(L_star, 3);
      if(sp->SFMass > 0)
        sum_over_tasks(L_sf, 3);
      if(sp->NSFMass > 0)
        sum_over_tasks(L_nsf, 3);
    }
  for(int k = 0; k < 3; k++)
    {
      // Each spin is the angular momentum divided by its own mass, and 0 where that mass is zero.
      sp->Spin[k] = sp->Mass > 0 ? L_all[k] / sp->Mass : 0;
      sp->GasSpin[k] = sp->MassType[PARTTYPE_GAS] > 0 ? L_gas[k] / sp->MassType[PARTTYPE_GAS] : 0;
      sp->StarSpin[k] = sp->MassType[PARTTYPE_STAR] > 0 ? L_star[k] / sp->MassType[PARTTYPE_STAR] : 0;
      sp->SFSpin[k] = sp->SFMass > 0 ? L_sf[k] / sp->SFMass : 0;
      sp->NSFSpin[k] = sp->NSFMass > 0 ? L_nsf[k] / sp->NSFMass : 0;
    }
}

void velta_lumtrak_properties_to_struct(struct sub_properties *sp, struct subgroup_properties *sg)
{
  // Values are copied unchanged. Only the weighted sums below are divided.
  sg->SubMostBoundID = sp->MostBoundID;
  sg->Mass = sp->Mass;
  sg->SubVelDisp = sp->VelDisp;
  sg->SubVmax = sp->Vmax;
  sg->SubVmaxRad = sp->VmaxRad;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    {
      sg->SubHalfMassRad[t] = sp->HalfMassRad[t];
      sg->SubMassTwiceHalfMassRad[t] = sp->MassTwiceHalfMassRad[t];
      sg->MassTab[t] = sp->MassType[t];
      sg->SubHalfMassProjRad[t] = sp->HalfMassProjRad[t];
    }
  for(int k = 0; k < 3; k++)
    {
      sg->Pos[k] = sp->Pos[k];
      sg->CM[k] = sp->CM[k];
      sg->Vel[k] = sp->Vel[k];
      sg->Spin[k] = sp->Spin[k];
      sg->SubGasSpin[k] = sp->GasSpin[k];
      sg->SubStarSpin[k] = sp->StarSpin[k];
      sg->SubSFSpin[k] = sp->SFSpin[k];
      sg->SubNSFSpin[k] = sp->NSFSpin[k];
    }
  for(int k = 0; k < LUMTRAK_NAPERTURES; k++)
    sg->SubAperture[k] = sp->Aperture[k];
  sg->SubThermalEnergy = sp->ThermalEnergy;
  sg->SubKineticEnergy = sp->KineticEnergy;
  sg->SubTotalEnergy = sp->TotalEnergy;
  for(int j = 0; j < 9; j++)
    sg->SubInertiaTensor[j] = sp->InertiaTensor[j];
  sg->SubStellarVelDispHalfProj = sp->StellarVelDispHalfProj;
  sg->SubStellarVelDisp = sp->StellarVelDisp;
  sg->SubSfr = sp->Sfr;
  sg->SubStarInitialMass = sp->StarInitialMass;
  sg->SubBHMass = sp->BH_Mass;
  sg->SubBHMdot = sp->BH_Mdot;

  bool stars_born = sp->StarInitialMass > 0;
  // Age and birth redshift are divided by the total initial mass. Both are 0 when there is no
  // initial mass.
  sg->SubInitialMassWeightedStellarAge = stars_born ? sp->InitialMassWeightedStellarAge / sp->StarInitialMass : 0;
  sg->SubInitialMassWeightedStellarBirthZ = stars_born ? sp->InitialMassWeightedStellarBirthZ / sp->StarInitialMass : 0;

  /* star-forming gas */
  sg->SubSFMass = sp->SFMass;
  sg->SubSFTotalEnergy = sp->SFTotalEnergy;
  sg->SubSFKineticEnergy = sp->SFKineticEnergy;
  sg->SubSFThermalEnergy = sp->SFThermalEnergy;
  {
    bool on = sp->SFMass > 0;
    // w = 1/SFMass turns mass-weighted sums into averages and element masses into fractions. It is
    // 0 when there is no star-forming gas.
    double w = on ? 1.0 / sp->SFMass : 0;
    // The Sfr-weighted metallicities are divided by the subhalo's total Sfr. This needs both
    // star-forming mass and a nonzero Sfr; otherwise they are 0.
    double wsfr = (on && sp->Sfr != 0) ? 1.0 / sp->Sfr : 0;
    sg->SubSFMassWeightedTemperature = sp->SFMassWeightedTemperature * w;
    sg->SubSFMassWeightedEntropy = sp->SFMassWeightedEntropy * w;
    sg->SubSFMetalMass = sp->SFMetalMass * w;
    for(int k = 0; k < BG_NELEMENTS; k++)
      {
        sg->SubSFMetals[k] = sp->SFMetals[k] * w;
        sg->SubSFMetalsSmoothed[k] = sp->SFMetalsSmoothed[k] * w;
      }
    sg->SubSFIronFromSNIa = sp->SFIronFromSNIa * w;
    sg->SubSFIronFromSNIaSmoothed = sp->SFIronFromSNIaSmoothed * w;
    sg->SubSFMetalMassSmoothed = sp->SFMetalMassSmoothed * w;
    sg->SubSFMassWeightedMaxTemp = sp->SFMassWeightedMaxTemp * w;
    sg->SubSFMassWeightedMaxTempAExp = sp->SFMassWeightedMaxTempAExp * w;
    sg->SubSFMassWeightedPotential = sp->SFMassWeightedPotential * w;
    sg->SubSFWeightedMetallicity = sp->SFWeightedMetallicity * wsfr;
    sg->SubSFWeightedMetallicitySmoothed = sp->SFWeightedMetallicitySmoothed * wsfr;
  }
  // The channel masses, and the metal masses from each channel, are already masses and are copied
  // undivided.
  sg->SubSFMassFromSNIa = sp->SFMassFromSNIa;
  sg->SubSFMetalsFromSNIa = sp->SFMetalsFromSNIa;
  sg->SubSFMassFromSNII = sp->SFMassFromSNII;
  sg->SubSFMetalsFromSNII = sp->SFMetalsFromSNII;
  sg->SubSFMassFromAGB = sp->SFMassFromAGB;
  sg->SubSFMetalsFromAGB = sp->SFMetalsFromAGB;

  /* other gas */
  sg->SubNSFMass = sp->NSFMass;
  sg->SubNSFTotalEnergy = sp->NSFTotalEnergy;
  sg->SubNSFKineticEnergy = sp->NSFKineticEnergy;
  sg->SubNSFThermalEnergy = sp->NSFThermalEnergy;
  {
    // Other gas uses the same scheme with its own mass, without any Sfr weighting.
    double w = sp->NSFMass > 0 ? 1.0 / sp->NSFMass : 0;
    sg->SubNSFMassWeightedTemperature = sp->NSFMassWeightedTemperature * w;
    sg->SubNSFMassWeightedEntropy = sp->NSFMassWeightedEntropy * w;
    sg->SubNSFMetalMass = sp->NSFMetalMass * w;
    for(int k = 0; k < BG_NELEMENTS; k++)
      {
        sg->SubNSFMetals[k] = sp->NSFMetals[k] * w;
        sg->SubNSFMetalsSmoothed[k] = sp->NSFMetalsSmoothed[k] * w;
      }
    sg->SubNSFIronFromSNIa = sp->NSFIronFromSNIa * w;
    sg->SubNSFIronFromSNIaSmoothed = sp->NSFIronFromSNIaSmoothed * w;
    sg->SubNSFMetalMassSmoothed = sp->NSFMetalMassSmoothed * w;
    sg->SubNSFMassWeightedMaxTemp = sp->NSFMassWeightedMaxTemp * w;
    sg->SubNSFMassWeightedMaxTempAExp = sp->NSFMassWeightedMaxTempAExp * w;
    sg->SubNSFMassWeightedPotential = sp->NSFMassWeightedPotential * w;
  }
  sg->SubNSFMassFromSNIa = sp->NSFMassFromSNIa;
  sg->SubNSFMetalsFromSNIa = sp->NSFMetalsFromSNIa;
  sg->SubNSFMassFromSNII = sp->NSFMassFromSNII;
  sg->SubNSFMetalsFromSNII = sp->NSFMetalsFromSNII;
  sg->SubNSFMassFromAGB = sp->NSFMassFromAGB;
  sg->SubNSFMetalsFromAGB = sp->NSFMetalsFromAGB;

  /* stars */
  sg->SubStarMass = sp->StarMass;
  sg->SubStarTotalEnergy = sp->StarTotalEnergy;
  sg->SubStarKineticEnergy = sp->StarKineticEnergy;
  {
    double w = sp->StarMass > 0 ? 1.0 / sp->StarMass : 0;
    // The smoothed stellar element masses are divided by the initial mass and the other weighted
    // sums by the current mass. winit requires both masses to be present.
    double winit = (sp->StarMass > 0 && stars_born) ? 1.0 / sp->StarInitialMass : 0;
    sg->SubStarMetalMass = sp->StarMetalMass * w;
    for(int k = 0; k < BG_NELEMENTS; k++)
      {
        sg->SubStarMetals[k] = sp->StarMetals[k] * w;
        sg->SubStarMetalsSmoothed[k] = sp->StarMetalsSmoothed[k] * winit;
      }
    sg->SubStarIronFromSNIa = sp->StarIronFromSNIa * w;
    sg->SubStarIronFromSNIaSmoothed = sp->StarIronFromSNIaSmoothed * w;
    sg->SubStarMetalMassSmoothed = sp->StarMetalMassSmoothed * w;
    sg->SubStarMassWeightedMaxTemp = sp->StarMassWeightedMaxTemp * w;
    sg->SubStarMassWeightedMaxTempAExp = sp->StarMassWeightedMaxTempAExp * w;
    sg->SubStarMassWeightedPotential = sp->StarMassWeightedPotential * w;
  }
  sg->SubStarMassFromSNIa = sp->StarMassFromSNIa;
  sg->SubStarMetalsFromSNIa = sp->StarMetalsFromSNIa;
  sg->SubStarMassFromSNII = sp->StarMassFromSNII;
  sg->SubStarMetalsFromSNII = sp->StarMetalsFromSNII;
  sg->SubStarMassFromAGB = sp->StarMassFromAGB;
  sg->SubStarMetalsFromAGB = sp->StarMetalsFromAGB;
}
