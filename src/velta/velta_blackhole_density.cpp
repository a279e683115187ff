/* Black-hole smoothing lengths and the kernel sums of the surrounding gas:
 * for every active black hole a smoothing length that holds the desired
 * number of gas neighbours, with the density, entropy, weighted density,
 * velocity, sound speed, pressure and angular momentum of the gas inside
 * it.  The twin of the SPH density loop, restricted to black-hole targets
 * and gas neighbours; every iteration is a complete export/import loop
 * over the black holes not yet converged. */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <mpi.h>

#include "../allvars.h"
#include "../export_import.h"
#include "../kernel.h"
#include "../proto.h"
#include "../sph_pair.h"

int bh_iter;

namespace {

/* timer slots: computation, waiting, exchanges, rest */
constexpr int CPU_BHDENS_COMPUTE = 57, CPU_BHDENS_WAIT = 58, CPU_BHDENS_COMM = 59, CPU_BHDENS_MISC = 60;
constexpr int CPU_MISC = 29;
constexpr int TAG_BHDENS_RECORDS = 35, TAG_BHDENS_RESULTS = 36;

constexpr int MAXITER = 150;
constexpr int ENDRUN_NGB_ITERATION = 1155;


/* A black hole sent to the tasks that hold part of its sphere (tag 35).  Vel
 * is the predicted velocity of a gas target and zero for all others, so it
 * is always zero here. */
struct bh_densdata_in {
  MyDouble Pos[3];
  MyFloat Vel[3];
  MyFloat Hsml;
  int NodeList[EXPORT_NODE_SLOTS];
  int Type;
};
static_assert(sizeof(struct bh_densdata_in) == 96 && offsetof(struct bh_densdata_in, NodeList) == 56 &&
                  offsetof(struct bh_densdata_in, Type) == 88,
              "bh_densdata_in is the 96-byte wire record");

/* the partial sums over the gas of the computing task (tag 36) */
struct bh_densdata_out {
  MyLongDouble Rho;
  MyLongDouble Ngb;
  MyLongDouble SmoothedEntr;
  MyLongDouble SoundSpeed;
  MyLongDouble Pressure;
  MyLongDouble GasVel[3];
  MyLongDouble WeightedDensity;
  MyLongDouble GasAngMomentum[3];
};
static_assert(sizeof(struct bh_densdata_out) == 96, "bh_densdata_out is the 96-byte wire record");

struct bh_densdata_in *BHDensDataGet;
struct bh_densdata_out *BHDensDataResult;

/* per particle slot: the largest h known to hold too few neighbours and the
 * smallest known to hold too many, 0 while unknown */
MyFloat *Left, *Right;

int first_call = 0;

bool participates(int i)
{
  return P[i].TimeBin >= 0 && P[i].Type == PARTTYPE_BH;
}

void clamp_startup_smoothing_lengths(void)
{
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_BH && P[i].Hsml < 0.9 * All.MinGasHsml)
      {
        printf(" density init: ID = %ld,Type = %d  Hsml=%f, MinGasHSMl=%f \n", (long) P[i].ID, (int) P[i].Type,
               P[i].Hsml, All.MinGasHsml);
        printf("    ... setting this particle's Hsml to minimum\n");
        fflush(stdout);
        P[i].Hsml = All.MinGasHsml;
      }
}

void store_sums(int i, const struct bh_densdata_out *s)
{
  struct bh_particle_data *bh = &BHP[P[i].BHID];
  P[i].NumNgb = s->Ngb;
  bh->BH_Density = s->Rho;
  bh->BH_Entropy = s->SmoothedEntr;
  bh->BH_Weighted_Density = s->WeightedDensity;
  bh->BH_SoundSpeed = s->SoundSpeed;
  bh->BH_Pressure = s->Pressure;
  for(int k = 0; k < 3; k++)
    {
      bh->BH_SurroundingGasVel[k] = s->GasVel[k];
      bh->BH_SurroundingGasAngMomentum[k] = s->GasAngMomentum[k];
    }
}

/* Returns 1 when black hole i must be walked again with the new Hsml;
 * beyond the accretion radius the bracket is closed there. */
int update_smoothing_length(int i)
{
  return density_update_smoothing_length(i, All.DesNumNgb * All.BlackHoleNgbFactor, 4 * All.BlackHoleNgbFactor, 1,
                                         bh_iter, All.BlackHoleMaxAccretionRadius, &Left[i], &Right[i],
                                         "velta_blackhole_density");
}

void restore_timebins(void)
{
  for(int i = FirstActiveBH; i >= 0; i = NextActiveBH[i])
    if(P[i].TimeBin < 0)
      P[i].TimeBin = -P[i].TimeBin - 1;
}

struct BHDensityLoop {
  typedef struct bh_densdata_in in_type;
  typedef struct bh_densdata_out out_type;

  double t_combine = 0;

  int first_target() { return FirstActiveBH; }
  int next_target(int i) { return NextActiveBH[i]; }

  int walk_local(int i)
  {
    if(!participates(i))
      return 0;
    return bhdensity_evaluate(i, 0, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void fill_in(struct bh_densdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = P[i].Hsml;
    in->Type = P[i].Type;
  }

  void walk_imported(const struct bh_densdata_in *in, struct bh_densdata_out *result, int j)
  {
    BHDensDataGet = const_cast<struct bh_densdata_in *>(in) - j;
    BHDensDataResult = result - j;
    bhdensity_evaluate(j, 1, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void combine(int i, const struct bh_densdata_out *out)
  {
    double t0 = second();
    struct bh_particle_data *bh = &BHP[P[i].BHID];
    P[i].NumNgb += out->Ngb;
    bh->BH_Density += out->Rho;
    bh->BH_Entropy += out->SmoothedEntr;
    bh->BH_Weighted_Density += out->WeightedDensity;
    for(int k = 0; k < 3; k++)
      {
        bh->BH_SurroundingGasVel[k] += out->GasVel[k];
        bh->BH_SurroundingGasAngMomentum[k] += out->GasAngMomentum[k];
      }
    bh->BH_SoundSpeed += out->SoundSpeed;
    bh->BH_Pressure += out->Pressure;
    t_combine += timediff(t0, second());
  }
};

}  // namespace

int bhdensity_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex, int *ngblist)
{
  const MyDouble *pos;
  double h;
  const int *nodelist;
  walk_target(mode, target, BHDensDataGet, &pos, &h, &nodelist);

  double hinv, hinv3, hinv4;
  kernel_hinv(h, &hinv, &hinv3, &hinv4);

  struct bh_densdata_out sums;
  memset(&sums, 0, sizeof sums);

  auto visit = [&](int j) {
    if(P[j].Mass == 0 || P[j].Type != PARTTYPE_GAS)
      return;

    double dx = sph_nearest_image(P[j].Pos[0] - pos[0]);
    double dy = sph_nearest_image(P[j].Pos[1] - pos[1]);
    double dz = sph_nearest_image(P[j].Pos[2] - pos[2]);
    double r2 = dx * dx + dy * dy + dz * dz;
    if(r2 >= h * h)
      return;

    const struct sph_particle_data *gas = &SphP[j];
    double wk, dwk;
    kernel_main(sqrt(r2) * hinv, hinv3, hinv4, &wk, &dwk, KERNEL_VALUE);
    double mwk = P[j].Mass * wk;
    double pressure = get_pressure(j);

    sums.Rho += mwk;
    sums.Ngb += NORM_COEFF * wk / hinv3;
    sums.SmoothedEntr += mwk * gas->EntropyPred;
    sums.WeightedDensity += mwk * gas->EntropyVarPred;
    for(int k = 0; k < 3; k++)
      sums.GasVel[k] += mwk * gas->VelPred[k];
    /* the gas velocity in the frame of the box, not of the black hole */
    sums.GasAngMomentum[0] += mwk * (dy * gas->VelPred[2] - dz * gas->VelPred[1]);
    sums.GasAngMomentum[1] += mwk * (dz * gas->VelPred[0] - dx * gas->VelPred[2]);
    sums.GasAngMomentum[2] += mwk * (dx * gas->VelPred[1] - dy * gas->VelPred[0]);
    if(gas->WeightedDensity > 0)
      sums.SoundSpeed += mwk * sqrt(GAMMA * pressure / gas->WeightedDensity) * All.cf_afac3;
    sums.Pressure += mwk * pressure;
  };
  if(visit_neighbours(ngb_treefind_variable_threads, pos, h, target, mode, nodelist, exportflag, exportnodecount,
                      exportindex, ngblist, visit) < 0)
    return -1;

  if(mode == 1)
    BHDensDataResult[target] = sums;
  else
    store_sums(target, &sums);
  return 0;
}

void velta_blackhole_density(void)
{
  CPU_Step[CPU_MISC] += measure_time();

  if(All.ComovingIntegrationOn && first_call == 0)
    {
      first_call = 1;
      clamp_startup_smoothing_lengths();
    }

  if(TotalNActiveBHs == 0)
    return;

  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));
  Left = (MyFloat *) mymalloc("Left", (size_t) NumPart * sizeof(MyFloat));
  Right = (MyFloat *) mymalloc("Right", (size_t) NumPart * sizeof(MyFloat));

  for(int i = FirstActiveBH; i >= 0; i = NextActiveBH[i])
    {
      Left[i] = Right[i] = 0;
      P[i].SwallowID = 0;
    }

  struct export_import_settings set = {};
  set.kind = "BHDens";
  set.variant = EXPORT_COMPACTING;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_BHDENS_RECORDS;
  set.tag_results = TAG_BHDENS_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct bh_densdata_in), sizeof(struct bh_densdata_out));
  set.highmark = &HighMark_sphdensity;
  set.highmark_label = "SPH_DENSITY";
  struct export_import_timings timings;
  set.timings = &timings;

  double t_compute = 0, t_wait = 0, t_comm = 0;

  auto update = []() {
    int nredo = 0;
    for(int i = FirstActiveBH; i >= 0; i = NextActiveBH[i])
      if(participates(i))
        nredo += update_smoothing_length(i);
    return nredo;
  };
  hsml_passes<BHDensityLoop>(set, "ngb ", "velta_blackhole_density", MAXITER, ENDRUN_NGB_ITERATION, &bh_iter, update,
                             restore_timebins, &t_compute, &t_wait, &t_comm);

  myfree(Right);
  myfree(Left);
  myfree(Ngblist);

  restore_timebins();

  for(int i = FirstActiveBH; i >= 0; i = NextActiveBH[i])
    {
      struct bh_particle_data *bh = &BHP[P[i].BHID];
      if(bh->BH_Density > 0)
        {
          bh->BH_Entropy /= bh->BH_Density;
          for(int k = 0; k < 3; k++)
            bh->BH_SurroundingGasVel[k] /= bh->BH_Density;
          bh->BH_SoundSpeed /= bh->BH_Density;
          bh->BH_Pressure /= bh->BH_Density;
          bh->BH_Weighted_Density /= pow(bh->BH_Entropy, 1 / GAMMA);
          for(int k = 0; k < 3; k++)
            bh->BH_SurroundingGasAngMomentum[k] /= bh->BH_Density * P[i].Hsml;
        }
    }

  double t_total = measure_time();
  CPU_Step[CPU_BHDENS_COMPUTE] += t_compute;
  CPU_Step[CPU_BHDENS_WAIT] += t_wait;
  CPU_Step[CPU_BHDENS_COMM] += t_comm;
  CPU_Step[CPU_BHDENS_MISC] += t_total - (t_compute + t_wait + t_comm);
}
