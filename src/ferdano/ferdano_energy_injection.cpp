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
constexpr int INJECTION_MAXITER = 10;

}  // namespace

/* Adds the specific energy injected_energy (internal units, physical) to
 * gas particle i.  Returns 0 when the particle now holds its old energy
 * plus injected_energy; 1 when the iteration did not converge, and then the
 * particle is left as it was: the caller must count the energy as not
 * injected. */
int ferdano_energy_injection(int i, double injected_energy)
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

      if(fabs(a_new - a_old) / a_old < INJECTION_TOLERANCE && fabs(rho_new - rho_old) / rho_old < INJECTION_TOLERANCE)
        {
          sph->WeightedDensity = rho_new;
          sph->EntropyVarPred = y_new;
          /* the entropy at the start of the step moves with the predicted one */
          sph->Entropy += a_new - sph->EntropyPred;
          sph->EntropyPred = a_new;
          sph->Pressure = get_pressure(i);
          return 0;
        }

      a_old = a_new;
      y_old = y_new;
      rho_old = rho_new;
    }

  return 1;
}

/* A heating whose injection failed is lost energy: the run's log says how
 * many there were in this step.  Collective. */
void report_energy_injection_failures(void)
{
  long long total;
  sumup_longs(1, &EnergyInjectionFailures, &total);
  EnergyInjectionFailures = 0;
  if(total == 0 || ThisTask != 0)
    return;

  printf("energy injection did not converge for %lld gas particles in this step; their energy was not injected\n",
         total);
  fflush(stdout);
  if(FdInfo)
    {
      fprintf(FdInfo, "energy injection did not converge for %lld gas particles in this step; their energy was not "
                      "injected\n",
              total);
      fflush(FdInfo);
    }
}
