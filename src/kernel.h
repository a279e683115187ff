/* The smoothing kernel of every SPH neighbour loop: the Wendland C2 kernel
 * with compact support h,
 *
 *   W(q)  = NORM h^-3 (1 - q)^4 (1 + 4q),      q = r/h < 1,
 *   dW/dr = -20 NORM h^-4 q (1 - q)^3,
 *
 * and zero for q >= 1.  NORM = 21/(2 pi). */
#ifndef PCX_KERNEL_H
#define PCX_KERNEL_H

constexpr double KERNEL_NORM = 3.342253804929802;       /* 21/(2 pi) */
constexpr double KERNEL_DERIV_NORM = 66.84507609859604; /* 20 NORM = 210/pi */
constexpr double KERNEL_SELF = 3.342253804929802;       /* W(0) h^3 */
/* The volume of the unit sphere in the neighbour count, cut after twelve
 * decimals: the desired neighbour numbers of existing runs were chosen with
 * this value. */
constexpr double NORM_COEFF = 4.188790204786;

/* what a caller of kernel_main reads */
constexpr int KERNEL_VALUE = 0;
constexpr int KERNEL_DERIV = 1;
constexpr int KERNEL_BOTH = -1;

inline void kernel_hinv(double h, double *hinv, double *hinv3, double *hinv4)
{
  *hinv = 1.0 / h;
  *hinv3 = *hinv * *hinv * *hinv;
  *hinv4 = *hinv3 * *hinv;
}

/* Kernel value and radial derivative at u = r/h, 0 <= u < 1.  Both are
 * cheap once (1-u)^3 is formed, so both are always computed; mode only
 * documents what the caller reads. */
inline void kernel_main(double u, double hinv3, double hinv4, double *wk, double *dwk, int mode)
{
  (void) mode;
  double t1 = 1.0 - u;
  double t3 = t1 * t1 * t1;
  *wk = KERNEL_NORM * hinv3 * t3 * t1 * (1.0 + 4.0 * u);
  *dwk = -KERNEL_DERIV_NORM * hinv4 * u * t3;
}

#endif
