/* Gas heated by feedback in the middle of a step has a sound speed that its
 * neighbours' time steps know nothing of.  For every heated gas particle of
 * the active list this pass recomputes its maximum signal velocity and
 * raises that of each active neighbour, with the neighbour's viscosity
 * coefficient, so that the next steps resolve the blast.  Imported targets
 * raise the particles of the task that walks them. */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <mpi.h>

#include "../allvars.h"
#include "../export_import.h"
#include "../proto.h"
#include "../sph_pair.h"

namespace {

constexpr int CPU_HYDRO_COMPUTE = 16, CPU_HYDRO_WAIT = 17, CPU_HYDRO_COMM = 18, CPU_HYDRO_MISC = 19;
constexpr int TAG_SIGVEL_RECORDS = 22, TAG_SIGVEL_RESULTS = 23;

/* a heated particle announces itself at eight times the pair's signal speed */
constexpr double SIGVEL_FACTOR = 8;

struct sigveldata_in {
  MyDouble Pos[3];
  MyFloat Vel[3];
  MyFloat Hsml;
  MyFloat Mass;
  MyFloat Density;
  MyFloat Pressure;
  MyFloat F1;
  MyFloat DhsmlDensityFactor;
  int Timestep;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct sigveldata_in) == 136 && offsetof(struct sigveldata_in, Timestep) == 96 &&
                  offsetof(struct sigveldata_in, NodeList) == 100,
              "sigveldata_in is the 136-byte wire record");

struct sigveldata_out {
  MyFloat MaxSignalVel;
};
static_assert(sizeof(struct sigveldata_out) == 8, "sigveldata_out is the 8-byte wire record");

/* one pair of the pass */
struct kernel_sigvel {
  double dx, dy, dz;
  double r, vsig, sound_i, sound_j;
  double dvx, dvy, dvz, vdotr2;
  double wk_i, wk_j, dwk_i, dwk_j;
  double h_i, h_j, dwk_ij, rho_ij_inv;
};

struct sigveldata_in *SigVelDataGet;
struct sigveldata_out *SigVelDataResult;

double hubble_a, hubble_a2, fac_mu, fac_vsic_fix;

void set_sigvel_factors(void)
{
  sph_time_factors(&hubble_a, &hubble_a2, &fac_mu, &fac_vsic_fix);
}

bool heated(int i)
{
  return P[i].Type == PARTTYPE_GAS && P[i].Mass > 0 && (SphP[i].FlagFeedbackDtLimiter & 1);
}

void particle2in_sigvel(struct sigveldata_in *in, int i)
{
  memset(in, 0, sizeof *in);
  for(int k = 0; k < 3; k++)
    {
      in->Pos[k] = P[i].Pos[k];
      in->Vel[k] = SphP[i].VelPred[k];
    }
  in->Hsml = P[i].Hsml;
  in->Mass = P[i].Mass;
  in->Density = SphP[i].Density;
  in->Pressure = SphP[i].Pressure;
  in->DhsmlDensityFactor = SphP[i].DhsmlDensityFactor;
  in->Timestep = P[i].TimeBin ? (1 << P[i].TimeBin) : 0;
}

struct SigVelLoop {
  typedef struct sigveldata_in in_type;
  typedef struct sigveldata_out out_type;

  double t_combine = 0;

  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }

  /* the mark is cleared once the walk is complete; an interrupted walk is
   * repeated whole, which raises nothing twice */
  int walk_local(int i)
  {
    if(!heated(i))
      return 0;
    if(sigvel_evaluate(i, 0, Exportflag, Exportnodecount, Exportindex, Ngblist) < 0)
      return -1;
    SphP[i].FlagFeedbackDtLimiter &= ~1;
    return 0;
  }

  void fill_in(struct sigveldata_in *in, int i) { particle2in_sigvel(in, i); }

  void walk_imported(const struct sigveldata_in *in, struct sigveldata_out *result, int j)
  {
    SigVelDataGet = const_cast<struct sigveldata_in *>(in) - j;
    SigVelDataResult = result - j;
    sigvel_evaluate(j, 1, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void combine(int i, const struct sigveldata_out *out)
  {
    double t0 = second();
    if(SphP[i].MaxSignalVel < out->MaxSignalVel)
      SphP[i].MaxSignalVel = out->MaxSignalVel;
    t_combine += timediff(t0, second());
  }
};

}  // namespace

int sigvel_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex, int *ngblist)
{
  struct sigveldata_in local;
  const struct sigveldata_in *in;
  if(mode == 0)
    {
      particle2in_sigvel(&local, target);
      in = &local;
    }
  else
    in = &SigVelDataGet[target];

  struct kernel_sigvel kernel;
  kernel.h_i = in->Hsml;
  /* the new state of the heated gas: its sound speed from the mass density */
  kernel.sound_i = sqrt(GAMMA * in->Pressure / in->Density);
  double maxsignalvel = kernel.sound_i;

  auto visit = [&](int j) {
    if(P[j].Mass == 0)
      return;
    if(!sph_pair_kinematics(in->Pos, in->Vel, kernel.h_i, j, hubble_a2, &kernel))
      return;
    struct sph_particle_data *ngb = &SphP[j];

    kernel.sound_j = sqrt(GAMMA * ngb->Pressure / ngb->Density);

    kernel.vsig = kernel.sound_i + kernel.sound_j;
    if(kernel.vdotr2 < 0)
      kernel.vsig -= 3 * fac_mu * kernel.vdotr2 / kernel.r;

    double announced = SIGVEL_FACTOR * kernel.vsig;
    maxsignalvel = std::max(maxsignalvel, announced);

    /* the neighbour's criterion reads its signal velocity against its
     * own smoothing length */
    if(TimeBinActive[P[j].TimeBin] && announced > (kernel.h_i / kernel.h_j) * ngb->MaxSignalVel)
      {
        ngb->MaxSignalVel = (kernel.h_j / kernel.h_i) * announced;
        ngb->ArtViscParam = All.ArtBulkViscConst;
      }
  };
  if(visit_neighbours(ngb_treefind_pairs_threads, in->Pos, kernel.h_i, target, mode, in->NodeList, exportflag,
                      exportnodecount, exportindex, ngblist, visit) < 0)
    return -1;

  if(mode == 0)
    SphP[target].MaxSignalVel = maxsignalvel;
  else
    SigVelDataResult[target].MaxSignalVel = maxsignalvel;
  return 0;
}

void velta_sigvel(void)
{
  set_sigvel_factors();

  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));
  CPU_Step[CPU_HYDRO_MISC] += measure_time();

  struct export_import_settings set = {};
  set.kind = "SigVel";
  set.variant = EXPORT_COMPACTING;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_SIGVEL_RECORDS;
  set.tag_results = TAG_SIGVEL_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct sigveldata_in), sizeof(struct sigveldata_out));
  set.highmark = &HighMark_sphhydro;
  set.highmark_label = "SPH_HYDRO";
  struct export_import_timings timings;
  set.timings = &timings;

  SigVelLoop loop;
  export_import_loop(set, loop);

  myfree(Ngblist);

  double t_compute = timings.walk_local + timings.walk_imported + loop.t_combine;
  double t_comm = timings.comm - loop.t_combine;
  CPU_Step[CPU_HYDRO_COMPUTE] += t_compute;
  CPU_Step[CPU_HYDRO_WAIT] += timings.wait;
  CPU_Step[CPU_HYDRO_COMM] += t_comm;
  CPU_Step[CPU_HYDRO_MISC] += measure_time() - (t_compute + timings.wait + t_comm);
}
