/* Black-hole heating: the heating temperature per mode at and around its
 * limits. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blackhole_support.h"
#include "proto.h"

namespace {

TEST(BlackHoleHeating, TemperaturePerModeAtAndAroundItsLimits)
{
  bh_test_settings();
  All.BlackHoleConstantHeatTemp = 3e8;
  All.BlackHoleMinHeatTemp = 1e7;
  All.BlackHoleMaxHeatTemp = 1e9;
  All.BlackHoleMinHeatLimit = 2e5;
  All.BlackHoleMaxHeatLimit = 4e6;

  All.velta_bh_feedback_mode = CONSTANT;
  EXPECT_EQ(velta_bh_feedback_temperature(1, 1e9, 1e3), 3e8);

  const double lmin = 2e5, lmax = 4e6, tmin = 1e7, tmax = 1e9;
  const double xs[] = {0, lmin * 0.999, lmin, 1e6, 3e6, lmax, lmax * 1.001, 1e12};
  const VeltaBlackHoleFeedbackMode modes[] = {TVIR_DEPENDANT, MASS_DEPENDANT, MDOT_DEPENDANT};
  for(VeltaBlackHoleFeedbackMode mode : modes)
    for(double x : xs)
      {
        SCOPED_TRACE(std::to_string(mode) + " at " + std::to_string(x));
        All.velta_bh_feedback_mode = mode;
        double want = x < lmin ? tmin : (x > lmax ? tmax : tmin + (x - lmin) / (lmax - lmin) * (tmax - tmin));
        /* the quantity of the mode decides, the other two do not */
        double other = 7.5e5;
        double bh_mass = mode == MASS_DEPENDANT ? x : other;
        double tvir = mode == TVIR_DEPENDANT ? x : other;
        double mdot = mode == MDOT_DEPENDANT ? x : other;
        EXPECT_NEAR(velta_bh_feedback_temperature(bh_mass, tvir, mdot), want, 1e-12 * want);
      }
}

}  // namespace
