/* Short-range tree gravity. */
#include "allvars.h"
#include "proto.h"

/* The softenings are fixed in comoving units early on and capped at a fixed
 * physical length later, when a comoving softening would grow beyond it. */
void set_softenings(void)
{
  const double comoving[PARTTYPE_COUNT] = {All.SofteningGas,   All.SofteningHalo,  All.SofteningDisk,
                                           All.SofteningBulge, All.SofteningStars, All.SofteningBndry};
  const double max_physical[PARTTYPE_COUNT] = {All.SofteningGasMaxPhys,   All.SofteningHaloMaxPhys,
                                               All.SofteningDiskMaxPhys,  All.SofteningBulgeMaxPhys,
                                               All.SofteningStarsMaxPhys, All.SofteningBndryMaxPhys};

  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      if(All.ComovingIntegrationOn && comoving[type] * All.Time > max_physical[type])
        All.SofteningTable[type] = max_physical[type] / All.Time;
      else
        All.SofteningTable[type] = comoving[type];

      All.ForceSoftening[type] = 2.8 * All.SofteningTable[type];
    }

  All.MinGasHsml = All.MinGasHsmlFractional * All.ForceSoftening[0];
}
