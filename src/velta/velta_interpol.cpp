/* Cell search on a uniform axis and multilinear interpolation in the model's
 * tables of one to four dimensions.  The cooling tables are single precision
 * and interpolated in single precision; the stellar tables are double
 * precision.  The routines hold no state and never fail: the caller keeps
 * every index and its upper node inside the table. */
#include <cmath>

#include "../proto.h"

/* Finds the cell of x on an increasing, uniformly spaced axis from its two
 * ends alone (constant time).  Both ends are clamped with an absolute
 * tolerance of 1e-4 in the axis' units: below (or just above) the first node
 * gives cell 0 with fraction 0, above (or just below) the last node the last
 * cell with fraction 1.  A coordinate that is not a number fails both clamps
 * and the cell formula; it is sent to the first node. */
void get_index_1d(const float *table, int ntable, double x, int *i, float *dx)
{
  const float xf = (float)x;
  const float t0 = table[0];
  const float tn = table[ntable - 1];
  const float inv = (float)(ntable - 1) / (tn - t0);

  if((double)t0 + 1e-4 >= (double)xf)
    {
      *i = 0;
      *dx = 0;
    }
  else if((double)xf >= (double)tn - 1e-4)
    {
      *i = ntable - 2;
      *dx = 1;
    }
  else if(std::isnan(xf))
    {
      *i = 0;
      *dx = 0;
    }
  else
    {
      const float offset = (xf - t0) * inv;
      int cell = (int)floor((double)offset);
      if(cell > ntable - 2) /* rounding just below the last node's clamp */
        cell = ntable - 2;
      *i = cell;
      *dx = (xf - table[cell]) * inv;
    }
}

float interpol_1d(const float *table, int i, float dx)
{
  const float dx_m = 1 - dx;
  return dx_m * table[i] + dx * table[i + 1];
}

/* 1 - dx is formed in single precision, as the stellar tables' callers
 * expect; the products and the sum are double precision. */
double interpol_1d_dbl(const double *table, int i, float dx)
{
  const float dx_m = 1 - dx;
  return (double)dx_m * table[i] + (double)dx * table[i + 1];
}

float interpol_2d(float **table, int i, int j, float dx, float dy)
{
  const float dx_m = 1 - dx;
  const float dy_m = 1 - dy;
  return dx_m * dy_m * table[i][j] + dx_m * dy * table[i][j + 1] + dx * dy_m * table[i + 1][j] +
         dx * dy * table[i + 1][j + 1];
}

double interpol_2d_dbl(double **table, int i, int j, double dx, double dy)
{
  const double dx_m = 1 - dx;
  const double dy_m = 1 - dy;
  return dx_m * dy_m * table[i][j] + dx_m * dy * table[i][j + 1] + dx * dy_m * table[i + 1][j] +
         dx * dy * table[i + 1][j + 1];
}

float interpol_3d(float ***table, int i, int j, int k, float dx, float dy, float dz)
{
  const float dx_m = 1 - dx;
  const float dy_m = 1 - dy;
  const float dz_m = 1 - dz;
  return dx_m * dy_m * dz_m * table[i][j][k] + dx_m * dy_m * dz * table[i][j][k + 1] +
         dx_m * dy * dz_m * table[i][j + 1][k] + dx_m * dy * dz * table[i][j + 1][k + 1] +
         dx * dy_m * dz_m * table[i + 1][j][k] + dx * dy_m * dz * table[i + 1][j][k + 1] +
         dx * dy * dz_m * table[i + 1][j + 1][k] + dx * dy * dz * table[i + 1][j + 1][k + 1];
}

/* The upper node of every axis is given by the caller: the same index twice
 * collapses that axis (the cooling rates pass the element slot as both j and
 * jp, and the redshift slots 0 and 1 as i and ip). */
float interpol_4d(float ****table, int i, int ip, int j, int jp, int k, int kp, int l, int lp, float dx, float dy,
                  float dz, float dw)
{
  const float dx_m = 1 - dx;
  const float dy_m = 1 - dy;
  const float dz_m = 1 - dz;
  const float dw_m = 1 - dw;
  return dx_m * dy_m * dz_m * dw_m * table[i][j][k][l] + dx_m * dy_m * dz_m * dw * table[i][j][k][lp] +
         dx_m * dy_m * dz * dw_m * table[i][j][kp][l] + dx_m * dy_m * dz * dw * table[i][j][kp][lp] +
         dx_m * dy * dz_m * dw_m * table[i][jp][k][l] + dx_m * dy * dz_m * dw * table[i][jp][k][lp] +
         dx_m * dy * dz * dw_m * table[i][jp][kp][l] + dx_m * dy * dz * dw * table[i][jp][kp][lp] +
         dx * dy_m * dz_m * dw_m * table[ip][j][k][l] + dx * dy_m * dz_m * dw * table[ip][j][k][lp] +
         dx * dy_m * dz * dw_m * table[ip][j][kp][l] + dx * dy_m * dz * dw * table[ip][j][kp][lp] +
         dx * dy * dz_m * dw_m * table[ip][jp][k][l] + dx * dy * dz_m * dw * table[ip][jp][k][lp] +
         dx * dy * dz * dw_m * table[ip][jp][kp][l] + dx * dy * dz * dw * table[ip][jp][kp][lp];
}
