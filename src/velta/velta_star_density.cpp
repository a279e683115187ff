/* Star smoothing lengths: for every star of the active-star chain the radius
 * that holds a fixed kernel-weighted number of gas neighbours (more for
 * young stars, whose feedback must reach enough gas), with the gas density
 * at the star and the correction factor of its smoothing-length derivative.
 * The twin of the SPH density iteration with its own targets; every
 * iteration is a complete export/import loop over the stars not yet done. */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "../allvars.h"
#include "../export_import.h"
#include "../kernel.h"
#include "../hsml_bracket.h"
#include "../proto.h"
#include "velta_vars.h"

int star_iter;

namespace {

/* timer slots: computation, waiting, exchanges, rest */
constexpr int CPU_STARDENS_COMPUTE = 53, CPU_STARDENS_WAIT = 54, CPU_STARDENS_COMM = 55, CPU_STARDENS_MISC = 56;
constexpr int CPU_MISC = 29;
constexpr int TAG_STARDENS_RECORDS = 35, TAG_STARDENS_RESULTS = 36;

constexpr int MAXITER = 150;
constexpr int ENDRUN_NGB_ITERATION = 1155;

/* a star sent to the tasks that hold part of its sphere (tag 35) */
struct densdata_in {
  MyDouble Pos[3];
  MyFloat Hsml;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct densdata_in) == 64 && offsetof(struct densdata_in, NodeList) == 32,
              "the star densdata_in is the 64-byte wire record");

/* the partial sums over the gas of the computing task (tag 36) */
struct densdata_out {
  MyLongDouble Rho;
  MyLongDouble DhsmlDensity;
  MyLongDouble Ngb;
};
static_assert(sizeof(struct densdata_out) == 24, "the star densdata_out is the 24-byte wire record");

struct densdata_in *DensDataGet;
struct densdata_out *DensDataResult;

/* per particle slot: the largest h known to hold too few neighbours and the
 * smallest known to hold too many, 0 while unknown */
double *Left, *Right;

bool hsml_checked = false;

/* a converged star carries the complement of its time bin until the pass ends */
void mark_done(int i)
{
  P[i].TimeBin = ~P[i].TimeBin;
}

void restore_timebins(void)
{
  for(int i = FirstActiveStar; i >= 0; i = NextActiveStar[i])
    if(P[i].TimeBin < 0)
      P[i].TimeBin = ~P[i].TimeBin;
}

/* Stars made at start-up may carry a smoothing length far below that of
 * the gas; the iteration would need many steps to grow them. */
void clamp_startup_smoothing_lengths(void)
{
  for(int i = 0; i < NumPart; i++)
    if(P[i].Type == PARTTYPE_STAR && P[i].Hsml < 0.9 * All.MinGasHsml)
      {
        printf(" density init: ID = %ld,Type = %d  Hsml=%f, MinGasHSMl=%f \n", (long) P[i].ID, (int) P[i].Type,
               P[i].Hsml, All.MinGasHsml);
        printf("    ... setting this particle's Hsml to minimum\n");
        fflush(stdout);
        P[i].Hsml = All.MinGasHsml;
      }
}

/* Returns 1 when star i must be walked again with its new Hsml. */
int update_smoothing_length(int i)
{
  struct met_particle_data *star = &MetP[P[i].MetID];
  double h = P[i].Hsml;
  double n = P[i].NumNgb;
  double dev = All.MaxNumNgbDeviation;

  double f = star->Density > 0 ? star->dDhsmlDensityFactor * h / (3 * star->Density) : star->dDhsmlDensityFactor;
  star->dDhsmlDensityFactor = f > -0.9 ? 1 / (1 + f) : 1;

  /* young stars spread their feedback over more gas */
  double ndes = StellarPhysics[i].age_of_star_in_Gyr > All.StellarEvolutionCut_Gyr ? All.DesNumNgbStar
                                                                                    : All.DesNumNgbYoungStar;

  auto report = [i, h, n](double left, double right) {
    printf("i=%d task=%d ID=%llu Hsml=%g Left=%g Right=%g Ngbs=%g Right-Left=%g\n   pos=(%g|%g|%g) h_min=%g\n", i,
           ThisTask, (unsigned long long) P[i].ID, h, left, right, (float) n, right - left, P[i].Pos[0], P[i].Pos[1],
           P[i].Pos[2], All.MinGasHsml);
    fflush(stdout);
  };
  /* h = 0 bounds no side: the step up starts again from the smallest h */
  auto lost = []() {};

  bool on_target = n > ndes - dev && (n < ndes + dev || h < 1.01 * All.MinGasHsml);
  if(!hsml_iterate(hsml_rule_sph(All.MinGasHsml, HUGE_VAL, true), on_target, n < ndes - dev, n, ndes,
                   star->dDhsmlDensityFactor, star_iter, &Left[i], &Right[i], &h, report, lost))
    {
      mark_done(i);
      return 0;
    }

  P[i].Hsml = h;
  return 1;
}

struct StarDensityLoop {
  typedef struct densdata_in in_type;
  typedef struct densdata_out out_type;

  double t_combine = 0;

  int first_target() { return FirstActiveStar; }
  int next_target(int i) { return NextActiveStar[i]; }

  int walk_local(int i)
  {
    if(P[i].TimeBin < 0)
      return 0;
    return star_density_evaluate(i, 0, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void fill_in(struct densdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = P[i].Hsml;
  }

  void walk_imported(const struct densdata_in *in, struct densdata_out *result, int j)
  {
    DensDataGet = const_cast<struct densdata_in *>(in) - j;
    DensDataResult = result - j;
    star_density_evaluate(j, 1, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void combine(int i, const struct densdata_out *out)
  {
    double t0 = second();
    struct met_particle_data *star = &MetP[P[i].MetID];
    P[i].NumNgb += out->Ngb;
    star->Density += out->Rho;
    star->dDhsmlDensityFactor += out->DhsmlDensity;
    t_combine += timediff(t0, second());
  }
};

}  // namespace

int star_density_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex,
                          int *ngblist)
{
  const MyDouble *pos;
  double h;
  const int *nodelist;
  walk_target(mode, target, DensDataGet, &pos, &h, &nodelist);

  double hinv, hinv3, hinv4;
  kernel_hinv(h, &hinv, &hinv3, &hinv4);

  struct densdata_out sums = {0, 0, 0};

  auto visit = [&](int j) {
    if(P[j].Mass == 0)
      return;

    double r = neighbour_distance(pos, j, h * h);
    if(r < 0 || r >= h)
      return;

    double u = r * hinv;
    double wk, dwk;
    kernel_main(u, hinv3, hinv4, &wk, &dwk, KERNEL_BOTH);
    sums.Rho += P[j].Mass * wk;
    sums.DhsmlDensity += -P[j].Mass * (3 * hinv * wk + u * dwk);
    sums.Ngb += NORM_COEFF * wk / hinv3;
  };
  if(visit_neighbours(ngb_treefind_variable_threads, pos, h, target, mode, nodelist, exportflag, exportnodecount,
                      exportindex, ngblist, visit) < 0)
    return -1;

  if(mode == 1)
    {
      DensDataResult[target] = sums;
      return 0;
    }

  struct met_particle_data *star = &MetP[P[target].MetID];
  P[target].NumNgb = sums.Ngb;
  star->Density = sums.Rho;
  star->dDhsmlDensityFactor = sums.DhsmlDensity;
  return 0;
}

void velta_star_density(void)
{
  CPU_Step[CPU_MISC] += measure_time();

  if(All.ComovingIntegrationOn && !hsml_checked)
    {
      hsml_checked = true;
      clamp_startup_smoothing_lengths();
    }

  CPU_Step[CPU_STARDENS_MISC] += measure_time();

  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));
  Left = (double *) mymalloc("Left", (size_t) NumPart * sizeof(double));
  Right = (double *) mymalloc("Right", (size_t) NumPart * sizeof(double));

  for(int i = FirstActiveStar; i >= 0; i = NextActiveStar[i])
    {
      MetP[P[i].MetID].OldHsml = P[i].Hsml;
      Left[i] = Right[i] = 0;
    }

  struct export_import_settings set = {};
  set.kind = "Dens";
  set.variant = EXPORT_COMPACTING;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_STARDENS_RECORDS;
  set.tag_results = TAG_STARDENS_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct densdata_in), sizeof(struct densdata_out));
  set.highmark = &HighMark_sphdensity;
  set.highmark_label = "STAR_DENSITY";
  struct export_import_timings timings;
  set.timings = &timings;

  double t_compute = 0, t_wait = 0, t_comm = 0;

  auto update = []() {
    int nredo = 0;
    for(int i = FirstActiveStar; i >= 0; i = NextActiveStar[i])
      if(P[i].TimeBin >= 0)
        nredo += update_smoothing_length(i);
    return nredo;
  };
  hsml_passes<StarDensityLoop>(set, "star ngb ", "velta_star_density", MAXITER, ENDRUN_NGB_ITERATION, &star_iter, update,
                               restore_timebins, &t_compute, &t_wait, &t_comm);

  myfree(Right);
  myfree(Left);
  myfree(Ngblist);

  restore_timebins();

  double t_total = measure_time();
  CPU_Step[CPU_STARDENS_COMPUTE] += t_compute;
  CPU_Step[CPU_STARDENS_WAIT] += t_wait;
  CPU_Step[CPU_STARDENS_COMM] += t_comm;
  CPU_Step[CPU_STARDENS_MISC] += t_total - (t_compute + t_wait + t_comm);
}
