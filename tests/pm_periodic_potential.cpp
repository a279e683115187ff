/* The potential-only routine of the periodic mesh: a pair of particles
 * against the Fourier series of the long-range periodic potential, and the
 * same potential as the force routine's PM_Potential, added to Potential
 * without touching the mesh fields. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <string>
#include <vector>

#include "pm_isolated_support.h"

namespace {

using namespace pm_isolated_test;

TEST(PmPeriodicPotential, PairMatchesTheLongRangePeriodicPotential)
{
  init_meshes_once();
  // Separations in box units, from near to far; each is checked against its own series value
  // pot_pair.
  const double offsets[][3] = {{1, 0, 0}, {3, 0, 0}, {0, 6, 0}, {2, 2, 0}, {4, -4, 4}, {0, 0, 10}, {16, 0, 0}};
  const double zero[3] = {0, 0, 0};
  // The series at zero separation: each particle also feels its own mass through the mesh, so the
  // expected potential mixes this with pot_pair.
  const double pot_self = periodic_long_range_potential(zero, BOX, All.Asmth[0]);
  for(const auto &d : offsets)
    {
      double pot_pair = periodic_long_range_potential(d, BOX, All.Asmth[0]);
      double ratio_sum = 0;
      int count = 0;
      // Eight placements of the same pair, averaged below, so the ratio does not hang on where the
      // pair falls among the mesh cells.
      for(int k = 0; k < 8; k++)
        {
          double base[3], other[3];
          for(int a = 0; a < 3; a++)
            {
              // Bit a of k adds 0.5 along axis a; k = 5 gives base (5.75, 12.25, 19.75).
              base[a] = 5 + 7 * a + 0.25 + 0.5 * ((k >> a) & 1);
              other[a] = base[a] + d[a];
            }
          std::vector<Particle> set = {{{base[0], base[1], base[2]}, 2.0, 1, 0},
                                       {{other[0], other[1], other[2]}, 1.0, 2, 0}};
          load(set);
          for(int i = 0; i < NumPart; i++)
            {
              P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = 0;
              P[i].PM_Potential = 0;
              // Potential starts at 3.0 so the checks see that pmpotential_periodic adds to it
              // rather than overwriting it.
              P[i].Potential = 3.0;
            }
          pmforce_periodic(0, nullptr);
          std::vector<double> force_potential(NumPart);
          for(int i = 0; i < NumPart; i++)
            {
              force_potential[i] = P[i].PM_Potential;
              // Sentinels: the potential routine must leave the force routine's fields at -1.
              P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = P[i].PM_Potential = -1.0;
            }
          pmpotential_periodic();

          for(int i = 0; i < NumPart; i++)
            {
              for(int a = 0; a < 3; a++)
                EXPECT_EQ(P[i].GravPM[a], -1.0);
              EXPECT_EQ(P[i].PM_Potential, -1.0);
              /* the normalisation applied before the inverse transform instead of after it */
              EXPECT_NEAR(P[i].Potential - 3.0, force_potential[i], 1e-5 * std::fabs(force_potential[i]));
            }

          for(size_t member = 0; member < 2; member++)
            {
              double acc[3], potential;
              fetch_member(member, acc, &potential, true);
              double m_other = member ? 2.0 : 1.0, m_self = 3 - m_other;
              // Expected potential of one member: the other's mass times pot_pair plus its own
              // mass times pot_self.
              ratio_sum += (potential - 3.0) / (m_other * pot_pair + m_self * pot_self);
              count++;
            }
          myfree(P);
        }
      // The mean ratio over the eight placements must be 1 within 1%.
      EXPECT_NEAR(ratio_sum / count, 1.0, 0.01) << "offset (" << d[0] << "," << d[1] << "," << d[2] << ")";
    }
}

}  // namespace
