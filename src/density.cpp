/* SPH density: for every active gas particle the kernel sums over the gas
 * within its smoothing length (mass density, entropy-weighted density and
 * their derivatives with respect to h, velocity divergence and curl,
 * smoothed abundances), with each smoothing length iterated until its
 * kernel volume holds the desired number of neighbours.  Every iteration
 * is a complete export/import loop over the particles not yet converged. */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "kernel.h"
#include "proto.h"
#include "hsml_bracket.h"
#include "sph_pair.h"

namespace {

/* timer slots: computation, waiting, exchanges, rest */
constexpr int CPU_DENS_COMPUTE = 12, CPU_DENS_WAIT = 13, CPU_DENS_COMM = 14, CPU_DENS_MISC = 15;
constexpr int TAG_DENS_RECORDS = 35, TAG_DENS_RESULTS = 36;

constexpr int MAXITER = 150;
constexpr int ENDRUN_NGB_ITERATION = 1155;

/* A target sent to the tasks that hold part of its kernel sphere (tag 35). */
struct densdata_in {
  MyDouble Pos[3];
  MyFloat Vel[3];
  MyFloat Hsml;
  int NodeList[EXPORT_NODE_SLOTS];
  int Type;
  MyFloat MetalsSmoothed[BG_NELEMENTS];
  MyFloat MetallicitySmoothed;
};
static_assert(sizeof(struct densdata_in) == 176 && offsetof(struct densdata_in, NodeList) == 56 &&
                  offsetof(struct densdata_in, Type) == 88 && offsetof(struct densdata_in, MetalsSmoothed) == 96,
              "densdata_in is the 176-byte wire record");

/* The partial sums over the neighbours of the computing task (tag 36).  The
 * gas and velocity fields after WeightedDensity are the black-hole pass's
 * and stay zero here. */
struct densdata_out {
  MyLongDouble Rho;
  MyLongDouble DhsmlDensity;
  MyLongDouble Ngb;
  MyLongDouble Div;
  MyLongDouble Rot[3];
  MyLongDouble DhsmlPressure;
  MyLongDouble WeightedDensity;
  MyLongDouble SmoothedEntr;
  MyLongDouble SoundSpeed;
  MyLongDouble Pressure;
  MyLongDouble GasVel[3];
  MyLongDouble GasAngMomentum[3];
  MyLongDouble MetalsSmoothed[BG_NELEMENTS];
  MyLongDouble IronFromSNIaSmoothed;
  MyLongDouble MetallicitySmoothed;
};
static_assert(sizeof(struct densdata_out) == 232 && offsetof(struct densdata_out, DhsmlPressure) == 56 &&
                  offsetof(struct densdata_out, MetalsSmoothed) == 144 &&
                  offsetof(struct densdata_out, MetallicitySmoothed) == 224,
              "densdata_out is the 232-byte wire record");

/* the imported records and their results in the running pass */
struct densdata_in *DensDataGet;
struct densdata_out *DensDataResult;

/* per local particle: the largest h known to hold too few neighbours and the
 * smallest known to hold too many, 0 while unknown */
MyFloat *Left, *Right;

/* the start-up clamp runs on the first call of the process only */
int first_call = 0;

bool participates(int i)
{
  return P[i].TimeBin >= 0 && P[i].Type == PARTTYPE_GAS && P[i].Mass > 0;
}

/* Smoothing lengths far below the gas resolution (left from a start-up
 * guess or a stored file) would need many iterations to grow. */
void clamp_startup_smoothing_lengths(void)
{
  int nprinted = 0;
  for(int i = 0; i < NumPart; i++)
    {
      int type = P[i].Type;
      if(type != PARTTYPE_GAS && type != PARTTYPE_STAR && type != PARTTYPE_BH)
        continue;
      if(P[i].Hsml >= 0.9 * All.MinGasHsml)
        continue;

      if(ThisTask == 0 && nprinted < 9)
        {
          printf(" density init: ID = %ld,Type = %d  Hsml=%f, MinGasHSMl=%f \n", (long) P[i].ID, type, P[i].Hsml,
                 All.MinGasHsml);
          printf("    ... setting this particle's Hsml to minimum\n");
          nprinted++;
        }
      P[i].Hsml = All.MinGasHsml;
    }
  if(nprinted)
    fflush(stdout);
}

/* Turns the raw sums of particle i into the finished fields. */
void finish_density(int i)
{
  struct sph_particle_data *sph = &SphP[i];
  double h = P[i].Hsml;
  double rho = sph->Density;

  if(rho > 0)
    {
      double f = h / (3 * rho) * sph->DhsmlDensityFactor;
      sph->DhsmlDensityFactor = f > -0.9 ? 1 / (1 + f) : 1;

      /* divided by the mass density: the force pass multiplies it back */
      sph->DhsmlPressure *= h / (3 * sph->EntropyVarPred * rho);
      sph->WeightedDensity /= sph->EntropyVarPred;

      sph->DivVel /= rho;
      double curl = sqrt(sph->Rot[0] * sph->Rot[0] + sph->Rot[1] * sph->Rot[1] + sph->Rot[2] * sph->Rot[2]);
      sph->CurlVel = curl / rho;

      for(int k = 0; k < BG_NELEMENTS; k++)
        sph->MetalsSmoothed[k] *= P[i].Mass / rho;
      sph->IronFromSNIaSmoothed /= rho;
      sph->MetallicitySmoothed /= rho;
    }

  sph->Pressure = get_pressure(i);
  P[i].NumNgb = NORM_COEFF * h * h * h * rho / P[i].Mass;
}

int update_smoothing_length(int i, int iter)
{
  return density_update_smoothing_length(i, All.DesNumNgb, All.MaxNumNgbDeviation, SphP[i].DhsmlDensityFactor, iter,
                                         HUGE_VAL, &Left[i], &Right[i], "density");
}

void restore_timebins(void)
{
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    if(P[i].TimeBin < 0)
      P[i].TimeBin = -P[i].TimeBin - 1;
}

/* The density pass as an instance of the export/import loop. */
struct DensityLoop {
  typedef struct densdata_in in_type;
  typedef struct densdata_out out_type;

  double t_combine = 0;

  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }

  int walk_local(int i)
  {
    if(!participates(i))
      return 0;
    return density_evaluate(i, 0, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void fill_in(struct densdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    if(P[i].Type == PARTTYPE_GAS)
      {
        for(int k = 0; k < 3; k++)
          in->Vel[k] = SphP[i].VelPred[k];
        for(int k = 0; k < BG_NELEMENTS; k++)
          in->MetalsSmoothed[k] = SphP[i].MetalsSmoothed[k];
        in->MetallicitySmoothed = SphP[i].MetallicitySmoothed;
      }
    in->Hsml = P[i].Hsml;
    in->Type = P[i].Type;
  }

  void walk_imported(const struct densdata_in *in, struct densdata_out *result, int j)
  {
    DensDataGet = const_cast<struct densdata_in *>(in) - j;
    DensDataResult = result - j;
    density_evaluate(j, 1, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void combine(int i, const struct densdata_out *out)
  {
    double t0 = second();
    P[i].dNumNgb += out->Ngb;
    if(P[i].Type == PARTTYPE_GAS)
      {
        struct sph_particle_data *sph = &SphP[i];
        sph->dDensity += out->Rho;
        sph->dDhsmlDensityFactor += out->DhsmlDensity;
        sph->dWeightedDensity += out->WeightedDensity;
        sph->dDhsmlPressure += out->DhsmlPressure;
        sph->dDivVel += out->Div;
        for(int k = 0; k < 3; k++)
          sph->dRot[k] += out->Rot[k];
        for(int k = 0; k < BG_NELEMENTS; k++)
          sph->MetalsSmoothed[k] += out->MetalsSmoothed[k];
        sph->IronFromSNIaSmoothed += out->IronFromSNIaSmoothed;
        sph->MetallicitySmoothed += out->MetallicitySmoothed;
      }
    t_combine += timediff(t0, second());
  }
};

}  // namespace

int density_update_smoothing_length(int i, double ndes, double dev, double dhsml, int iter, double h_cap,
                                    MyFloat *left, MyFloat *right, const char *pass)
{
  double n = P[i].NumNgb;
  double h = P[i].Hsml;

  bool too_few = n < ndes - dev;
  bool too_many = n > ndes + dev && h > 1.01 * All.MinGasHsml;

  auto report = [i, h, n](double l, double r) {
    printf("i=%d task=%d ID=%llu Hsml=%g Left=%g Right=%g Ngbs=%g Right-Left=%g\n   pos=(%g|%g|%g)\n", i, ThisTask,
           (unsigned long long) P[i].ID, h, l, r, (float) n, r - l, P[i].Pos[0], P[i].Pos[1], P[i].Pos[2]);
    fflush(stdout);
  };
  auto lost = [i, pass]() {
    std::string text = string_printf("ID = %ld type = %d Right[i] == 0 && Left[i] == 0 PPP[i].Hsml=%g\n",
                                     (long) P[i].ID, (int) P[i].Type, P[i].Hsml);
    terminate_assertion(text.c_str(), pass, pass, __LINE__);
  };

  if(!hsml_iterate(hsml_rule_sph(All.MinGasHsml, h_cap), !too_few && !too_many, too_few, n, ndes, dhsml, iter, left,
                   right, &h, report, lost))
    {
      /* done: the particle carries the complement of its time bin until the pass ends */
      P[i].TimeBin = -P[i].TimeBin - 1;
      return 0;
    }

  P[i].Hsml = h;
  return 1;
}

int density_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex, int *ngblist)
{
  const MyDouble *pos;
  const MyFloat *vel;
  double h;
  const int *nodelist = nullptr;

  if(mode == 0)
    {
      pos = P[target].Pos;
      vel = SphP[target].VelPred;
      h = P[target].Hsml;
    }
  else
    {
      pos = DensDataGet[target].Pos;
      vel = DensDataGet[target].Vel;
      h = DensDataGet[target].Hsml;
      nodelist = DensDataGet[target].NodeList;
    }

  struct kernel_density kernel;
  kernel_hinv(h, &kernel.hinv, &kernel.hinv3, &kernel.hinv4);

  struct densdata_out sums;
  memset(&sums, 0, sizeof sums);

  auto visit = [&](int j) {
    if(P[j].Mass == 0)
      return;

    if(!sph_gather_weights(pos, h, j, &kernel))
      return;

    const struct sph_particle_data *ngb = &SphP[j];
    double mass_j = P[j].Mass;
    double u = kernel.r * kernel.hinv;

    /* d(rho)/dh of the kernel sum, 3 for the number of dimensions */
    double dwk_dh = 3 * kernel.hinv * kernel.wk + u * kernel.dwk;

    sums.Rho += kernel.mj_wk;
    sums.DhsmlDensity += -mass_j * dwk_dh;
    sums.Ngb += NORM_COEFF * kernel.wk / kernel.hinv3;
    sums.WeightedDensity += kernel.mj_wk * ngb->EntropyVarPred;
    sums.DhsmlPressure += -mass_j * ngb->EntropyVarPred * dwk_dh;

    for(int k = 0; k < BG_NELEMENTS; k++)
      sums.MetalsSmoothed[k] += kernel.wk * ngb->Metals[k];
    sums.IronFromSNIaSmoothed += kernel.mj_wk * ngb->IronFromSNIa;
    sums.MetallicitySmoothed += kernel.mj_wk * ngb->Metallicity;

    /* the particle itself has no direction */
    if(kernel.r > 0)
      {
        kernel.mj_dwk_r = mass_j * kernel.dwk / kernel.r;
        kernel.dvx = vel[0] - ngb->VelPred[0];
        kernel.dvy = vel[1] - ngb->VelPred[1];
        kernel.dvz = vel[2] - ngb->VelPred[2];

        sums.Div += -kernel.mj_dwk_r * (kernel.dx * kernel.dvx + kernel.dy * kernel.dvy + kernel.dz * kernel.dvz);
        sums.Rot[0] += kernel.mj_dwk_r * (kernel.dz * kernel.dvy - kernel.dy * kernel.dvz);
        sums.Rot[1] += kernel.mj_dwk_r * (kernel.dx * kernel.dvz - kernel.dz * kernel.dvx);
        sums.Rot[2] += kernel.mj_dwk_r * (kernel.dy * kernel.dvx - kernel.dx * kernel.dvy);
      }
  };
  if(visit_neighbours(ngb_treefind_variable_threads, pos, h, target, mode, nodelist, exportflag, exportnodecount,
                      exportindex, ngblist, visit) < 0)
    return -1;

  if(mode == 1)
    {
      DensDataResult[target] = sums;
      return 0;
    }

  P[target].NumNgb = sums.Ngb;
  if(P[target].Type == PARTTYPE_GAS)
    {
      struct sph_particle_data *sph = &SphP[target];
      sph->Density = sums.Rho;
      sph->DhsmlDensityFactor = sums.DhsmlDensity;
      sph->WeightedDensity = sums.WeightedDensity;
      sph->DhsmlPressure = sums.DhsmlPressure;
      sph->DivVel = sums.Div;
      for(int k = 0; k < 3; k++)
        sph->Rot[k] = sums.Rot[k];
      for(int k = 0; k < BG_NELEMENTS; k++)
        sph->MetalsSmoothed[k] = sums.MetalsSmoothed[k];
      sph->IronFromSNIaSmoothed = sums.IronFromSNIaSmoothed;
      sph->MetallicitySmoothed = sums.MetallicitySmoothed;
    }
  return 0;
}

void density(void)
{
  if(All.ComovingIntegrationOn && first_call == 0)
    {
      first_call = 1;
      clamp_startup_smoothing_lengths();
    }

  CPU_Step[CPU_DENS_MISC] += measure_time();

  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));
  Left = (MyFloat *) mymalloc("Left", (size_t) NumPart * sizeof(MyFloat));
  Right = (MyFloat *) mymalloc("Right", (size_t) NumPart * sizeof(MyFloat));

  /* the switches compare the divergence with that of the previous pass */
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    if(P[i].Type == PARTTYPE_GAS)
      SphP[i].OldDivVel = SphP[i].DivVel;

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    if(participates(i))
      {
        Left[i] = Right[i] = 0;
        P[i].SwallowID = 0;
      }

  struct export_import_settings set = {};
  set.kind = "Dens";
  set.variant = EXPORT_COMPACTING;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_DENS_RECORDS;
  set.tag_results = TAG_DENS_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct densdata_in), sizeof(struct densdata_out));
  set.highmark = &HighMark_sphdensity;
  set.highmark_label = "SPH_DENSITY";
  struct export_import_timings timings;
  set.timings = &timings;

  double t_compute = 0, t_wait = 0, t_comm = 0;

  int iter;
  auto update = [&iter]() {
    int nredo = 0;
    for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
      if(participates(i))
        {
          finish_density(i);
          nredo += update_smoothing_length(i, iter);
        }
    return nredo;
  };
  hsml_passes<DensityLoop>(set, "ngb ", "density", MAXITER, ENDRUN_NGB_ITERATION, &iter, update, restore_timebins,
                           &t_compute, &t_wait, &t_comm);

  myfree(Right);
  myfree(Left);
  myfree(Ngblist);

  restore_timebins();

  double t_total = measure_time();
  CPU_Step[CPU_DENS_COMPUTE] += t_compute;
  CPU_Step[CPU_DENS_WAIT] += t_wait;
  CPU_Step[CPU_DENS_COMM] += t_comm;
  CPU_Step[CPU_DENS_MISC] += t_total - (t_compute + t_wait + t_comm);
}
