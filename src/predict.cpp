/* Drift and prediction: moving particles along the integer timeline between
 * kicks, with the predicted gas quantities that the SPH loops read, and the
 * wrapping of positions into the periodic box. */
#include <cmath>
#include <cstdio>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_cooling.h"

namespace {

/* A particle whose coordinates are no longer numbers can be neither wrapped
 * nor placed on the curve; it means the integration has broken down. */
constexpr int ENDRUN_NONFINITE_POSITION = 8271;

/* The floor of the predicted entropy: the effective equation of state at
 * the particle's density, or the minimum specific energy, whichever is
 * higher. */
double predicted_entropy_floor(int i)
{
  double floor = velta_get_eos_entropy_floor(i);
  if(All.MinEgySpec > 0)
    {
      double min_entropy = 0.6666666666666667 * All.MinEgySpec /
                           pow(SphP[i].WeightedDensity * All.cf_a3inv, 0.6666666666666667);
      if(min_entropy > floor)
        floor = min_entropy;
    }
  return floor;
}

/* Coordinates within a box or two of the box use the plain additions, so
 * that their results do not depend on the wrapping method; only particles
 * flung far out take the exact remainder first. */
double wrap_coordinate(double x, double box)
{
  if(fabs(x) >= 2 * box)
    x = fmod(x, box);
  while(x < 0)
    x += box;
  while(x >= box)
    x -= box;
  return x;
}

}  // namespace

void drift_particle(int i, integertime time1)
{
  integertime time0 = P[i].Ti_current;

  if(time1 < time0)
    {
      printf("i=%d time0=%d time1=%d\n", i, time0, time1);
      terminate_assertion("no prediction into past allowed", __func__, __FILE__, __LINE__);
    }
  if(time1 == time0)
    return;

  double dt_drift, dt_gravkick, dt_hydrokick, dt_entr;
  if(All.ComovingIntegrationOn)
    {
      dt_drift = get_drift_factor(time0, time1);
      dt_gravkick = get_gravkick_factor(time0, time1);
      dt_hydrokick = get_hydrokick_factor(time0, time1);
    }
  else
    dt_drift = dt_gravkick = dt_hydrokick = (time1 - time0) * All.Timebase_interval;
  dt_entr = (time1 - time0) * All.Timebase_interval;

  for(int k = 0; k < 3; k++)
    P[i].Pos[k] += P[i].Vel[k] * dt_drift;

  if(P[i].Type == PARTTYPE_GAS)
    {
      struct sph_particle_data *sph = &SphP[i];

      for(int k = 0; k < 3; k++)
        sph->VelPred[k] += (P[i].GravAccel[k] + P[i].GravPM[k]) * dt_gravkick + sph->HydroAccel[k] * dt_hydrokick;

      /* the floor is taken at the density of the last SPH pass, before the
       * density itself is predicted below */
      sph->EntropyPred += sph->DtEntropy * dt_entr;
      double floor = predicted_entropy_floor(i);
      if(floor > sph->EntropyPred)
        sph->EntropyPred = floor;

      /* continuity equation: d ln rho / dt = -div v */
      double compression = exp(-dt_drift * sph->DivVel);
      sph->Density *= compression;
      sph->WeightedDensity *= compression;

      sph->EntropyVarPred = pow(sph->EntropyPred, 0.6);
      sph->Pressure = pow(sph->WeightedDensity, 1.6666666666666667) * sph->EntropyPred;

      /* h follows rho^(-1/3); the clamp keeps a single long drift from
       * collapsing or inflating the smoothing sphere */
      double growth = exp(0.333333333333 * sph->DivVel * dt_drift);
      if(growth < 0.8)
        growth = 0.8;
      if(growth > 1.3)
        growth = 1.3;
      P[i].Hsml *= growth;
      if(P[i].Hsml < All.MinGasHsml)
        P[i].Hsml = All.MinGasHsml;
    }

  P[i].Ti_current = time1;
}

void move_particles(integertime time1)
{
  for(int i = 0; i < NumPart; i++)
    drift_particle(i, time1);
}

/* Wraps every position into [0, BoxSize).  A coordinate that is not a finite
 * number would never leave the wrapping loops, so it stops the run instead. */
void do_box_wrapping(void)
{
  for(int i = 0; i < NumPart; i++)
    {
      if(!std::isfinite(P[i].Pos[0]) || !std::isfinite(P[i].Pos[1]) || !std::isfinite(P[i].Pos[2]))
        {
          printf("Task=%d: particle %d (ID=%llu, Type=%d) has a position that is not a finite number: "
                 "(%g|%g|%g), vel=(%g|%g|%g); it cannot be wrapped into the box\n",
                 ThisTask, i, (unsigned long long) P[i].ID, (int) P[i].Type, P[i].Pos[0], P[i].Pos[1], P[i].Pos[2],
                 P[i].Vel[0], P[i].Vel[1], P[i].Vel[2]);
          fflush(stdout);
          endrun(ENDRUN_NONFINITE_POSITION);
        }

      for(int k = 0; k < 3; k++)
        P[i].Pos[k] = wrap_coordinate(P[i].Pos[k], All.BoxSize);
    }
}

/* Pressure-entropy SPH: P = A rho_w^gamma with the weighted density. */
double get_pressure(int i)
{
  return SphP[i].EntropyPred * pow(SphP[i].WeightedDensity, GAMMA);
}
