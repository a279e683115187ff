/* The two half kicks of a kick-drift-kick step: the particle kicks of the
 * active particles with the short-range and hydrodynamic accelerations, the
 * mesh kicks of all particles over the halves of the mesh step, and the
 * entropy floors applied after every kick. */
#include <cmath>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_cooling.h"

/* Kicks and the entropy integrate in the timeline variable (ln a when
 * comoving); the velocity kicks take the cosmological weights of the
 * interval. */
kick_factors get_kick_factors(integertime t0, integertime t1)
{
  kick_factors f;
  f.entr = (t1 - t0) * All.Timebase_interval;
  if(All.ComovingIntegrationOn)
    {
      f.gravkick = get_gravkick_factor(t0, t1);
      f.hydrokick = get_hydrokick_factor(t0, t1);
    }
  else
    f.gravkick = f.hydrokick = f.entr;
  return f;
}

namespace {

integertime step_of_bin(int bin)
{
  return bin ? ((integertime) 1 << bin) : 0;
}

/* Every velocity change also goes into dp, the momentum that the tree nodes
 * have not yet been told about. */
void add_velocity(int i, const MyFloat *accel, double factor)
{
  for(int k = 0; k < 3; k++)
    {
      double dv = accel[k] * factor;
      P[i].Vel[k] += dv;
      P[i].dp[k] += dv * P[i].Mass;
    }
}

void do_the_kick(int i, integertime t0, integertime t1)
{
  kick_factors f = get_kick_factors(t0, t1);

  add_velocity(i, P[i].GravAccel, f.gravkick);

  if(P[i].Type == PARTTYPE_GAS)
    {
      add_velocity(i, SphP[i].HydroAccel, f.hydrokick);

      /* strong cooling would drive an explicit update negative: a single
       * kick may at most halve the entropy */
      double entropy = SphP[i].Entropy;
      double next = entropy + SphP[i].DtEntropy * f.entr;
      SphP[i].Entropy = next > 0.5 * entropy ? next : 0.5 * entropy;

      check_particle_for_temperature_minimum(i);
    }
}

/* The long-range force changes slowly, so it is applied to every particle
 * over the mesh step, whatever the particle's own step. */
void do_mesh_kick(integertime t0, integertime t1)
{
  double factor = All.ComovingIntegrationOn ? get_gravkick_factor(t0, t1) : (t1 - t0) * All.Timebase_interval;

  for(int i = 0; i < NumPart; i++)
    add_velocity(i, P[i].GravPM, factor);
}

}  // namespace

/* Applies the minimum-energy floor and the floor of the effective equation
 * of state to the integrated entropy.  A floor that binds also stops the
 * entropy rate, so that the predictions until the next kick do not sink
 * below it again. */
void check_particle_for_temperature_minimum(int i)
{
  if(All.MinEgySpec != 0)
    {
      double min_entropy = 0.6666666666666667 * All.MinEgySpec /
                           pow(SphP[i].WeightedDensity * All.cf_a3inv, 0.6666666666666667);
      if(min_entropy > SphP[i].Entropy)
        {
          SphP[i].Entropy = min_entropy;
          SphP[i].DtEntropy = 0;
        }
    }

  double eos_floor = velta_get_eos_entropy_floor(i);
  if(eos_floor > SphP[i].Entropy)
    {
      SphP[i].Entropy = eos_floor;
      SphP[i].DtEntropy = 0;
    }
}

/* First half of the step just assigned: [Ti_begstep, Ti_begstep + s/2]. */
void do_first_halfstep_kick(void)
{
  if(All.PM_Ti_begstep == All.Ti_Current)
    {
      integertime half = (All.PM_Ti_endstep - All.PM_Ti_begstep) / 2;
      do_mesh_kick(All.PM_Ti_begstep, All.PM_Ti_begstep + half);
    }

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      integertime step = step_of_bin(P[i].TimeBin);
      do_the_kick(i, P[i].Ti_begstep, P[i].Ti_begstep + step / 2);
    }
  SecondHalfKickDone = 0;
}

/* Second half of the step that ends now, [Ti_begstep + s/2, Ti_begstep + s],
 * with the forces of the new synchronisation point; afterwards the
 * predicted gas quantities start again from the integrated ones. */
void do_second_halfstep_kick(void)
{
  if(All.PM_Ti_endstep == All.Ti_Current)
    {
      integertime half = (All.PM_Ti_endstep - All.PM_Ti_begstep) / 2;
      do_mesh_kick(All.PM_Ti_begstep + half, All.PM_Ti_begstep + 2 * half);
    }

  for(int i = FirstActiveParticle; i >= 0; i = NextActiveParticle[i])
    {
      integertime step = step_of_bin(P[i].TimeBin);
      do_the_kick(i, P[i].Ti_begstep + step / 2, P[i].Ti_begstep + step);

      if(P[i].Type == PARTTYPE_GAS)
        {
          struct sph_particle_data *sph = &SphP[i];
          for(int k = 0; k < 3; k++)
            sph->VelPred[k] = P[i].Vel[k];
          sph->EntropyPred = sph->Entropy;
          sph->EntropyVarPred = pow(sph->Entropy, 0.6);
          sph->Pressure = get_pressure(i);
        }
    }
  SecondHalfKickDone = 1;
}

/* The kick factors that carry particle i from the state it holds to
 * Ti_Current, the particle left as it is: a particle carries its velocity
 * and entropy from the middle of its step, so they run from there to the
 * current tick (a step that begins now is taken back to its start).  A
 * step that ends now has had its second half kick once SecondHalfKickDone
 * is set, and then carries nothing; adding it again would count it twice. */
kick_factors get_kick_factors_to_current_time(int i)
{
  integertime step = step_of_bin(P[i].TimeBin);
  integertime from = P[i].Ti_begstep + step / 2;
  if(SecondHalfKickDone && P[i].Ti_begstep + step == All.Ti_Current)
    from = All.Ti_Current;
  return get_kick_factors(from, All.Ti_Current);
}

/* The velocity (code units, as Vel) that particle i has at Ti_Current: the
 * half kick from its own state with the accelerations of its last force
 * computation, and the mesh kick likewise from the middle of the mesh step.
 * Outputs, the catalogues written with them and the energy statistics take
 * their velocities from here. */
void get_velocity_at_current_time(int i, double *v)
{
  kick_factors f = get_kick_factors_to_current_time(i);

  integertime pm_from = (All.PM_Ti_begstep + All.PM_Ti_endstep) / 2;
  if(SecondHalfKickDone && All.PM_Ti_endstep == All.Ti_Current)
    pm_from = All.Ti_Current;
  double pm_kick = get_kick_factors(pm_from, All.Ti_Current).gravkick;

  for(int k = 0; k < 3; k++)
    {
      v[k] = P[i].Vel[k] + P[i].GravAccel[k] * f.gravkick + P[i].GravPM[k] * pm_kick;
      if(P[i].Type == PARTTYPE_GAS)
        v[k] += SphP[i].HydroAccel[k] * f.hydrokick;
    }
}
