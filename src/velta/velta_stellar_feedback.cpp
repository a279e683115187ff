/* Type II supernova feedback.  A star whose age crosses the supernova delay
 * in this step heats the gas within its smoothing length stochastically:
 * every gas neighbour is heated by the same temperature jump with one
 * probability, chosen so that the expected energy equals the supernova
 * energy times the star's energy fraction.  When the energy suffices to
 * heat every neighbour, each gets an equal share of it per unit mass.
 * Heated gas is marked for the signal-velocity pass and moved at once onto
 * the shortest occupied time step, so that the short steps the hot gas
 * needs begin now and not at the end of its current long step.
 *
 * The neighbour weights computed first (gas mass and kernel volume within
 * the smoothing length) serve this pass and the enrichment. */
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
#include "velta_cooling.h"
#include "velta_vars.h"
#include "velta_yields.h"

namespace {

constexpr int CPU_MISC = 29;
constexpr int CPU_STELLAR_FEEDBACK = 48;
constexpr int TAG_RECORDS = 35, TAG_RESULTS = 36;

constexpr int ENDRUN_WRONG_WEIGHT = -27;
constexpr int ENDRUN_INVALID_DELTAT = -28;
constexpr int ENDRUN_WEIGHT_TABLE = 13004;
constexpr int ENDRUN_FEEDBACK_TABLE = 14003;
constexpr int ENDRUN_FEEDBACK_PSEUDO = 123127;
constexpr int ENDRUN_SYNC_ACTIVE = 963;
constexpr int ENDRUN_SYNC_BIN0 = 5172;

/* bytes per export of the feedback loop: two imported records, the outgoing
 * one, its data_index and data_nodelist */
constexpr double FEEDBACK_BYTES_PER_EXPORT = 692;

/* the halo model's temperatures: below T1 the smaller jump, from 1e6 K on
 * the larger one */
constexpr double HALO_T1_K = 316227.7660168379;
constexpr double HALO_T2_K = 1e6;
constexpr double HALO_DELTAT_RATIO = 31.622776601683793; /* 10^1.5 */

struct ngbmassdata_in {
  MyDouble Pos[3];
  MyFloat Hsml;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct ngbmassdata_in) == 64 && offsetof(struct ngbmassdata_in, NodeList) == 32,
              "ngbmassdata_in is the 64-byte wire record");

struct ngbmassdata_out {
  MyDouble NgbMass;
  MyDouble MetalWeight;
};
static_assert(sizeof(struct ngbmassdata_out) == 16, "ngbmassdata_out is the 16-byte wire record");

/* The record of a feedback star in three parts: the particle (Vel and
 * MetalWeight travel unused), its supernova energy, and a metals part that
 * neither side fills or reads. */
struct feedbackdata_in {
  /* Particle */
  MyDouble Pos[3];
  MyFloat Vel[3];
  MyDouble NgbMass;
  MyDouble MetalWeight;
  MyFloat Hsml;
  MyIDType ID;
  int NodeList[EXPORT_NODE_SLOTS];
  /* Energy */
  MyDouble Num_SNe;
  MyDouble DeltaT_desired;
  MyDouble EnergyFrac_desired;
  /* Metals */
  MyDouble Metals[BG_NELEMENTS];
  MyDouble MetalMass;
};
static_assert(sizeof(struct feedbackdata_in) == 216 && offsetof(struct feedbackdata_in, NgbMass) == 48 &&
                  offsetof(struct feedbackdata_in, Hsml) == 64 && offsetof(struct feedbackdata_in, ID) == 72 &&
                  offsetof(struct feedbackdata_in, NodeList) == 80 &&
                  offsetof(struct feedbackdata_in, Num_SNe) == 112 &&
                  offsetof(struct feedbackdata_in, Metals) == 136 &&
                  offsetof(struct feedbackdata_in, MetalMass) == 208,
              "feedbackdata_in is the 216-byte wire record");

const struct ngbmassdata_in *NgbMassDataGet;
struct ngbmassdata_out *NgbMassDataResult;
const struct feedbackdata_in *FeedbackDataGet;

/* the star being walked locally */
double Num_SNe, DeltaT_desired, EnergyFrac_desired;

integertime step_of_bin(int bin)
{
  return bin ? ((integertime) 1 << bin) : 0;
}

struct star_weight_loop {
  typedef struct ngbmassdata_in in_type;
  typedef struct ngbmassdata_out out_type;

  enum VeltaMassWeight veltamass;

  int first_target() { return FirstActiveStar; }
  int next_target(int i) { return NextActiveStar[i]; }
  int walk_local(int i) { return velta_stellar_feedback_weight_evaluate(veltamass, i, 0, &Nexport, Send_count); }

  void fill_in(struct ngbmassdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = P[i].Hsml;
  }

  void walk_imported(const struct ngbmassdata_in *in, struct ngbmassdata_out *result, int j)
  {
    NgbMassDataGet = in - j;
    NgbMassDataResult = result - j;
    velta_stellar_feedback_weight_evaluate(veltamass, j, 1, &Nexport, Send_count);
  }

  void combine(int i, const struct ngbmassdata_out *out)
  {
    struct met_particle_data *star = &MetP[P[i].MetID];
    star->Weight.NgbMass += out->NgbMass;
    star->Weight.MetalWeight += out->MetalWeight;
  }
};

struct feedback_loop {
  typedef struct feedbackdata_in in_type;
  typedef export_no_result out_type;

  int first_target() { return FirstActiveStar; }
  int next_target(int i) { return NextActiveStar[i]; }

  int walk_local(int i)
  {
    struct met_particle_data *star = &MetP[P[i].MetID];
    /* the number the stellar-physics step gave the star for this step */
    Num_SNe = star->Num_SNe;
    if(Num_SNe <= 0)
      return 0;
    DeltaT_desired = velta_get_Feedback_DeltaT(i);
    EnergyFrac_desired = velta_get_Feedback_EnergyFrac(i);
    return velta_do_stellar_feedback_evaluate(i, 0, &Nexport, Send_count);
  }

  /* only stars that were walked have exports: their energy is known again
   * from the star itself */
  void fill_in(struct feedbackdata_in *in, int i)
  {
    const struct met_particle_data *star = &MetP[P[i].MetID];
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = P[i].Hsml;
    in->ID = P[i].ID;
    in->NgbMass = star->Weight.NgbMass;
    in->Num_SNe = star->Num_SNe;
    in->DeltaT_desired = velta_get_Feedback_DeltaT(i);
    in->EnergyFrac_desired = star->f_E;
  }

  void walk_imported(const struct feedbackdata_in *in, int j)
  {
    if(in->Num_SNe <= 0)
      return;
    FeedbackDataGet = in - j;
    velta_do_stellar_feedback_evaluate(j, 1, &Nexport, Send_count);
  }
};

/* the kick direction of the kinetic mode: isotropic from the random table,
 * or away from the star */
void kinetic_direction(const MyDouble *pos, MyIDType idsum, int j, double *dir)
{
  if(All.SNII_WindIsotropicOn)
    {
      double c = 2 * get_random_number(idsum + 1) - 1;
      double phi = 2 * M_PI * get_random_number(idsum + 2);
      double s = sqrt(1 - c * c);
      dir[0] = s * cos(phi);
      dir[1] = s * sin(phi);
      dir[2] = c;
      return;
    }

  double norm2 = 0;
  for(int k = 0; k < 3; k++)
    {
      double d = sph_nearest_image(P[j].Pos[k] - pos[k]);
      dir[k] = d;
      norm2 += d * d;
    }
  double inv = norm2 > 0 ? 1 / sqrt(norm2) : 0;
  for(int k = 0; k < 3; k++)
    dir[k] *= inv;
}

/* heats gas particle j (du in erg/g) from a star at pos with ID id */
void heat_gas_particle(int j, double du_cgs, const MyDouble *pos, MyIDType id)
{
  if(All.velta_feedback_mode == THERMAL)
    velta_do_thermal_feedback(du_cgs, j);
  else
    velta_do_kinetic_feedback(du_cgs, j, pos, id);

  SphP[j].WindFlag = (MyFloat)(float) (-All.Time);

  /* hit once more in the same step: heated again, but woken only once */
  if(!(SphP[j].FlagFeedbackDtLimiter & 1))
    {
      SphP[j].FlagFeedbackDtLimiter |= 1;
      if(!TimeBinActive[P[j].TimeBin])
        synchronize_particle(j);
    }
}


}  // namespace

/* The energy factors of SNII_Energy_ERG, formed once from the sum of the
 * logarithms: per unit code mass and kelvin of primordial gas, and per unit
 * code mass in erg/g. */
void get_feedback_units_factors(double *factor1, double *factor2)
{
  static int formed = 0;
  static double f1, f2;
  if(!formed)
    {
      double log_common = log10(All.SNII_Energy_ERG) + log10(All.HubbleParam) - log10(All.UnitMass_in_g);
      f1 = pow(10.0, log_common - log10(temp_to_u_cgs_primordial()));
      f2 = pow(10.0, log_common);
      formed = 1;
    }
  *factor1 = f1;
  *factor2 = f2;
}


/* ------------------------------------------------------------------------ */
/* neighbour weights                                                         */

int velta_stellar_feedback_weight_evaluate(enum VeltaMassWeight veltamass, int target, int mode, int *nexport,
                                           int *nsend_local)
{
  if(veltamass == UseOldMass)
    {
      printf(" error: should not happen: wrong weight\n");
      fflush(stdout);
      endrun(ENDRUN_WRONG_WEIGHT);
    }

  const MyDouble *pos;
  double h;
  const int *nodelist;
  walk_target(mode, target, NgbMassDataGet, &pos, &h, &nodelist);
  struct smoothing s = get_smoothing(h);

  double ngbmass = 0, metalweight = 0;
  auto visit = [&](int j) {
    if(P[j].Mass == 0)
      return;
    double w = kernel_weight(pos, j, s);
    if(w > 0 && P[j].Mass > 0)
      {
        metalweight += w / SphP[j].Density;
        ngbmass += P[j].Mass;
      }
  };
  if(visit_neighbours(ngb_treefind_variable, pos, h, target, mode, nodelist, nexport, nsend_local, visit) < 0)
    return -1;

  if(mode == 0)
    {
      struct met_particle_data *star = &MetP[P[target].MetID];
      star->Weight.NgbMass = ngbmass;
      star->Weight.MetalWeight = metalweight;
    }
  else
    {
      NgbMassDataResult[target].NgbMass = ngbmass;
      NgbMassDataResult[target].MetalWeight = metalweight;
    }
  return 0;
}

/* The gas mass and the kernel volume (sum of W/rho) within the smoothing
 * length of every star of the chain.  Collective. */
void velta_stellar_feedback_weight(enum VeltaMassWeight veltamass)
{
  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));

  struct export_import_settings set = {};
  set.kind = "NgbMass";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLGATHER;
  set.tag_records = TAG_RECORDS;
  set.tag_results = TAG_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct ngbmassdata_in), sizeof(struct ngbmassdata_out));
  set.import_room = 0;
  set.rollback_stop_code = ENDRUN_WEIGHT_TABLE;
  set.standard_sort = 1;

  star_weight_loop loop;
  loop.veltamass = veltamass;
  export_import_loop(set, loop);

  myfree(Ngblist);
}

/* ------------------------------------------------------------------------ */
/* heating temperature and energy fraction                                   */

double velta_get_Feedback_DeltaT(int ParticleID)
{
  static int halo_printed = 0, rho_formed = 0;
  static double rho_normalisation;
  static double tvir_min, tvir_min_time = -1;

  const double delta_t2 = All.SNII_Delta_T_K;
  const double delta_t1 = delta_t2 / HALO_DELTAT_RATIO;

  if(All.velta_feedback_DeltaT == VARIABLE_HALO_DELTAT && !halo_printed)
    {
      halo_printed = 1;
      if(ThisTask == 0)
        {
          printf("velta_get_Feedback_DeltaT(): T1= %f T2= %f deltaT1= %f deltaT2= %f\n", HALO_T1_K, HALO_T2_K,
                 delta_t1, delta_t2);
          fflush(stdout);
        }
    }
  if(All.velta_feedback_DeltaT == VARIABLE_RHO_DELTAT && !rho_formed)
    {
      rho_formed = 1;
      /* the jump that a gas particle of the mean baryon mass needs, for the
       * neighbour number in use */
      double gas_mass_g =
          All.OmegaBaryon / (All.Omega0 - All.OmegaBaryon) * All.DMParticleMass * All.UnitMass_in_g / All.HubbleParam;
      rho_normalisation = All.SNII_normalisation_Delta_T_K * 0.10133485975456108 * cbrt(gas_mass_g / 1.3923e38) *
                          cbrt(All.DesNumNgb / 48.0);
      if(ThisTask == 0)
        {
          printf("velta_get_Feedback_DeltaT(): Tmin= %f Tmax= %f normalisation= %f actual_norm= %f exponent= %f\n",
                 All.SNII_Min_Delta_T_K, All.SNII_Max_Delta_T_K, All.SNII_normalisation_Delta_T_K, rho_normalisation,
                 All.SNII_exponent_Delta_T);
          fflush(stdout);
        }
    }

  /* the virial temperature of a halo of 32 dark-matter particles */
  if(All.Time != tvir_min_time)
    {
      tvir_min = velta_compute_tvir_from_halomass(32 * All.DMParticleMass * All.UnitMass_in_g / All.HubbleParam,
                                                  All.cf_Hz);
      tvir_min_time = All.Time;
    }

  const struct met_particle_data *star = &MetP[P[ParticleID].MetID];
  switch(All.velta_feedback_DeltaT)
    {
      case CONSTANT_DELTAT:
        return delta_t2;

      case VARIABLE_TVIR_DELTAT:
        return std::max((double) star->HostHalo.Tvir, tvir_min) * All.SNII_Delta_T_Divided_By_T_Vir;

      case VARIABLE_HALO_DELTAT:
        {
          double tvir = star->HostHalo.Tvir;
          if(tvir < HALO_T1_K)
            return delta_t1;
          if(tvir >= HALO_T2_K)
            return delta_t2;
          return pow(10.0, log10(delta_t1) + log10(tvir / HALO_T1_K) / 0.5 * log10(delta_t2 / delta_t1));
        }

      case VARIABLE_RHO_DELTAT:
        {
          double n_h = All.UnitDensity_in_cgs * star->BirthDensity * HYDROGEN_MASSFRAC / PROTONMASS;
          double value = rho_normalisation * pow(n_h, All.SNII_exponent_Delta_T);
          if(All.SNII_Min_Delta_T_K > value)
            return All.SNII_Min_Delta_T_K;
          return std::min(All.SNII_Max_Delta_T_K, value);
        }

      default:
        printf(" error: feedback type invalid. This should not happen.\n");
        fflush(stdout);
        endrun(ENDRUN_INVALID_DELTAT);
    }
}

/* Metal-rich stars tend to the minimum fraction, metal-poor ones to the
 * maximum; the pivot metallicity moves with redshift and birth density. */
double velta_get_Feedback_EnergyFrac(int target)
{
  struct met_particle_data *star = &MetP[P[target].MetID];

  double pivot = log10(All.SNII_Tvir0_K) - All.SNII_zdep_power * log10(All.Time) +
                 All.SNII_rhogas_power *
                     log10(star->BirthDensity / All.PhysDensThresh / All.SNII_rhogas_physdensnormfac);
  double x = (log10(std::max((double) star->MetallicitySmoothed, 1e-6)) - pivot) / All.SNII_Width_logTvir_dex;
  double f_E = All.SNII_MaxEnergyFraction -
               (All.SNII_MaxEnergyFraction - All.SNII_MinEnergyFraction) / (1 + exp(-2 * x));

  star->f_E = f_E;
  return f_E;
}

/* ------------------------------------------------------------------------ */
/* injection                                                                 */

void velta_do_thermal_feedback(double deltaspecificenergy_cgs, int Target_SPH)
{
  double du = deltaspecificenergy_cgs / (All.UnitVelocity_in_cm_per_s * All.UnitVelocity_in_cm_per_s);
  ferdano_energy_injection(Target_SPH, du);
  SphP[Target_SPH].ArtViscParam = All.ArtBulkViscConst;
}

void velta_do_kinetic_feedback(double deltaspecificenergy_cgs, int Target_SPH, const MyDouble *pos, MyIDType id)
{
  double v = sqrt(2 * deltaspecificenergy_cgs) * All.Time / All.UnitVelocity_in_cm_per_s;
  double dir[3];
  kinetic_direction(pos, P[Target_SPH].ID + id, Target_SPH, dir);
  for(int k = 0; k < 3; k++)
    {
      P[Target_SPH].Vel[k] += v * dir[k];
      SphP[Target_SPH].VelPred[k] += v * dir[k];
      P[Target_SPH].dp[k] += P[Target_SPH].Mass * v * dir[k];
    }
}

/* Gas particle i, hit by feedback while its own step runs on, starts a step
 * of the lowest occupied bin that ends now.  It has been kicked to the
 * middle of its interrupted step; it is kicked on to now, from the same
 * point and in the same way as a particle woken by the timestep limiter,
 * and joins the active particles, so that the next step gives it its new
 * time step and first half kick like every particle whose step ends now. */
void synchronize_particle(int i)
{
  int bin_old = P[i].TimeBin;
  if(TimeBinActive[bin_old])
    {
      printf("task %d: synchronize_particle() of particle %d (ID=%llu) in active bin %d\n", ThisTask, i,
             (unsigned long long) P[i].ID, bin_old);
      fflush(stdout);
      endrun(ENDRUN_SYNC_ACTIVE);
    }

  struct sph_particle_data *sph = &SphP[i];
  if(!(sph->FlagFeedbackDtLimiter & 2))
    {
      sph->Ti_begstep = P[i].Ti_begstep;
      sph->FlagFeedbackDtLimiter |= 2;
    }

  int bin_new = All.LowestOccupiedTimeBin;
  if(bin_old < 1)
    {
      printf("[SYNC %2d] bin=%d (!!!!!)\n", ThisTask, bin_new);
      fflush(stdout);
      endrun(ENDRUN_SYNC_BIN0);
    }

  limiter_kick(i, P[i].Ti_begstep + step_of_bin(bin_old) / 2, All.Ti_Current);

  timebin_move_particle(i, bin_old, bin_new);
  P[i].Ti_current = All.Ti_Current;
  P[i].Ti_begstep = All.Ti_Current - step_of_bin(bin_new);

  NextActiveParticle[i] = FirstActiveParticle;
  FirstActiveParticle = i;
  NumForceUpdate++;
}

/* ------------------------------------------------------------------------ */
/* the feedback pass                                                         */

int velta_stellar_feedback_ngb_treefind(const MyDouble *searchcenter, MyFloat hsml, int target, int *startnode,
                                        int mode, int *nexport, int *nsend_local)
{
  return ngb_treefind_variable_stopcodes(searchcenter, hsml, target, startnode, mode, nexport, nsend_local,
                                         ENDRUN_FEEDBACK_TABLE, ENDRUN_FEEDBACK_PSEUDO);
}

int velta_do_stellar_feedback_evaluate(int target, int mode, int *nexport, int *nsend_local)
{
  double units_factor1, units_factor2;
  get_feedback_units_factors(&units_factor1, &units_factor2);

  const MyDouble *pos;
  double h, ngbmass, n_sne, delta_t, energy_frac;
  MyIDType id;
  const int *nodelist = nullptr;
  if(mode == 0)
    {
      pos = P[target].Pos;
      h = P[target].Hsml;
      id = P[target].ID;
      ngbmass = MetP[P[target].MetID].Weight.NgbMass;
      n_sne = Num_SNe;
      delta_t = DeltaT_desired;
      energy_frac = EnergyFrac_desired;
    }
  else
    {
      const struct feedbackdata_in *in = &FeedbackDataGet[target];
      pos = in->Pos;
      h = in->Hsml;
      id = in->ID;
      ngbmass = in->NgbMass;
      n_sne = in->Num_SNe;
      delta_t = in->DeltaT_desired;
      energy_frac = in->EnergyFrac_desired;
      nodelist = in->NodeList;
    }
  struct smoothing s = get_smoothing(h);

  /* the heating probability of every neighbour; with energy enough for
   * all of them, each gets its share of it */
  double p = -1, du_cgs = 0;
  if(All.StellarEnergyFeedbackOn && All.SNII_EnergyTransferOn)
    {
      p = n_sne * units_factor1 * energy_frac / (delta_t * ngbmass);
      if(p >= 1)
        {
          p = 1;
          du_cgs = n_sne * units_factor2 * energy_frac / ngbmass;
        }
      else
        du_cgs = delta_t * temp_to_u_cgs_primordial();
    }

  auto visit = [&](int j) {
    if(P[j].Mass == 0)
      return;
    double w = kernel_weight(pos, j, s);
    if(w > 0 && p > get_random_number(P[j].ID + id))
      heat_gas_particle(j, du_cgs, pos, id);
  };
  if(visit_neighbours(velta_stellar_feedback_ngb_treefind, pos, h, target, mode, nodelist, nexport, nsend_local,
                      visit) < 0)
    return -1;

  return 0;
}

void velta_do_stellar_feedback(void)
{
  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));

  struct export_import_settings set = {};
  set.kind = "Feedback";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLGATHER;
  set.tag_records = TAG_RECORDS;
  set.tag_results = TAG_RESULTS;
  set.divisor = FEEDBACK_BYTES_PER_EXPORT;
  set.import_room = 2;
  set.rollback_stop_code = ENDRUN_FEEDBACK_TABLE;
  set.standard_sort = 0;

  feedback_loop loop;
  export_import_loop(set, loop);

  myfree(Ngblist);
}

/* The supernova heating of the stars of the chain and the line of
 * "stellar_feedback.txt".  Collective.  The time of the last line lives in
 * the settings record, which the restart files keep: the first call of a
 * resumed run writes the line that the uninterrupted run writes there. */
void velta_stellar_feedback(void)
{
  static int header_written = 0;

  CPU_Step[CPU_MISC] += measure_time();

  if(!header_written)
    {
      header_written = 1;
      if(ThisTask == 0 && FdStellarFeedback)
        {
          fprintf(FdStellarFeedback, " # aexp | dt [Myr] | injected_SNe | received_SNe \n");
          fflush(FdStellarFeedback);
        }
    }

  int log_line = All.StellarFeedbackLogStarted && All.Time > All.StellarFeedbackLogTime;
  if(!All.StellarFeedbackLogStarted)
    {
      All.StellarFeedbackLogStarted = 1;
      All.StellarFeedbackLogTime = All.Time;
    }

  velta_do_stellar_feedback();

  if(log_line)
    {
      double local[2] = {0, 0}, total[2] = {0, 0};
      for(int i = 0; i < NumPart; i++)
        if(P[i].Type == PARTTYPE_STAR)
          local[0] += MetP[P[i].MetID].Num_SNe;
      MPI_Reduce(local, total, 2, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);

      if(ThisTask == 0)
        {
          double dt_myr = velta_get_elapsed_time(All.StellarFeedbackLogTime, All.Time, 1) * 1e9 / 1e6;
          if(FdStellarFeedback)
            {
              fprintf(FdStellarFeedback, " %g %g %g %g\n", All.Time, dt_myr, total[0], total[1]);
              fflush(FdStellarFeedback);
            }
        }
      All.StellarFeedbackLogTime = All.Time;
    }

  CPU_Step[CPU_STELLAR_FEEDBACK] += measure_time();
}
