/* Heating from outside the hydrodynamics (reionisation, supernovae, black
 * holes) enters a gas particle here.  In pressure-entropy SPH a particle's
 * own entropy weighs its own share of its weighted density, so a new
 * entropy changes the weighted density, which changes the entropy that
 * belongs to the new energy: the pair is solved by fixed-point iteration. */
#include <cmath>
#include <cstdio>

#include "../allvars.h"
#include "../kernel.h"
#include "../proto.h"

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

[[noreturn]] void injection_did_not_converge(int i, double u, double injected_energy, double self_weight)
{
  printf("energy injection did not converge: task %d, gas particle ID=%llu, specific energy %g, injected %g, "
         "weighted density %g (own share %g), entropy %g, after %d iterations\n",
         ThisTask, (unsigned long long) P[i].ID, u, injected_energy, SphP[i].WeightedDensity, self_weight,
         SphP[i].EntropyPred, INJECTION_MAXITER);
  fflush(stdout);
  endrun(ENDRUN_ENERGY_INJECTION);
}

}  // namespace

/* Adds the specific energy injected_energy (internal units, physical) to
 * gas particle i: afterwards its entropy and weighted density describe its
 * old energy plus injected_energy.  Energy is never lost silently: where no
 * such state can be found the run stops. */
void ferdano_energy_injection(int i, double injected_energy)
{
  struct sph_particle_data *sph = &SphP[i];
  double h = P[i].Hsml;
  double self_weight = P[i].Mass * KERNEL_SELF / (h * h * h);

  double u = sph->EntropyPred * ONE_OVER_GAMMA_MINUS1 * pow(sph->WeightedDensity * All.cf_a3inv, GAMMA_MINUS1_64);
  double energy_term = GAMMA_MINUS1_64 * (u + injected_energy);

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
          return;
        }

      a_old = a_new;
      y_old = y_new;
      rho_old = rho_new;
    }

  injection_did_not_converge(i, u, injected_energy, self_weight);
}
