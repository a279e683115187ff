/* Cell search and multilinear interpolation: the clamps at both ends of an
 * axis, cells and fractions inside it, and the interpolations against
 * multilinear functions, which they must reproduce exactly (to the
 * precision they work in), with the collapsed axes of the 4-D form. */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "proto.h"

namespace {

struct IndexCase {
  const char *what;
  double x;
  int cell;
  float fraction;
};

TEST(TableInterpolation, CellSearchClampsBothEndsAndFindsInteriorCells)
{
  const float axis[4] = {0, 1, 2, 3};
  const IndexCase cases[] = {
      {"middle of a cell", 1.5, 1, 0.5f},
      {"half the tolerance above the first node", 0.5e-4, 0, 0.0f},
      {"far below the axis", -7, 0, 0.0f},
      {"half the tolerance below the last node", 3 - 0.5e-4, 2, 1.0f},
      {"far above the axis", 9, 2, 1.0f},
      {"on an interior node", 2.0, 2, 0.0f},
      {"twice the tolerance above the first node", 2e-4, 0, 2e-4f},
      {"twice the tolerance below the last node", 3 - 2e-4, 2, 1 - 2e-4f},
  };
  for(const IndexCase &c : cases)
    {
      int i = -1;
      float dx = -1;
      get_index_1d(axis, 4, c.x, &i, &dx);
      EXPECT_EQ(i, c.cell) << c.what;
      EXPECT_NEAR(dx, c.fraction, 1e-6) << c.what;
    }
}

TEST(TableInterpolation, CellSearchOnALogarithmicAxisAndOnTwoNodes)
{
  /* a cooling-like axis: log10 T from 2 to 9.5 in steps of 0.05 */
  std::vector<float> axis(151);
  for(int k = 0; k < 151; k++)
    axis[k] = (float)(2 + 0.05 * k);
  for(double x = 2.01; x < 9.49; x += 0.0731)
    {
      int i;
      float dx;
      get_index_1d(axis.data(), 151, x, &i, &dx);
      ASSERT_GE(i, 0);
      ASSERT_LE(i, 149);
      EXPECT_NEAR(axis[i] + dx * 0.05, x, 2e-5) << "x = " << x;
      EXPECT_GE(dx, -1e-5);
      EXPECT_LE(dx, 1 + 1e-5);
    }

  const float two[2] = {-1, 1};
  for(double x : {-5.0, -0.5, 0.0, 0.99, 7.0})
    {
      int i;
      float dx;
      get_index_1d(two, 2, x, &i, &dx);
      EXPECT_EQ(i, 0) << x;
      float expected = x <= -1 ? 0 : (x >= 1 ? 1 : (float)((x + 1) / 2));
      EXPECT_NEAR(dx, expected, 1e-6) << x;
    }
}

TEST(TableInterpolation, NotANumberStillGivesACellInsideTheTable)
{
  const float axis[4] = {0, 1, 2, 3};
  int i = -1;
  float dx = -1;
  get_index_1d(axis, 4, std::numeric_limits<double>::quiet_NaN(), &i, &dx);
  EXPECT_GE(i, 0);
  EXPECT_LE(i, 2);
  EXPECT_GE(dx, 0);
  EXPECT_LE(dx, 1);
}

/* a multilinear function of four variables: interpolation on its nodes
 * must give it back exactly at any point */
double f4(double x, double y, double z, double w)
{
  return 1.5 + 0.25 * x - 0.5 * y + 0.125 * z + 2 * w + 0.0625 * x * y - 0.25 * z * w + 0.5 * x * y * z * w -
         0.125 * y * z;
}

TEST(TableInterpolation, MultilinearFunctionsAreReproduced)
{
  const int n = 3;
  /* nested row pointers as the model holds its tables: t[i][j][k][l] */
  std::vector<float> flat4(n * n * n * n);
  std::vector<float *> rows3(n * n * n);
  std::vector<float **> rows2(n * n);
  std::vector<float ***> rows1(n);
  std::vector<double> flat2d(n * n);
  std::vector<double *> rows2d(n);
  for(int i = 0; i < n; i++)
    {
      rows1[i] = &rows2[i * n];
      rows2d[i] = &flat2d[i * n];
      for(int j = 0; j < n; j++)
        {
          rows2[i * n + j] = &rows3[(i * n + j) * n];
          flat2d[i * n + j] = f4(i, j, 0, 0);
          for(int k = 0; k < n; k++)
            {
              rows3[(i * n + j) * n + k] = &flat4[((i * n + j) * n + k) * n];
              for(int l = 0; l < n; l++)
                flat4[((i * n + j) * n + k) * n + l] = (float)f4(i, j, k, l);
            }
        }
    }
  float ****t4 = rows1.data();

  const float fr[] = {0, 0.25f, 0.5f, 0.9f, 1};
  for(float dx : fr)
    for(float dy : fr)
      for(float dz : fr)
        for(float dw : fr)
          {
            EXPECT_NEAR(interpol_4d(t4, 1, 2, 0, 1, 1, 2, 0, 1, dx, dy, dz, dw), f4(1 + dx, dy, 1 + dz, dw), 2e-5);
            /* a collapsed axis interpolates the slice over the other three */
            EXPECT_NEAR(interpol_4d(t4, 0, 1, 2, 2, 0, 1, 1, 2, dx, dy, dz, dw), f4(dx, 2, dz, 1 + dw), 2e-5);
            EXPECT_NEAR(interpol_3d(t4[1], 0, 1, 1, dy, dz, dw), f4(1, dy, 1 + dz, 1 + dw), 2e-5);
          }
  for(float dx : fr)
    for(float dy : fr)
      {
        EXPECT_NEAR(interpol_2d(t4[0][1], 0, 1, dx, dy), f4(0, 1, dx, 1 + dy), 1e-5);
        EXPECT_NEAR(interpol_2d_dbl(rows2d.data(), 1, 0, dx, dy), f4(1 + dx, dy, 0, 0), 1e-12);
        EXPECT_NEAR(interpol_1d(t4[2][2][2], 1, dx), f4(2, 2, 2, 1 + dx), 1e-5);
        EXPECT_NEAR(interpol_1d_dbl(rows2d[2], 0, dx), f4(2, dx, 0, 0), 1e-7);
      }
}

TEST(TableInterpolation, ZeroFractionTakesTheLowerSlotAlone)
{
  /* slot ip holds values far off the scale: with dx = 0 they carry no
   * weight, and the result is the trilinear value of slot i */
  const int n = 2;
  std::vector<float> flat(2 * n * n * n);
  std::vector<float *> r3(2 * n * n);
  std::vector<float **> r2(2 * n);
  std::vector<float ***> r1(2);
  for(int i = 0; i < 2; i++)
    {
      r1[i] = &r2[i * n];
      for(int j = 0; j < n; j++)
        {
          r2[i * n + j] = &r3[(i * n + j) * n];
          for(int k = 0; k < n; k++)
            {
              r3[(i * n + j) * n + k] = &flat[((i * n + j) * n + k) * n];
              for(int l = 0; l < n; l++)
                flat[((i * n + j) * n + k) * n + l] = i == 0 ? (float)(j + 2 * k + 4 * l) : 1e6f;
            }
        }
    }
  EXPECT_FLOAT_EQ(interpol_4d(r1.data(), 0, 1, 0, 1, 0, 1, 0, 1, 0, 0.5f, 0.5f, 0.5f), 0.5f + 1 + 2);
}

}  // namespace
