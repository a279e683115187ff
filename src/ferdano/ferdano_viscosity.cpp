/* The viscosity and diffusion switches: each gas particle carries its own
 * artificial-viscosity and artificial-conduction coefficients.  The
 * viscosity coefficient jumps at once to a target set by the growth of the
 * compression (a shock approaching), damped by a limiter that tells shocks
 * from shear and from the converging flow of a smooth collapse, and decays
 * towards the target on a sound-crossing time otherwise; the conduction
 * coefficient grows with the Laplacian of the specific energy and decays
 * on the same time scale.  One neighbour pass gives the two kernel sums the
 * update needs. */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <mpi.h>

#include "../allvars.h"
#include "../export_import.h"
#include "../kernel.h"
#include "../proto.h"
#include "../sph_pair.h"

namespace {

constexpr int CPU_DENS_COMPUTE = 12, CPU_DENS_WAIT = 13, CPU_DENS_COMM = 14, CPU_DENS_MISC = 15;
constexpr int TAG_VISCDIFF_RECORDS = 35, TAG_VISCDIFF_RESULTS = 36;

constexpr double ONE_OVER_GAMMA_MINUS1 = 1.4999999999999998;

/* the smoothing length in units of the kernel's mean interparticle scale,
 * and ten times it for the decay time */
constexpr double HSML_SCALE = 0.5163976923219925;
constexpr double DECAY_SCALE = 5.163976923219925;
constexpr double DIFFUSION_GROWTH = 0.01;

/* A target sent to the tasks that hold part of its kernel sphere (tag 35). */
struct viscdiffdata_in {
  MyDouble Pos[3];
  MyFloat Hsml;
  MyFloat U;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct viscdiffdata_in) == 72 && offsetof(struct viscdiffdata_in, U) == 32 &&
                  offsetof(struct viscdiffdata_in, NodeList) == 40,
              "viscdiffdata_in is the 72-byte wire record");

/* the raw sums over the neighbours of the computing task (tag 36) */
struct viscdiffdata_out {
  MyLongDouble R;
  MyLongDouble Div2U;
};
static_assert(sizeof(struct viscdiffdata_out) == 16, "viscdiffdata_out is the 16-byte wire record");

struct viscdiffdata_in *ViscDiffDataGet;
struct viscdiffdata_out *ViscDiffDataResult;

inline double specific_energy(int i)
{
  return ONE_OVER_GAMMA_MINUS1 * SphP[i].Pressure / SphP[i].WeightedDensity;
}

void particle2in_viscdiff(struct viscdiffdata_in *in, int i)
{
  for(int k = 0; k < 3; k++)
    in->Pos[k] = P[i].Pos[k];
  in->Hsml = P[i].Hsml;
  in->U = specific_energy(i);
}

/* mode 0 assigns (the local walk), mode 1 adds (a returned partial sum) */
void out2particle_viscdiff(const struct viscdiffdata_out *out, int i, int mode)
{
  if(mode == 0)
    {
      SphP[i].R = out->R;
      SphP[i].Div2U = out->Div2U;
    }
  else
    {
      SphP[i].dR += out->R;
      SphP[i].dDiv2U += out->Div2U;
    }
}

struct ViscDiffLoop {
  typedef struct viscdiffdata_in in_type;
  typedef struct viscdiffdata_out out_type;

  double t_combine = 0;

  int first_target() { return FirstActiveParticle; }
  int next_target(int i) { return NextActiveParticle[i]; }

  int walk_local(int i)
  {
    if(P[i].Type != PARTTYPE_GAS)
      return 0;
    return viscosity_and_diffusion_evaluate(i, 0, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void fill_in(struct viscdiffdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    particle2in_viscdiff(in, i);
  }

  void walk_imported(const struct viscdiffdata_in *in, struct viscdiffdata_out *result, int j)
  {
    ViscDiffDataGet = const_cast<struct viscdiffdata_in *>(in) - j;
    ViscDiffDataResult = result - j;
    viscosity_and_diffusion_evaluate(j, 1, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void combine(int i, const struct viscdiffdata_out *out)
  {
    double t0 = second();
    out2particle_viscdiff(out, i, 1);
    t_combine += timediff(t0, second());
  }
};

/* R counts the neighbours' mass with a converging flow against that with a
 * diverging one; the particle's own share of its density is left out. */
void finish_sums(void)
{
  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(P[i].Type != PARTTYPE_GAS || SphP[i].Density <= 0)
        continue;
      double h = P[i].Hsml;
      double self = P[i].Mass * KERNEL_SELF / (h * h * h);
      double others = SphP[i].Density - self;
      /* a particle alone in its kernel has no neighbours to weigh: its R
       * sum is 0 and stays 0 instead of 0/0 */
      if(others != 0)
        SphP[i].R /= others;
      SphP[i].Div2U *= 2;
    }
}

}  // namespace

int viscosity_and_diffusion_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex,
                                     int *ngblist)
{
  const MyDouble *pos;
  double h, u_i;
  const int *nodelist = nullptr;

  if(mode == 0)
    {
      pos = P[target].Pos;
      h = P[target].Hsml;
      u_i = specific_energy(target);
    }
  else
    {
      pos = ViscDiffDataGet[target].Pos;
      h = ViscDiffDataGet[target].Hsml;
      u_i = ViscDiffDataGet[target].U;
      nodelist = ViscDiffDataGet[target].NodeList;
    }

  struct kernel_density kernel;
  kernel_hinv(h, &kernel.hinv, &kernel.hinv3, &kernel.hinv4);

  struct viscdiffdata_out sums = {0, 0};

  auto visit = [&](int j) {
    /* a swallowed neighbour adds nothing */
    if(P[j].Mass == 0)
      return;

    if(!sph_gather_weights(pos, h, j, &kernel) || kernel.r == 0)
      return;

    kernel.mj_dwk_r = P[j].Mass * kernel.dwk / kernel.r;

    if(SphP[j].DivVel > 0)
      sums.R += kernel.mj_wk;
    else
      sums.R -= kernel.mj_wk;

    double u_j = specific_energy(j);
    sums.Div2U += kernel.mj_dwk_r * (u_i - u_j) / SphP[j].Density;
  };
  if(visit_neighbours(ngb_treefind_variable_threads, pos, h, target, mode, nodelist, exportflag, exportnodecount,
                      exportindex, ngblist, visit) < 0)
    return -1;

  if(mode == 0)
    out2particle_viscdiff(&sums, target, 0);
  else
    ViscDiffDataResult[target] = sums;
  return 0;
}

void viscosity_and_diffusion_coefficients(void)
{
  double a = 1, a_fac = 1, a2 = 1, a2inv = 1, aH = 1;
  if(All.ComovingIntegrationOn)
    {
      a = All.Time;
      double hubble = hubble_function(a);
      a_fac = pow(a, 1.0);
      a2 = a * a;
      a2inv = 1 / a2;
      aH = a * hubble;
    }

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      if(P[i].Type != PARTTYPE_GAS)
        continue;
      struct sph_particle_data *sph = &SphP[i];
      double h = P[i].Hsml;

      /* the limiter: near 1 in a shock, near 0 in shear or where
       * neighbours diverge and converge alike */
      double shock = 2 * pow(1 - sph->R, 4) * sph->DivVel;
      double shock2 = shock * shock;
      double xi = shock2 + sph->CurlVel * sph->CurlVel > 0 ? shock2 / (shock2 + sph->CurlVel * sph->CurlVel) : 0;

      double sound = sqrt(GAMMA * sph->Pressure / sph->WeightedDensity) / a_fac;

      double dt = (P[i].TimeBin ? ((integertime) 1 << P[i].TimeBin) : 0) * All.Timebase_interval;
      if(All.ComovingIntegrationOn)
        dt *= a / aH;

      /* only a compression that grows signals a shock */
      double ddiv_dt = dt > 0 ? (sph->DivVel - sph->OldDivVel) * a2inv / dt : 0;
      double strength = std::max(-ddiv_dt, 0.0);

      double hc2 = h * h * HSML_SCALE * HSML_SCALE * a2;
      double rate = hc2 * xi * strength;
      /* cold gas (no sound speed) without a shock has no target above the floor */
      double alpha_loc = rate + sound * sound > 0 ? All.ArtBulkViscConst * rate / (rate + sound * sound) : 0;
      double alpha_target = std::max(All.ArtBulkViscConstMin, alpha_loc);

      double tau = h * DECAY_SCALE * a / sound;

      if(sph->ArtViscParam < alpha_target)
        sph->ArtViscParam = alpha_target;
      else
        sph->ArtViscParam =
            std::max(alpha_target, alpha_target + (sph->ArtViscParam - alpha_target) * exp(-dt / tau));

      double u = ONE_OVER_GAMMA_MINUS1 * sph->Pressure / sph->WeightedDensity;
      if(sqrt(u) > 0)
        sph->ArtDiffParam += dt * (-(sph->ArtDiffParam - All.ArtDiffConstMin) / tau +
                                   DIFFUSION_GROWTH * h * HSML_SCALE * fabs(sph->Div2U) / (sqrt(u) * a * a_fac));

      sph->ArtDiffParam = std::min(std::max((double) sph->ArtDiffParam, All.ArtDiffConstMin), All.ArtDiffConst);
    }
}

void viscosity_and_diffusion(void)
{
  CPU_Step[CPU_DENS_MISC] += measure_time();

  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));

  struct export_import_settings set = {};
  set.kind = "ViscDiff";
  set.variant = EXPORT_COMPACTING;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_VISCDIFF_RECORDS;
  set.tag_results = TAG_VISCDIFF_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct viscdiffdata_in), sizeof(struct viscdiffdata_out));
  set.highmark = &HighMark_sphdensity;
  set.highmark_label = "FERDANO_SPH_VISC_AND_DIFF";
  struct export_import_timings timings;
  set.timings = &timings;

  ViscDiffLoop loop;
  export_import_loop(set, loop);

  double t0 = second();
  finish_sums();
  double t_finish = timediff(t0, second());

  myfree(Ngblist);

  t0 = second();
  viscosity_and_diffusion_coefficients();
  double t_update = timediff(t0, second());

  double t_compute = timings.walk_local + timings.walk_imported + loop.t_combine + t_finish + t_update;
  double t_comm = timings.comm - loop.t_combine;
  double t_total = measure_time();
  CPU_Step[CPU_DENS_COMPUTE] += t_compute;
  CPU_Step[CPU_DENS_WAIT] += timings.wait;
  CPU_Step[CPU_DENS_COMM] += t_comm;
  CPU_Step[CPU_DENS_MISC] += t_total - (t_compute + timings.wait + t_comm);
}
