/* The hydrodynamic force of pressure-entropy SPH: for every active gas
 * particle the acceleration from the pressure gradient, the rate of change
 * of its entropic function from artificial viscosity and conduction, its
 * maximum signal velocity and the lowest time bin among its neighbours.
 * A pair interacts when either kernel reaches the other; each target sums
 * its own side of every pair. */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "kernel.h"
#include "proto.h"
#include "sph_pair.h"

namespace {

// Slots of CPU_Step that hydro_force charges: the walks and the combining, the wait, the
// communication less the combining, and the rest of the measured time.
constexpr int CPU_HYDRO_COMPUTE = 16, CPU_HYDRO_WAIT = 17, CPU_HYDRO_COMM = 18, CPU_HYDRO_MISC = 19;
// The MPI tags of the outgoing target records and of the partial results that come back.
constexpr int TAG_HYDRO_RECORDS = 22, TAG_HYDRO_RESULTS = 23;
// The stop code handed to the export loop with the memory check's messages.
constexpr int ENDRUN_HYDRO_RETRIES = 301964;

/* gamma - 1 and gamma (gamma - 1) as the products of the 64-bit constants */
constexpr double GAMMA_MINUS1_64 = 0.6666666666666667;
// Since u = P / (rho_w (gamma - 1)), gamma (gamma - 1) u is gamma P / rho_w, so its root is the
// sound speed.
constexpr double GAMMA_GAMMA_MINUS1 = 1.6666666666666667 * 0.6666666666666667;

/* A target sent to the tasks that hold part of its pair sphere (tag 22). */
struct hydrodata_in {
  MyDouble Pos[3];
  MyFloat Vel[3];
  MyFloat Hsml;
  MyFloat Mass;
  MyFloat Density;
  MyFloat Pressure;
  MyFloat DhsmlDensityFactor;
  int Timestep;
  MyFloat ArtViscParam;
  MyFloat ArtDiffParam;
  MyFloat EntropyPred;
  MyFloat EntropyVarPred;
  MyFloat WeightedDensity;
  MyFloat DhsmlPressure;
  int NodeList[EXPORT_NODE_SLOTS];
};
// MyFloat takes 8 bytes here: 24 bytes of Pos plus 8 MyFloats put Timestep at 88, and padding
// after the int puts ArtViscParam at 96. Any change to a field must keep these offsets, because
// the record travels as raw bytes.
static_assert(sizeof(struct hydrodata_in) == 176 && offsetof(struct hydrodata_in, Timestep) == 88 &&
                  offsetof(struct hydrodata_in, ArtViscParam) == 96 && offsetof(struct hydrodata_in, NodeList) == 144,
              "hydrodata_in is the 176-byte wire record");

/* the partial result returned for it (tag 23) */
struct hydrodata_out {
  MyLongDouble Acc[3];
  MyLongDouble DtEntropy;
  MyFloat MaxSignalVel;
  short int MinTimeBin;
};
// The four long sums fill 32 bytes and MaxSignalVel 8 more, so MinTimeBin sits at 40, and the
// record is padded to 48.
static_assert(sizeof(struct hydrodata_out) == 48 && offsetof(struct hydrodata_out, MinTimeBin) == 40,
              "hydrodata_out is the 48-byte wire record");

/* one pair of the sums */
struct kernel_hydra {
  double dx, dy, dz;
  double r, vsig, sound_i, sound_j;
  double dvx, dvy, dvz, vdotr2;
  double wk_i, wk_j, dwk_i, dwk_j;
  double h_i, h_j, dwk_ij, rho_ij_inv;
  double u_i, u_j;
};

// Set by walk_imported so that an imported index j addresses its record and its result slot
// directly.
struct hydrodata_in *HydroDataGet;
struct hydrodata_out *HydroDataResult;

/* factors of the current time, 1 without comoving integration */
double hubble_a, hubble_a2, fac_mu, fac_vsic_fix;

// Called first in hydro_force, because every pair of the walk reads these factors.
void set_hydro_factors(void)
{
  sph_time_factors(&hubble_a, &hubble_a2, &fac_mu, &fac_vsic_fix);
}

// Bin 0 means no step (0 ticks); bin b is 2^b ticks, e.g. bin 5 gives 32.
inline int step_of_bin(int bin)
{
  return bin ? (1 << bin) : 0;
}

/* the kernel derivative at r, 0 outside the kernel */
inline double kernel_derivative(double r, double h)
{
  // A pair where only the other particle's kernel reaches gets a zero derivative on this side.
  if(r >= h)
    return 0;
  double hinv, hinv3, hinv4, wk, dwk;
  kernel_hinv(h, &hinv, &hinv3, &hinv4);
  kernel_main(r * hinv, hinv3, hinv4, &wk, &dwk, KERNEL_DERIV);
  return dwk;
}

void particle2in_hydra(struct hydrodata_in *in, int i)
{
  const struct sph_particle_data *sph = &SphP[i];
  // Zeroing the whole record also clears the padding bytes, which are sent along with the fields.
  memset(in, 0, sizeof *in);
  for(int k = 0; k < 3; k++)
    {
      in->Pos[k] = P[i].Pos[k];
      in->Vel[k] = sph->VelPred[k];
    }
  in->Hsml = P[i].Hsml;
  in->Mass = P[i].Mass;
  in->Density = sph->Density;
  in->Pressure = sph->Pressure;
  in->DhsmlDensityFactor = sph->DhsmlDensityFactor;
  in->Timestep = step_of_bin(P[i].TimeBin);
  in->ArtViscParam = sph->ArtViscParam;
  in->ArtDiffParam = sph->ArtDiffParam;
  in->EntropyPred = sph->EntropyPred;
  in->EntropyVarPred = sph->EntropyVarPred;
  in->WeightedDensity = sph->WeightedDensity;
  in->DhsmlPressure = sph->DhsmlPressure;
}

struct HydroLoop {
  typedef struct hydrodata_in in_type;
  typedef struct hydrodata_out out_type;

  double t_combine = 0;

  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }

  int walk_local(int i)
  {
    // Non-gas or massless targets are neither walked nor exported, and their hydro fields stay as
    // they were.
    if(P[i].Type != PARTTYPE_GAS || P[i].Mass <= 0)
      return 0;
    return hydro_evaluate(i, 0, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void fill_in(struct hydrodata_in *in, int i) { particle2in_hydra(in, i); }

  void walk_imported(const struct hydrodata_in *in, struct hydrodata_out *result, int j)
  {
    // The base pointers are moved back by j, so that HydroDataGet[j] is in and HydroDataResult[j]
    // is result.
    HydroDataGet = const_cast<struct hydrodata_in *>(in) - j;
    HydroDataResult = result - j;
    hydro_evaluate(j, 1, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  // Partial results from other tasks are added to the d-prefixed accumulators rather than to the
  // local sums; the signal velocity keeps the maximum and the time bin the minimum.
  void combine(int i, const struct hydrodata_out *out)
  {
    double t0 = second();
    struct sph_particle_data *sph = &SphP[i];
    for(int k = 0; k < 3; k++)
      sph->dHydroAccel[k] += out->Acc[k];
    sph->dDtEntropy += out->DtEntropy;
    if(sph->MaxSignalVel < out->MaxSignalVel)
      sph->MaxSignalVel = out->MaxSignalVel;
    if(sph->MinTimeBin > out->MinTimeBin)
      sph->MinTimeBin = out->MinTimeBin;
    // This time is counted so that hydro_force can move it from communication to compute time.
    t_combine += timediff(t0, second());
  }
};

}  // namespace

// Mode 0 builds the record from local particle target and writes into SphP; mode 1 reads an
// imported record and fills its result slot.
int hydro_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex, int *ngblist)
{
  struct hydrodata_in local;
  const struct hydrodata_in *in;
  if(mode == 0)
    {
      particle2in_hydra(&local, target);
      in = &local;
    }
  else
    in = &HydroDataGet[target];

  const double h_i = in->Hsml, mass_i = in->Mass, rho_i = in->Density, y_i = in->EntropyVarPred;
  const double f_i = in->DhsmlPressure * in->DhsmlDensityFactor;
  const double p_over_rho2_i = in->Pressure / (in->WeightedDensity * in->WeightedDensity);
  const int ts_i = in->Timestep;

  struct kernel_hydra kernel;
  kernel.h_i = h_i;
  kernel.u_i = in->WeightedDensity * p_over_rho2_i / GAMMA_MINUS1_64;
  kernel.sound_i = sqrt(GAMMA_GAMMA_MINUS1 * kernel.u_i);

  double acc[3] = {0, 0, 0}, dtentropy = 0;
  // Starting at the particle's own sound speed gives a particle without neighbours c_i as its
  // signal velocity.
  double maxsignalvel = kernel.sound_i;
  // 1000 lies above any bin and is kept when no neighbour counts or the target has no step.
  int mintimebin = 1000;

  auto visit = [&](int j) {
    if(P[j].Mass == 0)
      return;
    // Pairs that this call rejects add nothing; it also supplies the separation, r, the velocity
    // difference, vdotr2 and h_j.
    if(!sph_pair_kinematics(in->Pos, in->Vel, h_i, j, hubble_a2, &kernel))
      return;
    const struct sph_particle_data *ngb = &SphP[j];

    double mass_j = P[j].Mass;
    double p_over_rho2_j = ngb->Pressure / (ngb->WeightedDensity * ngb->WeightedDensity);
    kernel.u_j = ngb->WeightedDensity * p_over_rho2_j / GAMMA_MINUS1_64;
    kernel.sound_j = sqrt(GAMMA_GAMMA_MINUS1 * kernel.u_j);

    kernel.dwk_i = kernel_derivative(kernel.r, h_i);
    kernel.dwk_j = kernel_derivative(kernel.r, kernel.h_j);
    kernel.dwk_ij = 0.5 * (kernel.dwk_i + kernel.dwk_j);
    // This is the inverse of the mean density, e.g. densities 1 and 3 give 2/4 = 0.5.
    kernel.rho_ij_inv = 2.0 / (rho_i + ngb->Density);
    double alpha = 0.5 * (in->ArtViscParam + ngb->ArtViscParam);
    double diffusion = 0.5 * (in->ArtDiffParam + ngb->ArtDiffParam);

    kernel.vsig = kernel.sound_i + kernel.sound_j;
    maxsignalvel = std::max(maxsignalvel, kernel.vsig);

    if(P[j].TimeBin < mintimebin && ts_i > 0)
      mintimebin = P[j].TimeBin;

    // mu_ij is negative for approaching pairs, because vdotr2 < 0 then.
    double mu_ij = fac_mu * kernel.vdotr2 / kernel.r;

    /* conduction, weaker where the viscosity is high */
    double cond = mass_j * diffusion * std::max(0.5 * kernel.vsig - mu_ij, 0.0) * kernel.rho_ij_inv *
                  kernel.dwk_ij * (kernel.u_i - kernel.u_j);
    // alpha 0 gives 1, alpha 0.5 gives 0.75/1.25 = 0.6 (0.216 once cubed), and alpha of 1 or more
    // switches conduction off.
    double limiter = alpha < 1 ? (1 - alpha * alpha) / (1 + alpha * alpha) : 0;

    double visc = 0;
    if(kernel.vdotr2 < 0)
      {
        // With mu_ij < 0 this exceeds the plain sum of sound speeds, and it also raises the
        // maximum signal velocity.
        double vsig_visc = kernel.vsig - 3 * mu_ij;
        maxsignalvel = std::max(maxsignalvel, vsig_visc);
        visc = 0.5 * alpha * vsig_visc * (-mu_ij) * kernel.rho_ij_inv;

        /* the viscosity may at most stop the approach within the step */
        double dt = 2 * std::max(ts_i, step_of_bin(P[j].TimeBin)) * All.Timebase_interval;
        // dt is twice the longer of the two steps in time units; the cap applies only where the
        // kernel slope is negative and the pair has mass.
        if(dt > 0 && kernel.dwk_ij < 0 && mass_i + mass_j > 0)
          visc = std::min(visc, 0.5 * fac_vsic_fix * kernel.vdotr2 /
                                    ((mass_i + mass_j) * kernel.dwk_ij * kernel.r * dt));
      }

    double hfc_visc = mass_j * visc * kernel.dwk_ij / kernel.r;
    // The pressure terms weight each side by the ratio of the entropy variables minus its
    // correction factor, each with its own kernel derivative.
    double hfc = hfc_visc + mass_j *
                                ((ngb->EntropyVarPred / y_i - f_i) * p_over_rho2_i * kernel.dwk_i +
                                 (y_i / ngb->EntropyVarPred - ngb->DhsmlPressure * ngb->DhsmlDensityFactor) *
                                     p_over_rho2_j * kernel.dwk_j) /
                                kernel.r;

    acc[0] -= hfc * kernel.dx;
    acc[1] -= hfc * kernel.dy;
    acc[2] -= hfc * kernel.dz;
    // Half the viscous term times v.r heats the gas, and the conduction enters scaled by the cube
    // of the limiter.
    dtentropy += 0.5 * hfc_visc * kernel.vdotr2 + limiter * limiter * limiter * cond;
  };
  // A negative walk result returns -1 at once, before anything is written for this target.
  if(visit_neighbours(ngb_treefind_pairs_threads, in->Pos, h_i, target, mode, in->NodeList, exportflag,
                      exportnodecount, exportindex, ngblist, visit) < 0)
    return -1;

  // Local targets overwrite their fields with the local sums, while imported ones fill a freshly
  // zeroed result record.
  if(mode == 0)
    {
      struct sph_particle_data *sph = &SphP[target];
      for(int k = 0; k < 3; k++)
        sph->HydroAccel[k] = acc[k];
      sph->DtEntropy = dtentropy;
      sph->MaxSignalVel = maxsignalvel;
      sph->MinTimeBin = mintimebin;
    }
  else
    {
      struct hydrodata_out *out = &HydroDataResult[target];
      memset(out, 0, sizeof *out);
      for(int k = 0; k < 3; k++)
        out->Acc[k] = acc[k];
      out->DtEntropy = dtentropy;
      out->MaxSignalVel = maxsignalvel;
      out->MinTimeBin = mintimebin;
    }
  return 0;
}

int hydro_force(int iter)
{
  set_hydro_factors();

  // Sized for every local particle, and freed after the loop on both the success and the failure
  // path.
  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));
  CPU_Step[CPU_HYDRO_MISC] += measure_time();

  const struct export_memory_check memory_check = {
      iter, " not enough memory: requred = %g GBytes, available= %g Gbytes, iter= %d BunchSize= %d\n",
      " Something major is wrong in hydra, I'll better stop", ENDRUN_HYDRO_RETRIES};

  struct export_import_settings set = {};
  set.kind = "Hydro";
  set.variant = EXPORT_COMPACTING;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_HYDRO_RECORDS;
  set.tag_results = TAG_HYDRO_RESULTS;
  // The record count per buffer follows from both wire sizes and from the retry number iter.
  set.divisor = export_divisor_retry(sizeof(struct hydrodata_in), sizeof(struct hydrodata_out), iter);
  set.highmark = &HighMark_sphhydro;
  set.highmark_label = "SPH_HYDRO";
  set.memory_check = &memory_check;
  struct export_import_timings timings;
  set.timings = &timings;

  HydroLoop loop;
  // On a negative status hydro_force books its timings and returns -1 without converting the
  // entropy rates.
  int status = export_import_loop(set, loop);

  myfree(Ngblist);

  // The combine time is moved from communication to compute, so that the four slots still sum to
  // the measured time.
  double t_compute = timings.walk_local + timings.walk_imported + loop.t_combine;
  double t_comm = timings.comm - loop.t_combine;

  if(status < 0)
    {
      CPU_Step[CPU_HYDRO_COMPUTE] += t_compute;
      CPU_Step[CPU_HYDRO_WAIT] += timings.wait;
      CPU_Step[CPU_HYDRO_COMM] += t_comm;
      CPU_Step[CPU_HYDRO_MISC] += measure_time() - (t_compute + timings.wait + t_comm);
      return -1;
    }

  /* the raw sum is a rate of the specific energy; the entropic function
   * changes by (gamma - 1) / rho^(gamma - 1) of it */
  double t0 = second();
  // Only active gas with mass is converted, e.g. rho_w = 1 and hubble_a2 = 1 multiply DtEntropy by
  // 2/3.
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    if(P[i].Type == PARTTYPE_GAS && P[i].Mass > 0)
      SphP[i].DtEntropy *= GAMMA_MINUS1_64 / (pow(SphP[i].WeightedDensity, GAMMA_MINUS1_64) * hubble_a2);
  t_compute += timediff(t0, second());

  CPU_Step[CPU_HYDRO_COMPUTE] += t_compute;
  CPU_Step[CPU_HYDRO_WAIT] += timings.wait;
  CPU_Step[CPU_HYDRO_COMM] += t_comm;
  CPU_Step[CPU_HYDRO_MISC] += measure_time() - (t_compute + timings.wait + t_comm);
  return 0;
}
