/* Global quantities of the simulated system (mass, energies, momentum,
 * angular momentum, centre of mass, in total and per particle type) and the
 * energy log written from them. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

double magnitude(const double *v)
{
  return sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

}  // namespace

/* The measurement sees every particle at the current tick without touching
 * it: velocities and entropies carry what is due from the particle's state
 * to Ti_Current.  The statistics are taken at the top of the loop, after the
 * second half kick of the steps that end now. */
void compute_global_quantities_of_system(void)
{
  double a1 = 1, a2 = 1, a3 = 1;
  if(All.ComovingIntegrationOn)
    {
      a1 = All.Time;
      a2 = All.Time * All.Time;
      a3 = All.Time * All.Time * All.Time;
    }

  struct state_of_system sys;
  memset(&sys, 0, sizeof(sys));

  for(int i = 0; i < NumPart; i++)
    {
      int t = P[i].Type;

      sys.MassComp[t] += P[i].Mass;
      sys.EnergyPotComp[t] += 0.5 * P[i].Mass * P[i].Potential / a1;

      double v[3];
      get_velocity_at_current_time(i, v);

      sys.EnergyKinComp[t] += 0.5 * P[i].Mass * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) / a2;

      if(t == PARTTYPE_GAS)
        {
          double entropy = SphP[i].Entropy + SphP[i].DtEntropy * get_kick_factors_to_current_time(i).entr;
          sys.EnergyIntComp[0] +=
              P[i].Mass * entropy / 0.6666666666666667 * pow(SphP[i].WeightedDensity / a3, 0.6666666666666667);
        }

      const double *x = P[i].Pos;
      for(int k = 0; k < 3; k++)
        {
          sys.MomentumComp[t][k] += P[i].Mass * v[k];
          sys.CenterOfMassComp[t][k] += P[i].Mass * x[k];
        }
      sys.AngMomentumComp[t][0] += P[i].Mass * (x[1] * v[2] - x[2] * v[1]);
      sys.AngMomentumComp[t][1] += P[i].Mass * (x[2] * v[0] - x[0] * v[2]);
      sys.AngMomentumComp[t][2] += P[i].Mass * (x[0] * v[1] - x[1] * v[0]);
    }

  MPI_Reduce(sys.MassComp, SysState.MassComp, PARTTYPE_COUNT, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  MPI_Reduce(sys.EnergyPotComp, SysState.EnergyPotComp, PARTTYPE_COUNT, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  MPI_Reduce(sys.EnergyIntComp, SysState.EnergyIntComp, PARTTYPE_COUNT, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  MPI_Reduce(sys.EnergyKinComp, SysState.EnergyKinComp, PARTTYPE_COUNT, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
  MPI_Reduce(&sys.MomentumComp[0][0], &SysState.MomentumComp[0][0], PARTTYPE_COUNT * 4, MPI_DOUBLE, MPI_SUM, 0,
             MPI_COMM_WORLD);
  MPI_Reduce(&sys.AngMomentumComp[0][0], &SysState.AngMomentumComp[0][0], PARTTYPE_COUNT * 4, MPI_DOUBLE, MPI_SUM,
             0, MPI_COMM_WORLD);
  MPI_Reduce(&sys.CenterOfMassComp[0][0], &SysState.CenterOfMassComp[0][0], PARTTYPE_COUNT * 4, MPI_DOUBLE,
             MPI_SUM, 0, MPI_COMM_WORLD);

  if(ThisTask == 0)
    {
      struct state_of_system &s = SysState;
      s.Mass = s.EnergyKin = s.EnergyPot = s.EnergyInt = s.EnergyTot = 0;
      for(int k = 0; k < 4; k++)
        s.Momentum[k] = s.AngMomentum[k] = s.CenterOfMass[k] = 0;

      for(int t = 0; t < PARTTYPE_COUNT; t++)
        {
          s.EnergyTotComp[t] = s.EnergyKinComp[t] + s.EnergyPotComp[t] + s.EnergyIntComp[t];
          s.Mass += s.MassComp[t];
          s.EnergyKin += s.EnergyKinComp[t];
          s.EnergyPot += s.EnergyPotComp[t];
          s.EnergyInt += s.EnergyIntComp[t];
          s.EnergyTot += s.EnergyTotComp[t];
          for(int k = 0; k < 3; k++)
            {
              s.Momentum[k] += s.MomentumComp[t][k];
              s.AngMomentum[k] += s.AngMomentumComp[t][k];
              s.CenterOfMass[k] += s.CenterOfMassComp[t][k];
            }
        }

      for(int t = 0; t < PARTTYPE_COUNT; t++)
        if(s.MassComp[t] > 0)
          for(int k = 0; k < 3; k++)
            s.CenterOfMassComp[t][k] /= s.MassComp[t];
      if(s.Mass > 0)
        for(int k = 0; k < 3; k++)
          s.CenterOfMass[k] /= s.Mass;

      for(int t = 0; t < PARTTYPE_COUNT; t++)
        {
          s.MomentumComp[t][3] = magnitude(s.MomentumComp[t]);
          s.AngMomentumComp[t][3] = magnitude(s.AngMomentumComp[t]);
          s.CenterOfMassComp[t][3] = magnitude(s.CenterOfMassComp[t]);
        }
      s.Momentum[3] = magnitude(s.Momentum);
      s.AngMomentum[3] = magnitude(s.AngMomentum);
      s.CenterOfMass[3] = magnitude(s.CenterOfMass);
    }

  MPI_Bcast(&SysState, sizeof(SysState), MPI_BYTE, 0, MPI_COMM_WORLD);
}

/* One line of the energy log: time, the total thermal, potential and kinetic
 * energies, the same three per type, then the mass per type. */
void energy_statistics(void)
{
  if(ThisTask != 0)
    return;

  const struct state_of_system &s = SysState;
  fprintf(FdEnergy, "%g %g %g %g", All.Time, s.EnergyInt, s.EnergyPot, s.EnergyKin);
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    fprintf(FdEnergy, " %g %g %g", s.EnergyIntComp[t], s.EnergyPotComp[t], s.EnergyKinComp[t]);
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    fprintf(FdEnergy, " %g", s.MassComp[t]);
  fprintf(FdEnergy, "\n");
  fflush(FdEnergy);
}

/* At most one line per step, however many intervals have passed, so the
 * statistics clock may fall behind Time when steps are long. */
void compute_statistics(void)
{
  if(All.Time - All.TimeLastStatistics >= All.TimeBetStatistics)
    {
      compute_global_quantities_of_system();
      energy_statistics();
      All.TimeLastStatistics += All.TimeBetStatistics;
    }
}
