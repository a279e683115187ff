/* Thermal feedback of black holes: the temperature to which a black hole
 * heats its gas neighbours, set by the feedback mode. */
#include <cmath>
#include <cstdio>

#include "../allvars.h"
#include "../proto.h"

namespace {

constexpr int ENDRUN_INVALID_MODE = -31415;

}  // namespace

double velta_bh_feedback_temperature(double BH_Mass, double HaloTvir, double BH_Mdot)
{
  double x;
  switch(All.velta_bh_feedback_mode)
    {
      case CONSTANT:
        return All.BlackHoleConstantHeatTemp;
      case TVIR_DEPENDANT:
        x = HaloTvir;
        break;
      case MASS_DEPENDANT:
        x = BH_Mass;
        break;
      case MDOT_DEPENDANT:
        x = BH_Mdot;
        break;
      default:
        printf("The impossible has happend: Invalid value for velta_bh_feedback_mode.");
        fflush(stdout);
        endrun(ENDRUN_INVALID_MODE);
    }

  const double t_min = All.BlackHoleMinHeatTemp, t_max = All.BlackHoleMaxHeatTemp;
  const double l_min = All.BlackHoleMinHeatLimit, l_max = All.BlackHoleMaxHeatLimit;
  if(x < l_min)
    return t_min;
  if(x > l_max)
    return t_max;
  /* the straight line through (l_min, t_min) and (l_max, t_max) */
  return x * (t_max - t_min) / (l_max - l_min) + (t_min * l_max - t_max * l_min) / (l_max - l_min);
}
