/* Initial conditions for second-order Lagrangian perturbation theory.  The
 * file holds unperturbed positions, the first-order velocities and, in
 * place of the masses, the source of the second-order displacement (the
 * true masses wait in OldAcc).  The first gravity computation of the run
 * therefore yields a field proportional to the second-order displacement;
 * here both displacements are applied, the masses restored and gravity
 * computed again for the real particles. */
#include <cmath>
#include <cstdio>

#include "allvars.h"
#include "proto.h"

namespace {

/* Matter density parameter at expansion factor a. */
double omega_of_a(double a)
{
  return All.Omega0 / (All.Omega0 + a * (1 - All.Omega0 - All.OmegaLambda) + a * a * a * All.OmegaLambda);
}

}  // namespace

/* Logarithmic growth rates of the first- and second-order growing modes. */
double F1_Omega(double a)
{
  return pow(omega_of_a(a), 0.5555555555555556);
}

double F2_Omega(double a)
{
  return 2 * pow(omega_of_a(a), 0.5454545454545454);
}

/* The mass that particle i takes back once the displacements are applied:
 * its type's mass-table entry, else the true mass kept in OldAcc. */
double second_order_true_mass(int i)
{
  return All.MassTable[P[i].Type] != 0 ? All.MassTable[P[i].Type] : P[i].OldAcc;
}

/* The displacements and velocities at TimeBegin from the first-order
 * velocity and the second-order field in GravAccel + GravPM, then the true
 * masses back in place. */
void apply_second_order_displacement(void)
{
  if(ThisTask == 0)
    {
      printf("\nNow producing ICs based on 2nd-order LPT\n\n");
      fflush(stdout);
    }

  double a = All.TimeBegin;
  double hubble_a = hubble_function(a);

  double fac1 = 1 / (a * a * hubble_a * F1_Omega(a));
  double fac2 = header.lpt_scalingfactor;
  double fac3 = a * a * hubble_a * F2_Omega(a) * fac2;

  if(ThisTask == 0)
    printf("fac1=%g  fac2=%g  fac3=%g\n", fac1, fac2, fac3);

  for(int i = 0; i < NumPart; i++)
    for(int k = 0; k < 3; k++)
      {
        double g = P[i].GravPM[k] + P[i].GravAccel[k];
        /* both displacements use the first-order velocity as read */
        P[i].Pos[k] += fac1 * P[i].Vel[k];
        P[i].Pos[k] += fac2 * g;
        P[i].Vel[k] += fac3 * g;
      }

  for(int i = 0; i < NumPart; i++)
    P[i].Mass = second_order_true_mass(i);
}

void second_order_ics(void)
{
  apply_second_order_displacement();

  if(All.ComovingIntegrationOn && All.PeriodicBoundariesOn == 1)
    check_omega();

  domain_Decomposition(1, 0);
  CPU_Step[29] += measure_time();

  long_range_force();
  CPU_Step[23] += measure_time();

  for(int iter = 0; gravity_tree(iter) < 0; iter++)
    ;

  for(int i = 0; i < NumPart; i++)
    {
      double acc2 = 0;
      for(int k = 0; k < 3; k++)
        {
          double g = P[i].GravAccel[k] + P[i].GravPM[k];
          acc2 += g * g;
        }
      P[i].OldAcc = sqrt(acc2) / All.G;
    }

  /* the relative opening criterion walks with the accelerations just found */
  if(All.TypeOfOpeningCriterion == 1)
    {
      All.ErrTolTheta = 0;
      for(int iter = 0; gravity_tree(iter) < 0; iter++)
        ;
    }
}
