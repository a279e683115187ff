/* The virial temperature of the host of every star whose type II supernovae
 * go off this step, read by the heating models of the stellar feedback: a
 * constant, the temperature the group finder gave the host group from its
 * mass, or one derived from the velocity dispersion of the dark matter
 * around the star.  The last needs its own radius iteration over the dark
 * matter and an export/import loop of its own.
 *
 * Also the two kernel helpers that the stellar neighbour walks share. */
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

namespace {

// Sets the host virial temperature of each active star that has supernovae this step: to the
// constant 1, to the halo-mass temperature already stored with the star, or from the dark matter
// velocity dispersion inside a kernel radius around it. For the last, each star's radius starts at
// a guess formed once per process. Each round runs export_import_loop with VelDispLoop: local
// stars are summed through velta_veldisp_evaluate in mode 0, imported stars in mode 1, and the
// returned partial sums are added back through combine. update_search_radius then moves each
// radius toward a weighted count of four times DesNumNgb, and rounds repeat until no task has a
// star left. The per-star arrays are file-scope pointers indexed through StarIndex and exist only
// during that call.
constexpr int CPU_MISC = 29;
constexpr int CPU_VELDISP = 51;
// The tag of the outgoing star records and the tag of the returning partial sums, both handed to
// export_import_loop in the settings.
constexpr int TAG_VELDISP_RECORDS = 35, TAG_VELDISP_RESULTS = 36;

/* The iteration stops when no radius converges within this many
 * iterations (the dark matter within reach of a star may never reach the
 * target count). */
constexpr int MAXITER = 150;
constexpr int ENDRUN_NGB_ITERATION = 1155;
/* a single star whose exports do not fit into an empty table */
constexpr int ENDRUN_VELDISP_TABLE = 13006;
constexpr int ENDRUN_NO_DM_FOR_GUESS = 140282;
constexpr int ENDRUN_GUESS_TOO_SMALL = -123456;

// Step limits for a radius that has only one side bracketed: one round scales the radius by at
// most 1.26 up or down.
constexpr double HSML_STEP = 1.26;
constexpr double HSML_STEP_INV = 0.7936507936507936; /* 1/1.26 */

/* a feedback star sent to the tasks that hold part of its sphere (tag 35) */
struct veldispdata_in {
  MyDouble Pos[3];
  MyDouble Vel[3];
  MyDouble LocalDMVelocity[3]; /* travels unused */
  MyDouble Hsml;
  MyDouble Mass;
  MyIDType ID;
  short int Type;
  int NodeList[EXPORT_NODE_SLOTS];
};
// The sizes and offsets are pinned so every record has the same layout on the wire; changing a
// field's type or order trips these checks.
static_assert(sizeof(struct veldispdata_in) == 136 && offsetof(struct veldispdata_in, Hsml) == 72 &&
                  offsetof(struct veldispdata_in, ID) == 88 && offsetof(struct veldispdata_in, Type) == 96 &&
                  offsetof(struct veldispdata_in, NodeList) == 100,
              "veldispdata_in is the 136-byte wire record");

/* the partial sums over the dark matter of the computing task (tag 36) */
struct veldispdata_out {
  MyDouble LocalDMVel[3];
  MyDouble LocalDMCount;
  MyDouble LocalDMVelDisp;
  MyDouble LocalNumNgb;
};
static_assert(sizeof(struct veldispdata_out) == 48, "veldispdata_out is the 48-byte wire record");

// Bases of the imported records and of their result slots, shifted by walk_imported so that index
// j of each addresses the record being evaluated.
struct veldispdata_in *VelDispDataGet;
struct veldispdata_out *VelDispDataResult;

/* the start radius of every search, formed once per process */
double Hsml_Guess;
// Cleared on the first dispersion call, so form_start_radius runs only once per process.
bool first_call = true;

/* the star of the current local walk */
struct {
  MyIDType MyID;
  int MyType;
  MyDouble Pos[3];
  MyDouble Vel[3];
  MyDouble Mass;
  MyDouble Hsml;
} Walker;

/* per feedback star k (StarIndex of its slot) */
int *StarIndex;
// Left is the largest radius found too small and Right the radius last found too large; zero means
// that side has no bracket yet.
double *Left, *Right, *LocalDMHsml;
// Kernel-weighted sums over each star's dark matter neighbours: the velocity offsets from the star
// per axis, the weighted count, the weighted squared offset, and the plain neighbour count.
double *LocalDMVelX, *LocalDMVelY, *LocalDMVelZ, *LocalDMCount, *LocalDMVelDisp, *LocalNumNgb;
int *LocalDMIndex;

// A star counts as a feedback star exactly when its metal record has a nonzero Num_SNe.
bool has_supernovae(int i)
{
  return MetP[P[i].MetID].Num_SNe != 0;
}

// Follows the NextActiveStar chain from i to the first star with supernovae, or returns i
// unchanged once it is negative.
int next_feedback_star(int i)
{
  while(i >= 0 && !has_supernovae(i))
    i = NextActiveStar[i];
  return i;
}

// Stops the run when the dark matter particle mass is not positive (a NaN also fails the test) or
// when the radius comes out under 1e-4 of the stellar softening.
void form_start_radius(void)
{
  double particle_mass = All.DMParticleMass;
  if(!(particle_mass > 0))
    {
      printf("task %d: no dark-matter particle mass to set the start radius of the velocity dispersions (the type-1 "
             "particles share no mass and massDMpart is 0)\n",
             ThisTask);
      fflush(stdout);
      endrun(ENDRUN_NO_DM_FOR_GUESS);
    }

  /* the radius that holds DesNumNgb particles at 15000 times half the
   * mean matter density */
  double g = cbrt(particle_mass * All.DesNumNgb / (All.Hubble * All.Hubble / All.G * 0.5 * All.Omega0 * 15000));
  // The radius grows with the cube root of the particle mass, so doubling the mass raises
  // Hsml_Guess by about 1.26.
  Hsml_Guess = g * 1.5800826237267545;
  if(Hsml_Guess < 1.0e-4 * All.SofteningTable[PARTTYPE_STAR])
    {
      printf("task %d: start radius of the velocity dispersions %g below 1e-4 of the stellar softening %g\n",
             ThisTask, Hsml_Guess, All.SofteningTable[PARTTYPE_STAR]);
      fflush(stdout);
      endrun(ENDRUN_GUESS_TOO_SMALL);
    }
  if(ThisTask == 0)
    printf(" velta_set_tvir: Hsml_Guess =  %g\n", Hsml_Guess);
}

// The adapter that export_import_loop drives: it names the targets, runs the local walk, fills
// export records, evaluates imported records and adds the returned sums to the sending star.
struct VelDispLoop {
  typedef struct veldispdata_in in_type;
  typedef struct veldispdata_out out_type;

  // The targets are the active stars with supernovae, in the same set and order that StarIndex
  // numbers them.
  int first_target() { return next_feedback_star(FirstActiveStar); }
  int next_target(int i) { return next_feedback_star(NextActiveStar[i]); }

  // Copies the star into Walker because mode 0 of velta_veldisp_evaluate reads position, velocity
  // and radius from there rather than from P.
  int walk_local(int i)
  {
    Walker.MyID = P[i].ID;
    Walker.MyType = P[i].Type;
    for(int k = 0; k < 3; k++)
      {
        Walker.Pos[k] = P[i].Pos[k];
        Walker.Vel[k] = P[i].Vel[k];
      }
    Walker.Mass = P[i].Mass;
    Walker.Hsml = LocalDMHsml[StarIndex[i]];
    return velta_veldisp_evaluate(i, 0, &Nexport, Send_count);
  }

  void fill_in(struct veldispdata_in *in, int i)
  {
    // Clearing first leaves LocalDMVelocity, NodeList and any padding as zero bytes rather than
    // stale memory.
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      {
        in->Pos[k] = P[i].Pos[k];
        in->Vel[k] = P[i].Vel[k];
      }
    in->Hsml = LocalDMHsml[StarIndex[i]];
    in->Mass = P[i].Mass;
    in->ID = P[i].ID;
    in->Type = P[i].Type;
  }

  void walk_imported(const struct veldispdata_in *in, struct veldispdata_out *result, int j)
  {
    // Shifts the bases back by j so that VelDispDataGet[j] and VelDispDataResult[j] inside the
    // evaluation land on this record and its result slot.
    VelDispDataGet = const_cast<struct veldispdata_in *>(in) - j;
    VelDispDataResult = result - j;
    velta_veldisp_evaluate(j, 1, &Nexport, Send_count);
  }

  // Adds one remote task's partial sums onto the totals that the mode 0 pass sets, so the local
  // part and all remote parts end up summed.
  void combine(int i, const struct veldispdata_out *out)
  {
    int k = StarIndex[i];
    LocalDMVelX[k] += out->LocalDMVel[0];
    LocalDMVelY[k] += out->LocalDMVel[1];
    LocalDMVelZ[k] += out->LocalDMVel[2];
    LocalDMCount[k] += out->LocalDMCount;
    LocalDMVelDisp[k] += out->LocalDMVelDisp;
    LocalNumNgb[k] += out->LocalNumNgb;
  }
};

/* Returns 1 when star k must be searched again with its new radius. */
int update_search_radius(int k)
{
  // The target weighted count is four times DesNumNgb, accepted within MaxNumNgbDeviation on
  // either side; for example, DesNumNgb 32 with a deviation of 2 accepts 126 to 130.
  double ndes = 4 * All.DesNumNgb;
  double dev = All.MaxNumNgbDeviation;
  double n = LocalDMCount[k];
  double h = LocalDMHsml[k];

  if(n >= ndes - dev && n <= ndes + dev)
    return 0;

  // Once both brackets exist and lie within a relative 1e-3 of each other, the star is accepted
  // even if its count is still off target.
  if(Left[k] > 0 && Right[k] > 0 && Right[k] - Left[k] < 1.0e-3 * Left[k])
    return 0;

  // Too few neighbours raises the lower bracket; too many sets the upper bracket to the current
  // radius.
  if(n < ndes - dev)
    Left[k] = std::max(h, Left[k]);
  else
    Right[k] = h;

  // With both brackets, the new radius is the one whose sphere volume is the mean of the two
  // bracket volumes: Left 1 and Right 2 give cbrt(4.5), about 1.65. With one side only, h is
  // divided by cbrt(n/ndes) clamped to [1/1.26, 1.26], so a count of 64 against 128, or a count of
  // 0, grows h by 1.26.
  if(Left[k] > 0 && Right[k] > 0)
    h = cbrt(0.5 * (Left[k] * Left[k] * Left[k] + Right[k] * Right[k] * Right[k]));
  else
    h /= std::max(HSML_STEP_INV, std::min(HSML_STEP, cbrt(n / ndes)));

  LocalDMHsml[k] = h;
  return 1;
}

}  // namespace

// Precomputes the squared radius and inverse powers of h once for a whole neighbour walk.
struct smoothing get_smoothing(double h)
{
  struct smoothing s;
  s.h2 = h * h;
  s.hinv = 1 / h;
  s.hinv3 = s.hinv * s.hinv * s.hinv;
  s.hinv4 = s.hinv3 * s.hinv;
  return s;
}

// Returns the distance from pos to particle j using sph_nearest_image per axis, or -1 as soon as
// the partial squared sum exceeds h2; a particle exactly at h is kept.
double neighbour_distance(const MyDouble *pos, int j, double h2)
{
  double r2 = 0;
  for(int k = 0; k < 3; k++)
    {
      double d = sph_nearest_image(P[j].Pos[k] - pos[k]);
      r2 += d * d;
      if(r2 > h2)
        return -1;
    }
  return sqrt(r2);
}

// The shape t^4(1+4q) with q = r/h, scaled by KERNEL_NORM/h^3. It returns -1 outside h and 0
// exactly at q = 1. At q = 0.5 the shape factor is 0.0625 times 3, which is 0.1875.
double kernel_weight(const MyDouble *pos, int j, struct smoothing s)
{
  double r = neighbour_distance(pos, j, s.h2);
  if(r < 0)
    return -1;
  double q = r * s.hinv;
  double t = 1 - q;
  return KERNEL_NORM * s.hinv3 * t * t * t * t * (1 + 4 * q);
}

// Only active stars with supernovae get 1; other active stars keep their value.
void velta_stellar_feedback_set_tvir_constant(void)
{
  for(int i = FirstActiveStar; i >= 0; i = NextActiveStar[i])
    if(has_supernovae(i))
      MetP[P[i].MetID].HostHalo.Tvir = 1;
}

// Copies the Tvir_Mass already stored with each feedback star's host into its Tvir.
void velta_stellar_feedback_set_tvir_from_halo_mass(void)
{
  for(int i = FirstActiveStar; i >= 0; i = NextActiveStar[i])
    if(has_supernovae(i))
      {
        struct met_particle_data *star = &MetP[P[i].MetID];
        star->HostHalo.Tvir = star->HostHalo.Tvir_Mass;
      }
}

// Sums the dark matter velocity offsets inside radius h around one star. Mode 0 takes the local
// star from Walker and writes its per-star slot. Mode 1 takes imported record target and writes
// VelDispDataResult[target].
int velta_veldisp_evaluate(int target, int mode, int *nexport, int *nSend_local)
{
  const MyDouble *pos, *vel;
  double h;
  const int *nodelist = nullptr;

  if(mode == 0)
    {
      pos = Walker.Pos;
      vel = Walker.Vel;
      h = Walker.Hsml;
    }
  else
    {
      pos = VelDispDataGet[target].Pos;
      vel = VelDispDataGet[target].Vel;
      h = VelDispDataGet[target].Hsml;
      nodelist = VelDispDataGet[target].NodeList;
    }

  struct smoothing s = get_smoothing(h);
  struct veldispdata_out sums;
  memset(&sums, 0, sizeof sums);

  // Each neighbour adds the weight wv = NORM_COEFF*w*h^3, which cancels the 1/h^3 of the kernel.
  // Its velocity offset from the star feeds the first and the second moments.
  auto visit = [&](int j) {
    double w = kernel_weight(pos, j, s);
    if(w <= 0)
      return;

    double wv = NORM_COEFF * w / s.hinv3;
    double dv2 = 0;
    for(int k = 0; k < 3; k++)
      {
        double dv = P[j].Vel[k] - vel[k];
        sums.LocalDMVel[k] += wv * dv;
        dv2 += dv * dv;
      }
    sums.LocalDMCount += wv;
    sums.LocalDMVelDisp += wv * dv2;
    sums.LocalNumNgb += 1;
  };
  // A negative return from visit_neighbours is passed up before anything is stored, so the star's
  // sums stay as they were.
  if(visit_neighbours(ngb_treefind_veldisp, pos, h, target, mode, nodelist, nexport, nSend_local, visit) < 0)
    return -1;

  if(mode == 1)
    {
      VelDispDataResult[target] = sums;
      return 0;
    }

  // Local results overwrite the slot, so each round starts from this task's own sums before
  // combine adds the remote ones.
  int k = StarIndex[target];
  LocalDMVelX[k] = sums.LocalDMVel[0];
  LocalDMVelY[k] = sums.LocalDMVel[1];
  LocalDMVelZ[k] = sums.LocalDMVel[2];
  LocalDMCount[k] = sums.LocalDMCount;
  LocalDMVelDisp[k] = sums.LocalDMVelDisp;
  LocalNumNgb[k] = sums.LocalNumNgb;
  return 0;
}

// Runs the radius iteration, then turns each star's weighted moments into a dispersion and a
// virial temperature. Every task must call it, since the loop and its stop use collective
// communication.
void velta_stellar_feedback_set_tvir_from_dm_velocity_dispersion(void)
{
  if(first_call)
    {
      first_call = false;
      form_start_radius();
    }

  double velocity_to_cgs = All.UnitVelocity_in_cm_per_s / All.cf_atime;
  if(ThisTask == 0)
    {
      printf(" velta_set_tvir: Beginning assignment of dm velocity dispersions\n");
      fflush(stdout);
    }
  CPU_Step[CPU_MISC] += measure_time();

  // StarIndex spans all NumPart particles but is set only for feedback stars, which are numbered 0
  // to nstars-1 in chain order; the other entries stay unset and must not be read.
  StarIndex = (int *) mymalloc("StarIndex", (size_t) NumPart * sizeof(int));
  int nstars = 0;
  for(int i = next_feedback_star(FirstActiveStar); i >= 0; i = next_feedback_star(NextActiveStar[i]))
    StarIndex[i] = nstars++;

  // The per-star arrays take LocalNActiveStars entries, of which only the first nstars are used.
  size_t nbytes = (size_t) LocalNActiveStars * sizeof(double);
  Left = (double *) mymalloc("Left", nbytes);
  Right = (double *) mymalloc("Right", nbytes);
  LocalDMVelX = (double *) mymalloc("LocalDMVelX", nbytes);
  LocalDMVelY = (double *) mymalloc("LocalDMVelY", nbytes);
  LocalDMVelZ = (double *) mymalloc("LocalDMVelZ", nbytes);
  LocalDMHsml = (double *) mymalloc("LocalDMHsml", nbytes);
  LocalDMCount = (double *) mymalloc("LocalDMCount", nbytes);
  LocalDMIndex = (int *) mymalloc("LocalDMIndex", (size_t) LocalNActiveStars * sizeof(int));
  LocalDMVelDisp = (double *) mymalloc("LocalDMVelDisp", nbytes);
  LocalNumNgb = (double *) mymalloc("LocalNumNgb", nbytes);
  // Every search starts at the shared guess with neither side bracketed.
  for(int k = 0; k < nstars; k++)
    {
      LocalDMHsml[k] = Hsml_Guess;
      Left[k] = Right[k] = 0;
    }

  Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));

  struct export_import_settings set = {};
  set.kind = "VelDisp";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLGATHER;
  set.tag_records = TAG_VELDISP_RECORDS;
  set.tag_results = TAG_VELDISP_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct veldispdata_in), sizeof(struct veldispdata_out));
  set.rollback_stop_code = ENDRUN_VELDISP_TABLE;

  // Each round re-walks every feedback star, converged ones included; their radius is unchanged,
  // so their sums and acceptance repeat. The loop ends only when the total over all tasks is zero,
  // so all tasks leave on the same round.
  for(int iter = 1;; iter++)
    {
      VelDispLoop loop;
      export_import_loop(set, loop);

      int nleft = 0;
      for(int k = 0; k < nstars; k++)
        nleft += update_search_radius(k);

      int ntot;
      MPI_Allreduce(&nleft, &ntot, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
      if(ntot == 0)
        break;

      if(ThisTask == 0)
        {
          printf("[vel-disp] (ngb iteration) iteration # %d: need to repeat for %d particles.\n", iter, ntot);
          fflush(stdout);
        }
      // The check comes after the report, so the run stops in round MAXITER with stars still open;
      // the stop is collective because every task sees the same ntot.
      if(iter >= MAXITER)
        {
          printf_at_collective_stop("failed to converge in neighbour iteration in "
                                    "velta_stellar_feedback_set_tvir_from_dm_velocity_dispersion()\n");
          endrun_collective(ENDRUN_NGB_ITERATION);
        }
    }

  // With weighted count C, first moment V and second moment D, the variance is D/C - |V|^2/C^2;
  // for example, C = 2, V = (2,0,0) and D = 4 give 2 - 1 = 1. Offsets are taken from the star's
  // velocity, which shifts the mean but not the variance. Stars without weighted neighbours keep
  // their previous Tvir.
  for(int i = next_feedback_star(FirstActiveStar); i >= 0; i = next_feedback_star(NextActiveStar[i]))
    {
      int k = StarIndex[i];
      double count = LocalDMCount[k];
      if(count <= 0)
        continue;
      double mean_v2 = (LocalDMVelX[k] * LocalDMVelX[k] + LocalDMVelY[k] * LocalDMVelY[k] +
                        LocalDMVelZ[k] * LocalDMVelZ[k]) /
                       (count * count);
      double var = LocalDMVelDisp[k] / count - mean_v2;
      double sigma = var > 0 ? sqrt(var) : var;
      MetP[P[i].MetID].HostHalo.Tvir = velta_compute_tvir_from_veldisp(sigma * velocity_to_cgs);
    }

  // The arrays are freed in exactly the reverse order of their allocation.
  myfree(Ngblist);
  myfree(LocalNumNgb);
  myfree(LocalDMVelDisp);
  myfree(LocalDMIndex);
  myfree(LocalDMCount);
  myfree(LocalDMHsml);
  myfree(LocalDMVelZ);
  myfree(LocalDMVelY);
  myfree(LocalDMVelX);
  myfree(Right);
  myfree(Left);
  myfree(StarIndex);

  if(ThisTask == 0)
    {
      printf("[vel-disp] Finished assignment of dm velocity dispersions\n");
      fflush(stdout);
    }
  CPU_Step[CPU_VELDISP] += measure_time();
}
