/* Heating from outside the hydrodynamics (reionisation, supernovae, black
 * holes) enters a gas particle here.
 *
 * In pressure-entropy SPH the specific energy of particle i is
 *
 *   u_i = Y_i (S_i a^-3)^(gamma-1) / (gamma-1),   S_i = sum_j m_j Y_j W(r_ij, h_i),
 *
 * with Y = A^(1/gamma): a particle's energy depends on the entropies of its
 * neighbours, and a new entropy changes the energy of every gas particle
 * whose kernel holds it.  The injection of one particle solves its own pair
 * (entropy and weighted density through its self term) with the neighbours
 * held fixed, which is exact for one heated particle among unheated ones.
 *
 * During the galaxy-formation step the injections are also recorded, and
 * the step ends by settling them together: the entropies of all heated
 * particles are iterated, with the weighted sums of every gas particle they
 * reach brought along by a neighbour pass, until every heated particle
 * holds its energy before the step plus the heat it was given, less the
 * energy its own heating added to its unheated neighbours (whose entropies
 * stay).  Gas heated all at once (reionisation, a star or black hole that
 * heats all its neighbours) thus holds the stated heat, and the thermal
 * energy of all gas rises by exactly the heat given, as the next density
 * pass finds it. */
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

namespace {

constexpr double GAMMA_MINUS1_64 = 0.6666666666666667;
constexpr double ONE_OVER_GAMMA_MINUS1 = 1.4999999999999998;
constexpr double ONE_OVER_GAMMA = 0.6;
constexpr double INJECTION_TOLERANCE = 1e-6;
/* Each pass takes at least 0.6 of the remaining distance in ln A off while
 * the weighted density is not below the particle's own share of it (it
 * never is after a density pass).  The slowest case, a cold particle among
 * hot neighbours, comes close to that rate and still reaches the tolerance
 * within 40 passes for any heating a run asks for; a bound far above that
 * is reached only by values that cannot describe gas. */
constexpr int INJECTION_MAXITER = 200;
constexpr int ENDRUN_ENERGY_INJECTION = 9271;

/* The settling passes: each moves the heated entropies to where a local
 * model of every heated particle (its own share and that of the heated gas
 * around it follow its Y, the rest stays) puts its target; the model is
 * exact for one heated particle among unheated ones and for uniformly
 * heated gas, so a few passes suffice.  100 are reached only by broken
 * input. */
constexpr int SETTLE_MAXITER = 100;
/* heats below this fraction of the particle's energy are settled to the
 * tolerance times this fraction of its energy */
constexpr double SMALLEST_HEAT = 1e-4;
constexpr int NEWTON_MAXITER = 100;

/* timer slots of the hydrodynamic passes: computation, waiting, exchanges, rest */
constexpr int CPU_HYDRO_COMPUTE = 16, CPU_HYDRO_WAIT = 17, CPU_HYDRO_COMM = 18, CPU_HYDRO_MISC = 19;
constexpr int TAG_HEAT_RECORDS = 35, TAG_HEAT_RESULTS = 36;

/* What the heating of the running galaxy-formation step leaves to settle,
 * per local gas particle.  S is the weighted sum sum_j m_j Y_j W_ij =
 * WeightedDensity Y. */
struct injected_heat {
  double u_given;       /* its specific energy before the step plus all heat given; 0: not heated */
  double y_base;        /* its Y (EntropyVarPred) before the first injection */
  double s_base;        /* its S then */
  double y_spread;      /* the Y of a heated particle that ds of all gas holds */
  double ds;            /* change of the particle's S by the heated gas */
  double s_heated_base; /* heated: the share of s_base from heated gas, itself included */
  double ngb_gain;      /* heated: the energy its own heating gave its unheated neighbours */
  double a_injected;    /* heated: EntropyPred as its last injection left it */
  double a_outside;     /* heated: the change of EntropyPred between its injections from elsewhere */
};

struct injected_heat *InjectedHeat; /* null outside the galaxy-formation step */
bool InjectedHeatCleared;

/* the local gas being settled, in index order */
int *Settling;
int NSettling;
bool FirstSettlingPass;

/* A heated particle spreads the change of its Y into the S of the gas whose
 * kernel holds it (tag 35). */
struct heatdata_in {
  MyDouble Pos[3];
  MyFloat Hsml;
  MyFloat Mass;
  MyFloat DeltaY;  /* Y - y_spread: to be spread now */
  MyFloat SpreadY; /* y_spread - y_base: the change that the sums hold */
  MyFloat BaseY;   /* y_base in the first pass, else 0 */
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct heatdata_in) == 96 && offsetof(struct heatdata_in, NodeList) == 64,
              "heatdata_in is the 96-byte wire record");

/* the energy the unheated gas of the receiving task owes to the target (tag 36) */
struct heatdata_out {
  MyFloat NgbGain;
};
static_assert(sizeof(struct heatdata_out) == 8, "heatdata_out is the 8-byte wire record");

struct heatdata_in *HeatDataGet;
struct heatdata_out *HeatDataResult;

[[noreturn]] void injection_did_not_converge(int i, double u, double injected_energy, double self_weight)
{
  printf("energy injection did not converge: task %d, gas particle ID=%llu, specific energy %g, injected %g, "
         "weighted density %g (own share %g), entropy %g, after %d iterations\n",
         ThisTask, (unsigned long long) P[i].ID, u, injected_energy, SphP[i].WeightedDensity, self_weight,
         SphP[i].EntropyPred, INJECTION_MAXITER);
  fflush(stdout);
  endrun(ENDRUN_ENERGY_INJECTION);
}

/* m u of gas particle i from its predicted entropy and weighted density */
double thermal_energy(int i)
{
  return P[i].Mass * SphP[i].EntropyPred * ONE_OVER_GAMMA_MINUS1 *
         pow(SphP[i].WeightedDensity * All.cf_a3inv, GAMMA_MINUS1_64);
}

void clear_injected_heat(void)
{
  if(!InjectedHeatCleared)
    memset(InjectedHeat, 0, (size_t) N_gas * sizeof(struct injected_heat));
  InjectedHeatCleared = true;
}

bool heated(int j)
{
  return InjectedHeat[j].u_given > 0;
}

/* gas heated in this step and still gas */
bool settling(int i)
{
  return heated(i) && P[i].Type == PARTTYPE_GAS && P[i].Mass > 0;
}

/* gas not heated whose S the heated gas changed */
bool reached_unheated(int i)
{
  return !heated(i) && InjectedHeat[i].ds != 0 && P[i].Type == PARTTYPE_GAS && P[i].Mass > 0;
}

/* the particle after i in Settling, -1 after the last */
int next_settling(int i)
{
  int *after = std::upper_bound(Settling, Settling + NSettling, i);
  return after < Settling + NSettling ? *after : -1;
}

/* What unheated gas particle j gains (m u) per unit of the change ds of its
 * S, at the change it holds; its entropy stays. */
double gain_per_ds(int j)
{
  double s0 = SphP[j].WeightedDensity * SphP[j].EntropyVarPred;
  double x = InjectedHeat[j].ds / s0;
  double rise = x != 0 ? expm1(GAMMA_MINUS1_64 * log1p(x)) / x : GAMMA_MINUS1_64;
  return thermal_energy(j) * rise / s0;
}

void particle2in_heat(struct heatdata_in *in, int i)
{
  const struct injected_heat *rec = &InjectedHeat[i];
  memset(in, 0, sizeof *in);
  for(int k = 0; k < 3; k++)
    in->Pos[k] = P[i].Pos[k];
  in->Hsml = P[i].Hsml;
  in->Mass = P[i].Mass;
  in->DeltaY = SphP[i].EntropyVarPred - rec->y_spread;
  in->SpreadY = rec->y_spread - rec->y_base;
  in->BaseY = FirstSettlingPass ? rec->y_base : 0;
}

/* The walk of one heated particle over the gas whose kernel holds it (the
 * pair search finds it by the neighbours' smoothing lengths); its own S is
 * among them, through its self term. */
int heat_spread_evaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex, int *ngblist)
{
  struct heatdata_in local;
  const struct heatdata_in *in;
  if(mode == 0)
    {
      particle2in_heat(&local, target);
      in = &local;
    }
  else
    in = &HeatDataGet[target];

  double ngb_gain = 0;
  auto visit = [&](int j) {
    if(P[j].Mass == 0)
      return;
    struct kernel_density kernel;
    double h_j = P[j].Hsml;
    kernel_hinv(h_j, &kernel.hinv, &kernel.hinv3, &kernel.hinv4);
    if(!sph_gather_weights(in->Pos, h_j, j, &kernel))
      return;

    double weight = in->Mass * kernel.wk;
    struct injected_heat *rec = &InjectedHeat[j];
    if(heated(j))
      rec->s_heated_base += weight * in->BaseY;
    else
      /* the unheated neighbour's gain, in the share that this particle's
       * change has in the change of its S (as far as this pass has come:
       * exact once the heated Y no longer change) */
      ngb_gain += weight * in->SpreadY * gain_per_ds(j);
    rec->ds += weight * in->DeltaY;
  };
  if(visit_neighbours(ngb_treefind_pairs_threads, in->Pos, in->Hsml, target, mode, in->NodeList, exportflag,
                      exportnodecount, exportindex, ngblist, visit) < 0)
    return -1;

  if(mode == 0)
    InjectedHeat[target].ngb_gain = ngb_gain;
  else
    HeatDataResult[target].NgbGain = ngb_gain;
  return 0;
}

struct HeatSpreadLoop {
  typedef struct heatdata_in in_type;
  typedef struct heatdata_out out_type;

  double t_combine = 0;

  int first_target() { return next_settling(-1); }
  int next_target(int i) { return next_settling(i); }

  int walk_local(int i) { return heat_spread_evaluate(i, 0, Exportflag, Exportnodecount, Exportindex, Ngblist); }

  void fill_in(struct heatdata_in *in, int i) { particle2in_heat(in, i); }

  void walk_imported(const struct heatdata_in *in, struct heatdata_out *result, int j)
  {
    HeatDataGet = const_cast<struct heatdata_in *>(in) - j;
    HeatDataResult = result - j;
    heat_spread_evaluate(j, 1, Exportflag, Exportnodecount, Exportindex, Ngblist);
  }

  void combine(int i, const struct heatdata_out *out)
  {
    double t0 = second();
    InjectedHeat[i].ngb_gain += out->NgbGain;
    t_combine += timediff(t0, second());
  }
};

/* One neighbour pass: every heated particle spreads the change of its Y
 * since the last pass and collects what its unheated neighbours gained. */
void spread_heated_entropies(double *t_compute, double *t_wait, double *t_comm)
{
  struct export_import_settings set = {};
  set.kind = "Heat";
  set.variant = EXPORT_COMPACTING;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_HEAT_RECORDS;
  set.tag_results = TAG_HEAT_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct heatdata_in), sizeof(struct heatdata_out));
  set.highmark = &HighMark_sphhydro;
  set.highmark_label = "SPH_HYDRO";
  struct export_import_timings timings;
  set.timings = &timings;

  HeatSpreadLoop loop;
  export_import_loop(set, loop);

  *t_compute += timings.walk_local + timings.walk_imported + loop.t_combine;
  *t_wait += timings.wait;
  *t_comm += timings.comm - loop.t_combine;
}

/* The factor x of a heated particle's Y that meets its target in the local
 * model: the particle holds u now, the share phi of its S follows its Y,
 * and its unheated neighbours gain k (x - x_base) (their gain grows with
 * the change of its Y, x_base being its base Y over the present one):
 *
 *   F(x) = u x (1 - phi + phi x)^(gamma-1) + k (x - x_base) - u_given = 0.
 *
 * F rises and is convex, and F >= 0 at the start value (x >= 1 there makes
 * the first term at least u x), so Newton's steps fall onto the root. */
double settling_factor(double u, double phi, double k, double x_base, double u_given)
{
  double x = fmax(1, (u_given + k * x_base) / (u + k));
  for(int iter = 0; iter < NEWTON_MAXITER; iter++)
    {
      double base = 1 - phi + phi * x;
      double base_pow = pow(base, GAMMA_MINUS1_64);
      double f = u * x * base_pow + k * (x - x_base) - u_given;
      double df = u * base_pow * (1 + GAMMA_MINUS1_64 * phi * x / base) + k;
      double step = f / df;
      x -= step;
      if(fabs(step) < 1e-12 * x)
        break;
    }
  return x;
}

/* the larger of two misses; a NaN is worse than any number, so that it
 * never passes for settled */
double worse(double worst, double d)
{
  return d <= worst ? worst : (std::isnan(d) ? INFINITY : d);
}

struct settling_state {
  double miss;   /* largest miss of a heated particle's target, relative to its heat */
  double change; /* largest relative change of a heated Y in the last pass */
};

/* After a pass, which spread the Y in EntropyVarPred: each heated
 * particle's energy against its target and its next Y (into
 * EntropyVarPred, y_spread keeping the spread one). */
struct settling_state measure_settling(void)
{
  struct settling_state worst = {0, 0};
  for(int n = 0; n < NSettling; n++)
    {
      int i = Settling[n];
      struct injected_heat *rec = &InjectedHeat[i];
      double y = SphP[i].EntropyVarPred, m = P[i].Mass;
      double spread_before = rec->y_spread - rec->y_base;
      worst.change = worse(worst.change, fabs(y / rec->y_spread - 1));
      rec->y_spread = y;

      double s = rec->s_base + rec->ds;
      double phi = fmin(1, fmax(0, (rec->s_heated_base + rec->ds) / s));
      double u = y * pow(s * All.cf_a3inv, GAMMA_MINUS1_64) * ONE_OVER_GAMMA_MINUS1;
      /* the unheated neighbours' gain per unit of this particle's change of Y */
      double kappa = spread_before != 0 ? rec->ngb_gain / spread_before : 0;
      double target = rec->u_given - kappa * (y - rec->y_base) / m;
      /* the miss counts against the heat given (small heats of much gas
       * add up), but never below what rounding allows */
      double u_base = rec->y_base * pow(rec->s_base * All.cf_a3inv, GAMMA_MINUS1_64) * ONE_OVER_GAMMA_MINUS1;
      double scale = fmax(rec->u_given - u_base, SMALLEST_HEAT * rec->u_given);
      worst.miss = worse(worst.miss, fabs(u - target) / scale);

      SphP[i].EntropyVarPred = y * settling_factor(u, phi, kappa * y / m, rec->y_base / y, rec->u_given);
    }
  return worst;
}

/* The settled state into the particles: the heated ones take their spread
 * Y (the base entropy moves by as much as the predicted one), all reached
 * ones their new weighted density and pressure.  What changed a heated
 * particle's entropy after or between its injections (the heat of the
 * enrichment that follows the supernovae) is kept on top of the settled
 * entropy, as it is kept by the gas that was not heated. */
void store_settled_state(void)
{
  for(int i = 0; i < N_gas; i++)
    {
      struct injected_heat *rec = &InjectedHeat[i];
      struct sph_particle_data *sph = &SphP[i];
      if(settling(i))
        {
          double outside = rec->a_outside + sph->EntropyPred - rec->a_injected;
          double a_new = pow(rec->y_spread, 1 / ONE_OVER_GAMMA) + outside;
          sph->EntropyVarPred = rec->y_spread;
          sph->Entropy += a_new - sph->EntropyPred;
          sph->EntropyPred = a_new;
          sph->WeightedDensity = (rec->s_base + rec->ds) / rec->y_spread;
          sph->Pressure = get_pressure(i);
        }
      else if(reached_unheated(i))
        {
          sph->WeightedDensity *= 1 + rec->ds / (sph->WeightedDensity * sph->EntropyVarPred);
          sph->Pressure = get_pressure(i);
        }
    }
}

[[noreturn]] void settling_did_not_converge(double miss)
{
  if(ThisTask == 0)
    printf("energy injection did not settle: heated gas misses its energy by %g of its heat after %d passes\n", miss,
           SETTLE_MAXITER);
  fflush(stdout);
  endrun_collective(ENDRUN_ENERGY_INJECTION);
}

}  // namespace

/* Adds the specific energy injected_energy (internal units, physical) to
 * gas particle i: afterwards its entropy and weighted density describe its
 * old energy plus injected_energy, its neighbours held as they are.  Energy
 * is never lost silently: where no such state can be found the run stops.
 * Within the galaxy-formation step the heat is also recorded for
 * ferdano_energy_injection_end(). */
void ferdano_energy_injection(int i, double injected_energy)
{
  struct sph_particle_data *sph = &SphP[i];
  double h = P[i].Hsml;
  double self_weight = P[i].Mass * KERNEL_SELF / (h * h * h);

  double u = sph->EntropyPred * ONE_OVER_GAMMA_MINUS1 * pow(sph->WeightedDensity * All.cf_a3inv, GAMMA_MINUS1_64);
  double energy_term = GAMMA_MINUS1_64 * (u + injected_energy);

  if(InjectedHeat && injected_energy > 0)
    {
      clear_injected_heat();
      struct injected_heat *rec = &InjectedHeat[i];
      /* a later heat adds to the target: the energy that the solution of
       * an earlier one left is exact only to its tolerance, which can be
       * much of a heat small against the energy */
      if(!(rec->u_given > 0))
        {
          rec->y_base = rec->y_spread = sph->EntropyVarPred;
          rec->s_base = sph->WeightedDensity * sph->EntropyVarPred;
          rec->u_given = u;
        }
      else
        rec->a_outside += sph->EntropyPred - rec->a_injected;
      rec->u_given += injected_energy;
    }

  double a_old = sph->EntropyPred, y_old = sph->EntropyVarPred, rho_old = sph->WeightedDensity;
  for(int iter = 0; iter < INJECTION_MAXITER; iter++)
    {
      double a_new = energy_term * pow(rho_old * All.cf_a3inv, -GAMMA_MINUS1_64);
      double y_new = pow(a_new, ONE_OVER_GAMMA);
      /* the own share of the weighted sum, re-weighted from the old to the new Y */
      double rho_new = (y_old * rho_old - (y_old - y_new) * self_weight) / y_new;

      if(!(a_new > 0 && rho_new > 0 && std::isfinite(a_new) && std::isfinite(rho_new)))
        break;

      if(fabs(a_new - a_old) / a_old < INJECTION_TOLERANCE && fabs(rho_new - rho_old) / rho_old < INJECTION_TOLERANCE)
        {
          sph->WeightedDensity = rho_new;
          sph->EntropyVarPred = y_new;
          /* the entropy at the start of the step moves with the predicted one */
          sph->Entropy += a_new - sph->EntropyPred;
          sph->EntropyPred = a_new;
          sph->Pressure = get_pressure(i);
          if(InjectedHeat && injected_energy > 0)
            InjectedHeat[i].a_injected = a_new;
          return;
        }

      a_old = a_new;
      y_old = y_new;
      rho_old = rho_new;
    }

  injection_did_not_converge(i, u, injected_energy, self_weight);
}

/* From here to ferdano_energy_injection_end() every injection is recorded.
 * The record of each gas particle is cleared only once something is heated
 * on its task, so that a step without heating costs nothing. */
void ferdano_energy_injection_begin(void)
{
  InjectedHeat = (struct injected_heat *) mymalloc("InjectedHeat", (size_t) N_gas * sizeof(struct injected_heat));
  InjectedHeatCleared = false;
}

/* Settles the heat recorded since ferdano_energy_injection_begin() (see the
 * top of this file) and ends the recording.  Collective. */
void ferdano_energy_injection_end(void)
{
  Settling = (int *) mymalloc("Settling", (size_t) N_gas * sizeof(int));
  NSettling = 0;
  for(int i = 0; InjectedHeatCleared && i < N_gas; i++)
    if(settling(i))
      Settling[NSettling++] = i;
  long long ntotal;
  sumup_large_ints(1, &NSettling, &ntotal);

  if(ntotal > 0)
    {
      CPU_Step[CPU_HYDRO_MISC] += measure_time();
      double t_compute = 0, t_wait = 0, t_comm = 0;

      clear_injected_heat();
      Ngblist = (int *) mymalloc("Ngblist", (size_t) NumPart * sizeof(int));

      for(int iter = 0;; iter++)
        {
          FirstSettlingPass = iter == 0;
          spread_heated_entropies(&t_compute, &t_wait, &t_comm);

          double t0 = second();
          struct settling_state local = measure_settling(), worst;
          t_compute += timediff(t0, second());

          t0 = second();
          MPI_Allreduce(&local, &worst, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
          t_wait += timediff(t0, second());

          /* the unheated gain was collected with the Y of the pass before:
           * it holds once Y has stopped changing */
          if(worst.miss < INJECTION_TOLERANCE && worst.change < INJECTION_TOLERANCE)
            break;
          if(iter + 1 >= SETTLE_MAXITER)
            settling_did_not_converge(worst.miss);
        }

      store_settled_state();

      myfree(Ngblist);

      CPU_Step[CPU_HYDRO_COMPUTE] += t_compute;
      CPU_Step[CPU_HYDRO_WAIT] += t_wait;
      CPU_Step[CPU_HYDRO_COMM] += t_comm;
      CPU_Step[CPU_HYDRO_MISC] += measure_time() - (t_compute + t_wait + t_comm);
    }

  myfree(Settling);
  myfree(InjectedHeat);
  InjectedHeat = nullptr;
}
