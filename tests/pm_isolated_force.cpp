/* The isolated-mesh force alone against the analytic force between the two
 * split scales, its potential (zero mode included: an isolated mesh has an
 * absolute potential), the types that deposit but receive nothing, and
 * momentum conservation. */
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "pm_isolated_support.h"

namespace {

using namespace pm_isolated_test;

void clear_mesh_fields()
{
  for(int i = 0; i < NumPart; i++)
    {
      P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = 0;
      P[i].PM_Potential = 0;
      P[i].Potential = 0;
    }
}

/* places the region around the loaded set and builds its kernel */
void place_region()
{
  pm_init_regionsize();
  pm_setup_nonperiodic_kernel();
}

/* Two massless markers of the region's types fix the region, a cube of
 * side 6 around the centre of the box, and with it the isolated mesh; a
 * mass-2 and a mass-1 particle are placed in it at separations from inside
 * Asmth[1] to where the force between the split scales has died out, in
 * four directions and at eight sub-cell placements of the isolated mesh
 * each.  The mesh force depends on where the pair sits within the cells;
 * averaged over the placements it must match the analytic force between
 * the split scales within 2% (4% closer than four cells) wherever that
 * force is more than a tenth of the Newtonian one, and no single placement
 * may be off by more than 2% of the Newtonian force.  The same holds for the potential (self
 * term included), which the potential-only routine must reproduce. */
TEST(PmIsolatedForce, PairMatchesTheForceBetweenTheSplitScales)
{
  init_meshes_once();
  const std::vector<Particle> markers = {{{13.5, 13.5, 13.5}, 0.0, 1, 0}, {{18.5, 18.5, 18.5}, 0.0, 1, 0}};
  load(markers);
  place_region();
  const double h = All.TotalMeshSize[1] / GRID;
  double corner[3] = {All.Corner[1][0], All.Corner[1][1], All.Corner[1][2]};
  myfree(P);

  const double dirs[][3] = {{1, 0, 0}, {0, 1, 1}, {1, 1, 1}, {0.3, -1, 0.5}};
  const double separations[] = {0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4};
  std::mt19937_64 rng(77);
  std::uniform_int_distribution<int> cell(0, 1);

  for(const auto &dir : dirs)
    for(double sep : separations)
      {
        double ratio_sum = 0, pot_ratio_sum = 0, worst = 0, ref_fraction = 0;
        int count = 0;
        for(int k = 0; k < 8; k++)
          {
            double base[3], other[3], d[3];
            double len = norm(dir);
            for(int a = 0; a < 3; a++)
              {
                /* the sub-cell offsets of a 2^3 grid in a random cell of the isolated mesh near the centre */
                int sub = (k >> a) & 1;
                d[a] = sep * dir[a] / len;
                double centre = 16 - 0.5 * d[a];
                int c = (int) std::floor((centre - corner[a]) / h) - 1 + cell(rng);
                base[a] = corner[a] + (c + 0.25 + 0.5 * sub) * h;
                other[a] = base[a] + d[a];
              }
            std::vector<Particle> set = markers;
            set.push_back({{base[0], base[1], base[2]}, 2.0, 1, 0});
            set.push_back({{other[0], other[1], other[2]}, 1.0, k % 2 ? 4 : 0, 0});
            load(set);
            clear_mesh_fields();
            ASSERT_EQ(pmforce_nonperiodic(1), 0);
            ASSERT_EQ(pmpotential_nonperiodic(1), 0);

            double ref[3];
            between_scales_acceleration(d, All.Asmth[1], All.Asmth[0], ref);
            double newton = 1 / (sep * sep);
            ref_fraction = norm(ref) / newton;
            double pot_self = between_scales_potential(0, All.Asmth[1], All.Asmth[0]);
            double pot_pair = between_scales_potential(sep, All.Asmth[1], All.Asmth[0]);

            for(size_t member = 2; member < 4; member++)
              {
                double acc[3], pot, pot_only[3], potential;
                fetch_member(member, acc, &pot);
                fetch_member(member, pot_only, &potential, true);
                /* member 3 sits at +d from member 2; accelerations scale with the other's mass */
                double m_other = member == 3 ? 2.0 : 1.0, m_self = 3 - m_other, sign = member == 3 ? 1 : -1;
                double err2 = 0, along = 0, ref2 = 0;
                for(int a = 0; a < 3; a++)
                  {
                    double expect = sign * m_other * ref[a];
                    err2 += (acc[a] - expect) * (acc[a] - expect);
                    along += acc[a] * expect;
                    ref2 += expect * expect;
                  }
                ratio_sum += along / ref2;
                worst = std::max(worst, std::sqrt(err2) / (m_other * newton));
                pot_ratio_sum += pot / (m_other * pot_pair + m_self * pot_self);
                count++;
                EXPECT_EQ(potential, pot) << "the potential-only routine differs";
              }
            myfree(P);
          }

        std::string where = "separation " + std::to_string(sep) + " along (" + std::to_string(dir[0]) + "," +
                            std::to_string(dir[1]) + "," + std::to_string(dir[2]) + ")";
        if(ref_fraction > 0.1)
          {
            /* closer than four cells the cloud-in-cell mesh force falls short by up to about 3.5% */
            double mean_allowed = sep < 4 * h ? 0.04 : 0.02;
            EXPECT_NEAR(ratio_sum / count, 1.0, mean_allowed) << where;
          }
        EXPECT_LT(worst, 0.02) << where;
        EXPECT_NEAR(pot_ratio_sum / count, 1.0, 0.02) << where;
      }
}

/* Particles exactly on the corners of the region cube, where their cloud-
 * in-cell cells reach the first and the last differenced cell of the mesh,
 * feel a close partner as they would anywhere else on the mesh: an isolated
 * mesh is invariant under shifts by whole cells, so the pair moved five
 * cells inwards must feel the same force, within 2% of the Newtonian force
 * of the analytic one.  A region larger than the box, whose mesh would see
 * particles across a face of the box a box length away, takes no isolated
 * mesh at all: the pair on its corners receives exactly nothing. */
TEST(PmIsolatedForce, ParticlesOnTheRegionCornersGetTheirForce)
{
  init_meshes_once();
  const double marker_ranges[][2] = {{13.5, 18.5}, {-20, 50}};
  for(const auto &range : marker_ranges)
    {
      const std::vector<Particle> markers = {{{range[0], range[0], range[0]}, 0.0, 1, 0},
                                             {{range[1], range[1], range[1]}, 0.0, 1, 0}};
      load(markers);
      place_region();
      double lo[3], hi[3], h = All.TotalMeshSize[1] / GRID;
      for(int a = 0; a < 3; a++)
        {
          lo[a] = All.Xmintot[1][a];
          hi[a] = All.Xmaxtot[1][a];
        }
      myfree(P);

      const double step[3] = {1.1 * h, 0.6 * h, 1.4 * h};
      for(int upper = 0; upper < 2; upper++)
        {
          /* the corner particle, of mass 1, and its partner of mass 2 one step inwards */
          const double *corner = upper ? hi : lo;
          double inwards = upper ? -1 : 1;
          double acc[2][2][3];
          for(int shifted = 0; shifted < 2; shifted++)
            {
              double shift = shifted ? 5 * h : 0;
              std::vector<Particle> set = markers;
              Particle first = {{0, 0, 0}, 1.0, upper ? 1 : 4, 0}, second = {{0, 0, 0}, 2.0, upper ? 0 : 1, 0};
              for(int a = 0; a < 3; a++)
                {
                  first.pos[a] = corner[a] + inwards * shift;
                  second.pos[a] = first.pos[a] + inwards * step[a];
                }
              set.push_back(first);
              set.push_back(second);
              load(set);
              clear_mesh_fields();
              ASSERT_EQ(pmforce_nonperiodic(1), 0);
              fetch_member(2, acc[shifted][0], nullptr);
              fetch_member(3, acc[shifted][1], nullptr);
              myfree(P);
            }

          for(int member = 0; member < 2; member++)
            {
              /* offset from the partner, and the partner's mass */
              double sign = member ? inwards : -inwards, m = member ? 1.0 : 2.0;
              double d[3] = {sign * step[0], sign * step[1], sign * step[2]}, r = norm(d), ref[3];
              std::string where = std::string(upper ? "upper" : "lower") + " corner, member " +
                                  std::to_string(member) + ", markers from " + std::to_string(range[0]);
              for(int a = 0; a < 3; a++)
                EXPECT_NEAR(acc[0][member][a], acc[1][member][a], 1e-4 * m / (r * r)) << where;
              if(range[0] < 0)
                {
                  EXPECT_EQ(All.Asmth[1], All.Asmth[0]) << where;
                  for(int a = 0; a < 3; a++)
                    EXPECT_EQ(acc[0][member][a], 0.0) << where;
                }
              else
                {
                  EXPECT_LT(All.Asmth[1], All.Asmth[0]) << where;
                  between_scales_acceleration(d, All.Asmth[1], All.Asmth[0], ref);
                  double err[3] = {acc[0][member][0] - m * ref[0], acc[0][member][1] - m * ref[1],
                                   acc[0][member][2] - m * ref[2]};
                  EXPECT_LT(norm(err), 0.02 * m / (r * r)) << where;
                }
            }
        }
    }
}

/* A low-resolution dark-matter particle and a black hole inside the mesh
 * add their mass, but only the particles of the region's types receive
 * force and potential; a black hole outside the mesh adds nothing. */
TEST(PmIsolatedForce, OtherTypesDepositButReceiveNothing)
{
  init_meshes_once();
  const double heavy[3] = {13.1, 12.6, 12.2};
  std::vector<Particle> set = {{{11.3, 12.4, 12.9}, 1.0, 1, 0},
                               {{14.2, 13.8, 11.6}, 1.0, 1, 0},
                               {{heavy[0], heavy[1], heavy[2]}, 5.0, 2, 0},
                               {{12.4, 12.0, 13.3}, 3.0, 5, 0}};
  double results[2][2][4]; /* without and with a far black hole; members 0 and 1 */
  for(int pass = 0; pass < 2; pass++)
    {
      std::vector<Particle> run = set;
      if(pass)
        run.push_back({{29.0, 2.0, 30.0}, 50.0, 5, 0});
      load(run);
      place_region();
      for(int i = 0; i < NumPart; i++)
        {
          P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = 0;
          P[i].PM_Potential = 0;
          if(!pmforce_is_particle_high_res(P[i].Type, P[i].Pos))
            P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = P[i].PM_Potential = 0.125;
        }
      ASSERT_EQ(pmforce_nonperiodic(1), 0);

      for(size_t k = 2; k < run.size(); k++)
        {
          double acc[3], pot;
          fetch_member(k, acc, &pot);
          for(int a = 0; a < 3; a++)
            EXPECT_EQ(acc[a], 0.125) << "member " << k;
          EXPECT_EQ(pot, 0.125) << "member " << k;
        }
      for(size_t k = 0; k < 2; k++)
        fetch_member(k, results[pass][k], &results[pass][k][3]);

      /* the heavy particles dominate the force on member 0 */
      double expect[3] = {0, 0, 0};
      for(size_t k = 1; k < 4; k++)
        {
          double d[3], ref[3];
          for(int a = 0; a < 3; a++)
            d[a] = set[0].pos[a] - set[k].pos[a];
          between_scales_acceleration(d, All.Asmth[1], All.Asmth[0], ref);
          for(int a = 0; a < 3; a++)
            expect[a] += set[k].mass * ref[a];
        }
      double err[3] = {results[pass][0][0] - expect[0], results[pass][0][1] - expect[1],
                       results[pass][0][2] - expect[2]};
      EXPECT_LT(norm(err), 0.05 * norm(expect));
      myfree(P);
    }

  for(int k = 0; k < 2; k++)
    for(int a = 0; a < 4; a++)
      EXPECT_EQ(results[1][k][a], results[0][k][a]) << "the far black hole changed member " << k;
}

/* The kernel is even and the difference odd, and assignment and
 * interpolation share their weights: the mass-weighted sum of the isolated
 * accelerations of a clustered cloud vanishes. */
TEST(PmIsolatedForce, TotalMomentumIsConserved)
{
  init_meshes_once();
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Particle> set;
  for(int k = 0; k < 400; k++)
    {
      double size = k % 3 ? 1.5 : 6.0;
      const int types[] = {0, 1, 4};
      set.push_back({{12 + size * unit(rng), 13 + size * unit(rng), 11 + size * unit(rng)}, 0.5 + unit(rng),
                     types[k % 3], 0});
    }
  load(set);
  place_region();
  clear_mesh_fields();
  ASSERT_EQ(pmforce_nonperiodic(1), 0);

  double local[6] = {0, 0, 0, 0, 0, 0}, sum[6];
  for(int i = 0; i < NumPart; i++)
    for(int a = 0; a < 3; a++)
      {
        local[a] += P[i].Mass * P[i].GravPM[a];
        local[3 + a] += P[i].Mass * std::fabs(P[i].GravPM[a]);
      }
  MPI_Allreduce(local, sum, 6, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  for(int a = 0; a < 3; a++)
    {
      EXPECT_GT(sum[3 + a], 0);
      EXPECT_LT(std::fabs(sum[a]), 1e-5 * sum[3 + a]) << "axis " << a;
    }
  myfree(P);
}

}  // namespace
