/* The isolated particle mesh of the high-resolution region of a zoom run.
 *
 * The particles of the region's types (gas, high-resolution dark matter and
 * stars) take their tree force only up to a split scale Asmth[1] that is
 * smaller than the periodic mesh's Asmth[0]; this mesh supplies the
 * force between the two scales.  It has GRID = 2 PMGRID cells per side and
 * covers a cube around the region twice as large as needed: particles are
 * assigned to the lower half of every axis only, and the kernel reaches at
 * most half the mesh in both directions, so the cyclic convolution of the
 * transform equals the open-space convolution for every pair of cells that
 * can hold particles (zero padding).
 *
 * The slab machinery (records, distinct cells, deposit, fetch, transposes)
 * is the one of the periodic mesh, instantiated with 64-bit cell indices,
 * which this mesh needs at full size. */
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <mpi.h>
#include <srfftw_mpi.h>

#include "allvars.h"
#include "proto.h"

namespace {

constexpr double MB = 1048576.0;

constexpr int GRID = 2 * PMGRID;
constexpr int GRID2 = 2 * (GRID / 2 + 1); /* floats per padded row of the real mesh */

/* Cells in which the force is differenced on every axis: the four-point
 * stencil of cells 2 .. GRID/2 - 3 stays within the lower half 0 .. GRID/2 - 1,
 * the part of the mesh that can hold mass. */
constexpr int FIRST_DIFFERENCED = 2;
constexpr int LAST_DIFFERENCED = GRID / 2 - 3;

/* The region cube is placed 2.0005 cells above the mesh corner and must end
 * below cell LAST_DIFFERENCED with its upper cloud-in-cell neighbour: the
 * mesh side is the cube's side times GRID / (GRID/2 - 5.5092453773113), so
 * that the cube spans GRID/2 - 5.509... cells and ends 3.5087 cells below
 * the top of the lower half. */
constexpr double PLACEMENT_FACTOR = GRID / (GRID / 2 - 5.5092453773113);
constexpr double CORNER_MARGIN_CELLS = 2.0005;

/* stop codes */
constexpr int STOP_NO_HIGHRES_PARTICLES = 7311;

typedef int64_t large_array_offset;

rfftwnd_mpi_plan fft_forward_plan, fft_inverse_plan;
pm_slab_mesh<large_array_offset> PMiso;
int slab_to_task[GRID];

fftw_real *rhogrid, *forcegrid, *workspace;
fftw_complex *fft_of_rhogrid;

/* Fourier-space kernel of the isolated mesh (entry 1; entry 0 is the
 * periodic mesh, whose Green's function is computed on the fly) */
fftw_real *kernel[2];
fftw_complex *fft_of_kernel[2];

/* signed wave number of mesh index n: index GRID/2 counts as +GRID/2 */
inline int pm_iso_wave_number(int n)
{
  return n <= GRID / 2 ? n : n - GRID;
}

/* 1 when particle i of the region's types lies outside the region on some axis */
inline int pm_outside_region(int i, int grnr)
{
  for(int a = 0; a < 3; a++)
    if(P[i].Pos[a] < All.Xmintot[grnr][a] || P[i].Pos[a] > All.Xmaxtot[grnr][a])
      return 1;
  return 0;
}

/* The region check: 1 on all tasks when particles of the region's types
 * have left the region since it was placed. */
int pm_region_left(int grnr)
{
  int flag = 0;
  for(int i = 0; i < NumPart; i++)
    if(pmforce_is_particle_high_res(P[i].Type, P[i].Pos) && pm_outside_region(i, grnr))
      {
        if(flag == 0)
          {
            printf("Particle Id=%llu on task=%d with coordinates (%g|%g|%g) lies outside PM mesh.\nStopping\n",
                   (unsigned long long) P[i].ID, ThisTask, P[i].Pos[0], P[i].Pos[1], P[i].Pos[2]);
            fflush(stdout);
          }
        flag++;
      }

  int flagsum;
  MPI_Allreduce(&flag, &flagsum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if(flagsum > 0)
    {
      if(ThisTask == 0)
        {
          printf("In total %d particles were outside allowed range.\n", flagsum);
          fflush(stdout);
        }
      return 1;
    }
  return 0;
}

/* Deposits the masses on the mesh of region grnr and convolves them with
 * its kernel: rhogrid then holds the unnormalised potential in the x-slab
 * layout, and the cell lists are ready for the fetches.  The work arrays
 * stay taken. */
void pm_isolated_potential_mesh(int grnr, const char *memory_label)
{
  PMiso.to_slab_fac = GRID / All.TotalMeshSize[grnr];
  for(int a = 0; a < 3; a++)
    {
      PMiso.corner[a] = All.Corner[grnr][a];
      PMiso.upper_corner[a] = All.UpperCorner[grnr][a];
    }

  pm_init_nonperiodic_allocate();

  /* every particle inside the mesh contributes its mass, whatever its type */
  pm_slab_build_cells(&PMiso, nullptr);
  mysort_pmnonperiodic(PMiso.part_sortindex, PMiso.num_on_grid, sizeof(int));
  pm_slab_distinct_cells(&PMiso);
  pm_slab_deposit(&PMiso, rhogrid);

  report_detailed_memory_usage_of_largest_task(&HighMark_pmnonperiodic, memory_label, __func__, __FILE__,
                                                __LINE__);

  rfftwnd_mpi(fft_forward_plan, 1, rhogrid, workspace, FFTW_TRANSPOSED_ORDER);

  const fftw_complex *K = fft_of_kernel[grnr];
  for(int y = 0; y < PMiso.nslab_y; y++)
    for(int x = 0; x < GRID; x++)
      for(int z = 0; z < GRID / 2 + 1; z++)
        {
          size_t ip = ((size_t) y * GRID + x) * (GRID / 2 + 1) + z;
          fftw_real re = fft_of_rhogrid[ip].re, im = fft_of_rhogrid[ip].im;
          fft_of_rhogrid[ip].re = K[ip].re * re - K[ip].im * im;
          fft_of_rhogrid[ip].im = K[ip].im * re + K[ip].re * im;
        }

  rfftwnd_mpi(fft_inverse_plan, 1, rhogrid, workspace, FFTW_TRANSPOSED_ORDER);
}

/* Adds the interpolated potential (times pot_fac) of the mesh in rhogrid to
 * PM_Potential or, for into_potential, to Potential of every particle of
 * the region's types. */
void pm_isolated_add_potential(double pot_fac, int into_potential)
{
  pm_slab_fetch(&PMiso, rhogrid);
  int cursor = 0;
  for(int i = 0; i < NumPart; i++)
    if(pmforce_is_particle_high_res(P[i].Type, P[i].Pos))
      {
        double pot = pm_slab_interpolate(&PMiso, i, &cursor) * pot_fac;
        if(into_potential)
          P[i].Potential += pot;
        else
          P[i].PM_Potential += pot;
      }
}

/* Fourth-order central difference -dphi/dx (times twice the cell size,
 * which fac takes out) at cell c of a line whose cells lie stride floats
 * apart from base; differences in single precision, weights in double. */
inline float pm_iso_difference(const fftw_real *phi, size_t base, size_t stride, int c, double fac)
{
  fftw_real d1 = phi[base + (c - 1) * stride] - phi[base + (c + 1) * stride];
  fftw_real d2 = phi[base + (c - 2) * stride] - phi[base + (c + 2) * stride];
  return (float) (fac * ((4.0 / 3) * d1 - (1.0 / 6) * d2));
}

/* Whether the region cube plus reach on every side lies within the periodic
 * box, so that every mass within that reach of a particle of the region is
 * deposited at its true offset. */
bool pm_region_fits_box(double reach)
{
  for(int a = 0; a < 3; a++)
    if(All.Xmintot[1][a] - reach < 0 || All.Xmaxtot[1][a] + reach > All.BoxSize)
      return false;
  return true;
}

/* An isolated mesh whose split scale equals the periodic one carries no
 * force: the placement sets it so for a region that fills the box. */
bool pm_isolated_mesh_active(void)
{
  return All.Asmth[1] != All.Asmth[0];
}

inline int pm_differenced(int c)
{
  return c >= FIRST_DIFFERENCED && c <= LAST_DIFFERENCED;
}

/* Force component 2 - dim of the differenced cells into forcegrid: z and y
 * from the x-slab potential in rhogrid, x (dim 2) from the transposed one.
 * Cells outside the differenced range are not written. */
void pm_isolated_force_component(int dim, double fac)
{
  if(dim == 2)
    {
      /* transposed layout: (x nslab_x + y - slabstart_x) M + z */
      const size_t M = PMiso.M;
      const size_t stride = (size_t) PMiso.nslab_x * M;
      for(int yl = 0; yl < PMiso.nslab_x; yl++)
        {
          if(!pm_differenced(PMiso.slabstart_x + yl))
            continue;
          for(int x = FIRST_DIFFERENCED; x <= LAST_DIFFERENCED; x++)
            for(int z = FIRST_DIFFERENCED; z <= LAST_DIFFERENCED; z++)
              {
                size_t base = (size_t) yl * M + z;
                forcegrid[base + x * stride] = pm_iso_difference(rhogrid, base, stride, x, fac);
              }
        }
      return;
    }

  for(int s = 0; s < PMiso.nslab_x; s++)
    {
      if(!pm_differenced(PMiso.slabstart_x + s))
        continue;
      size_t plane = (size_t) s * GRID * GRID2;
      for(int y = FIRST_DIFFERENCED; y <= LAST_DIFFERENCED; y++)
        for(int z = FIRST_DIFFERENCED; z <= LAST_DIFFERENCED; z++)
          {
            size_t cell = plane + (size_t) y * GRID2 + z;
            if(dim == 0)
              forcegrid[cell] = pm_iso_difference(rhogrid, plane + (size_t) y * GRID2, 1, z, fac);
            else
              forcegrid[cell] = pm_iso_difference(rhogrid, plane + z, GRID2, y, fac);
          }
    }
}

}  // namespace

/* The slab layout of the isolated mesh and the storage of its kernel, once
 * per start of the program. */
void pm_init_nonperiodic(void)
{
  PMiso.N = GRID;
  PMiso.N2 = GRID2;
  PMiso.M = GRID / 2; /* only the lower half of z can hold mass: transposes carry that half */
  PMiso.periodic = 0;
  pm_slab_check_size(PMiso.N, PMiso.N2);

  fft_forward_plan =
      rfftw3d_mpi_create_plan(MPI_COMM_WORLD, GRID, GRID, GRID, FFTW_REAL_TO_COMPLEX, FFTW_ESTIMATE | FFTW_IN_PLACE);
  fft_inverse_plan =
      rfftw3d_mpi_create_plan(MPI_COMM_WORLD, GRID, GRID, GRID, FFTW_COMPLEX_TO_REAL, FFTW_ESTIMATE | FFTW_IN_PLACE);

  int nslab_x, slabstart_x, nslab_y, slabstart_y, fftsize;
  rfftwnd_mpi_local_sizes(fft_forward_plan, &nslab_x, &slabstart_x, &nslab_y, &slabstart_y, &fftsize);
  pm_slab_setup(&PMiso, slab_to_task, nslab_x, slabstart_x, nslab_y, slabstart_y, fftsize);

  size_t kernel_bytes = (size_t) PMiso.fftsize * sizeof(fftw_real);
  kernel[1] = (fftw_real *) pm_take("kernel[1]", kernel_bytes, "FFT-kernel[1]");
  fft_of_kernel[1] = (fftw_complex *) kernel[1];

  if(ThisTask == 0)
    printf("\nAllocated %g MByte for FFT kernel(s).\n\n", kernel_bytes / MB);
}

void pm_init_nonperiodic_allocate(void)
{
  size_t mesh_bytes = (size_t) PMiso.maxfftsize * sizeof(fftw_real);
  size_t part_bytes = 8 * (size_t) NumPart * sizeof(part_slab_data<large_array_offset>);
  size_t sortindex_bytes = 8 * (size_t) NumPart * sizeof(int);

  rhogrid = (fftw_real *) pm_take("rhogrid", mesh_bytes, "FFT-rhogrid");
  forcegrid = (fftw_real *) pm_take("forcegrid", mesh_bytes, "FFT-forcegrid");
  PMiso.part = (part_slab_data<large_array_offset> *) pm_take("part", part_bytes, "part");
  PMiso.part_sortindex = (int *) pm_take("part_sortindex", sortindex_bytes, "part_sortindex");

  if(ThisTask == 0)
    printf("Using %g MByte for non-periodic FFT computation. (presently allocated %g MB)\n",
           (2 * mesh_bytes + part_bytes + sortindex_bytes) / MB, AllocatedBytes / MB);

  fft_of_rhogrid = (fftw_complex *) rhogrid;
  workspace = forcegrid;
}

void pm_init_nonperiodic_free(void)
{
  myfree(PMiso.part_sortindex);
  myfree(PMiso.part);
  myfree(forcegrid);
  myfree(rhogrid);
}

/* Places the region as the enlarged cube around the particles of the
 * region's types, and the isolated mesh around it so that the cube plus the
 * difference stencil fits the lower half of the mesh. */
void pm_init_regionsize(void)
{
  double xmin[3] = {1e36, 1e36, 1e36}, xmax[3] = {-1e36, -1e36, -1e36};
  for(int i = 0; i < NumPart; i++)
    if(pmforce_is_particle_high_res(P[i].Type, P[i].Pos))
      for(int a = 0; a < 3; a++)
        {
          if(P[i].Pos[a] < xmin[a])
            xmin[a] = P[i].Pos[a];
          if(P[i].Pos[a] > xmax[a])
            xmax[a] = P[i].Pos[a];
        }
  MPI_Allreduce(xmin, All.Xmintot[1], 3, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(xmax, All.Xmaxtot[1], 3, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);

  /* without any such particle the extremes keep their start values and the
   * region would be a meaningless cube of 1e36 */
  if(All.Xmintot[1][0] > All.Xmaxtot[1][0])
    {
      if(ThisTask == 0)
        printf("No particle of the high-resolution types (gas, high-resolution dark matter, stars) exists on any "
               "task, so the high-resolution region of the isolated mesh cannot be placed.\n");
      endrun_collective(STOP_NO_HIGHRES_PARTICLES);
    }

  All.TotalMeshSize[1] = 0;
  for(int a = 0; a < 3; a++)
    if(All.Xmaxtot[1][a] - All.Xmintot[1][a] > All.TotalMeshSize[1])
      All.TotalMeshSize[1] = All.Xmaxtot[1][a] - All.Xmintot[1][a];
  All.TotalMeshSize[1] *= ENLARGEREGION;

  for(int a = 0; a < 3; a++)
    {
      All.Xmintot[1][a] = 0.5 * (All.Xmintot[1][a] + All.Xmaxtot[1][a]) - 0.5 * All.TotalMeshSize[1];
      All.Xmaxtot[1][a] = All.Xmintot[1][a] + All.TotalMeshSize[1];
    }
  double meshinner = All.TotalMeshSize[1];

  All.TotalMeshSize[1] *= PLACEMENT_FACTOR;

  double cell = All.TotalMeshSize[1] / GRID;
  for(int a = 0; a < 3; a++)
    {
      All.Corner[1][a] = All.Xmintot[1][a] - CORNER_MARGIN_CELLS * cell;
      All.UpperCorner[1][a] = All.Corner[1][a] + (GRID / 2 - 1) * cell;
    }

  /* The tree force of the particles outside the region reaches Rcut[0] into
   * it; when that exceeds two cells, the mesh grows so that the region plus
   * Rcut[0] on every side fits the lower half. */
  if(All.Rcut[0] > 2 * cell)
    {
      All.TotalMeshSize[1] = 2 * (meshinner + 2 * All.Rcut[0]) * GRID / (GRID - 2);
      for(int a = 0; a < 3; a++)
        {
          All.Corner[1][a] = All.Xmintot[1][a] - 1.0001 * All.Rcut[0];
          All.UpperCorner[1][a] = All.Corner[1][a] + (GRID / 2 - 1) * All.TotalMeshSize[1] / GRID;
        }
    }

  All.Asmth[1] = ASMTH * All.TotalMeshSize[1] / GRID;
  All.Rcut[1] = RCUT * All.Asmth[1];

  /* The mesh is blind to periodic images: it sees the particles across a
   * face of the box at their stored positions, a box length away.  That is
   * harmless only while the region plus the reach of the kernel on every
   * side lies within the box.  A region that fills the box (an ordinary
   * cosmological run, where every particle is of a high-resolution type)
   * would instead see the box's mean density end at its faces and take
   * forces of many times the physical ones near them; its mesh is also no
   * finer than the periodic one.  Such a region gets no isolated mesh: its
   * particles keep the periodic split scale in the tree, and the kernel,
   * built for equal split scales, vanishes. */
  if(!pm_region_fits_box(All.Rcut[1] > All.Rcut[0] ? All.Rcut[1] : All.Rcut[0]))
    {
      All.Asmth[1] = All.Asmth[0];
      All.Rcut[1] = All.Rcut[0];
    }

  if(ThisTask == 0)
    {
      printf("Allowed region for isolated PM mesh (high-res):\n");
      printf("(%g|%g|%g)  -> (%g|%g|%g)   ext=%g  totmeshsize=%g  meshsize=%g\n\n", All.Xmintot[1][0],
             All.Xmintot[1][1], All.Xmintot[1][2], All.Xmaxtot[1][0], All.Xmaxtot[1][1], All.Xmaxtot[1][2], meshinner,
             All.TotalMeshSize[1], All.TotalMeshSize[1] / GRID);
      if(!pm_isolated_mesh_active())
        printf("The region and the reach of its mesh kernel do not fit the periodic box: no isolated mesh, "
               "the region's particles take the periodic split scale Asmth[0]=%g in the tree.\n\n",
               All.Asmth[0]);
      fflush(stdout);
    }
}

/* The Fourier-space kernel of the current placement: the potential of a unit
 * mass between the two split scales, -(erf(r/2 Asmth[1]) - erf(r/2
 * Asmth[0]))/r, in units of the mesh side, sampled at every cell offset of
 * up to half the mesh, transformed, and divided by the cloud-in-cell window
 * of assignment and interpolation.  Its zero mode stays: on an isolated mesh
 * it is part of the potential. */
void pm_setup_nonperiodic_kernel(void)
{
  if(ThisTask == 0)
    printf("Setting up non-periodic PM kernel (GRID=%d)  presently allocated=%g MB).\n", GRID, AllocatedBytes / MB);

  pm_init_nonperiodic_allocate();

  for(long long k = 0; k < PMiso.fftsize; k++)
    kernel[1][k] = 0;

  const double split_ratio = All.Asmth[1] / All.Asmth[0];
  const double asmth_mesh = ASMTH / GRID; /* Asmth[1] in units of the mesh side */
  for(int x = PMiso.slabstart_x; x < PMiso.slabstart_x + PMiso.nslab_x; x++)
    for(int y = 0; y < GRID; y++)
      for(int z = 0; z < GRID; z++)
        {
          double xx = (double) x / GRID, yy = (double) y / GRID, zz = (double) z / GRID;
          if(xx >= 0.5)
            xx -= 1.0;
          if(yy >= 0.5)
            yy -= 1.0;
          if(zz >= 0.5)
            zz -= 1.0;
          double r = sqrt(xx * xx + yy * yy + zz * zz);
          double u = 0.5 * r / asmth_mesh;

          double value;
          if(r > 0)
            value = -(erfc(u * split_ratio) - erfc(u)) / r;
          else /* the limit of the general form */
            value = -(1 - split_ratio) / (sqrt(PI) * asmth_mesh);

          kernel[1][((size_t) (x - PMiso.slabstart_x) * GRID + y) * GRID2 + z] = value;
        }

  report_detailed_memory_usage_of_largest_task(&HighMark_pmnonperiodic, "PM_NONPERIODIC_SETUP", __func__, __FILE__,
                                                __LINE__);

  rfftwnd_mpi(fft_forward_plan, 1, kernel[1], workspace, FFTW_TRANSPOSED_ORDER);

  double window[GRID];
  for(int n = 0; n < GRID; n++)
    {
      int k = pm_iso_wave_number(n);
      double arg = PI * k / GRID;
      window[n] = k != 0 ? sin(arg) / arg : 1;
    }

  for(int y = PMiso.slabstart_y; y < PMiso.slabstart_y + PMiso.nslab_y; y++)
    for(int x = 0; x < GRID; x++)
      for(int z = 0; z < GRID / 2 + 1; z++)
        {
          if(x == 0 && y == 0 && z == 0)
            continue;
          double ff = 1 / (window[x] * window[y] * window[z]);
          ff = ff * ff * ff * ff;
          size_t ip = ((size_t) (y - PMiso.slabstart_y) * GRID + x) * (GRID / 2 + 1) + z;
          fft_of_kernel[1][ip].re *= ff;
          fft_of_kernel[1][ip].im *= ff;
        }

  pm_init_nonperiodic_free();
}

namespace {

/* The common start of the force and the potential computation: the
 * message, the region check and the test whether the isolated mesh is in
 * use.  Returns 1 to go on; 0 with the entry point's *status otherwise (1
 * when particles have left the region, 0 when there is no isolated mesh). */
int pm_isolated_begin(int grnr, const char *start_name, const char *done_name, int *status)
{
  myassert(grnr == 1);

  if(ThisTask == 0)
    {
      printf("Starting non-periodic %s calculation (grid=%d)  presently allocated=%g MB).\n", start_name, grnr,
             AllocatedBytes / MB);
      fflush(stdout);
    }

  if(pm_region_left(grnr))
    {
      *status = 1;
      return 0;
    }

  if(!pm_isolated_mesh_active())
    {
      if(ThisTask == 0)
        {
          printf("done %s (no isolated mesh for this region).\n", done_name);
          fflush(stdout);
        }
      *status = 0;
      return 0;
    }
  return 1;
}

}  // namespace

/* Adds the isolated-mesh acceleration and potential to GravPM and
 * PM_Potential of the particles of the region's types.  Returns 1 on all
 * tasks, without changing anything, when such particles have left the
 * region: the caller then places it anew. */
int pmforce_nonperiodic(int grnr)
{
  int status;
  if(!pm_isolated_begin(grnr, "PM", "PM", &status))
    return status;

  const double L = All.TotalMeshSize[grnr];
  const double fac = All.G / (2 * L * L * (double) GRID * GRID);

  pm_isolated_potential_mesh(grnr, "PM_NONPERIODIC");
  pm_isolated_add_potential(fac * 2 * L / GRID, 0);

  /* x comes last: its transposes overwrite the potential in rhogrid */
  for(int dim = 0; dim < 3; dim++)
    {
      if(dim == 2)
        pm_nonperiodic_transposeA(rhogrid, forcegrid);

      pm_isolated_force_component(dim, fac);

      if(dim == 2)
        pm_nonperiodic_transposeB(forcegrid, rhogrid);

      pm_slab_fetch(&PMiso, forcegrid);
      int cursor = 0;
      for(int i = 0; i < NumPart; i++)
        if(pmforce_is_particle_high_res(P[i].Type, P[i].Pos))
          P[i].GravPM[2 - dim] += pm_slab_interpolate(&PMiso, i, &cursor);
    }

  pm_slab_free_cells(&PMiso);
  pm_init_nonperiodic_free();

  if(ThisTask == 0)
    {
      printf("done PM.\n");
      fflush(stdout);
    }
  return 0;
}

/* Only the isolated-mesh potential, added to Potential; the same region
 * check and return value as pmforce_nonperiodic. */
int pmpotential_nonperiodic(int grnr)
{
  int status;
  if(!pm_isolated_begin(grnr, "PM-potential", "PM potential", &status))
    return status;

  const double L = All.TotalMeshSize[grnr];
  const double fac = All.G / (2 * L * L * (double) GRID * GRID);

  pm_isolated_potential_mesh(grnr, "PM_NONPERIODIC_POTENTIAL");
  pm_isolated_add_potential(fac * 2 * L / GRID, 1);

  pm_slab_free_cells(&PMiso);
  pm_init_nonperiodic_free();

  if(ThisTask == 0)
    {
      printf("done PM potential.\n");
      fflush(stdout);
    }
  return 0;
}

/* Whether a particle of this type belongs to the high-resolution region and
 * so takes the smaller split scale Asmth[1] in the tree; the answer depends
 * on the type alone. */
int pmforce_is_particle_high_res(int type, const MyDouble * /* Pos */)
{
  return (1 << type) & PLACEHIGHRESREGION;
}

void mysort_pmnonperiodic(int *b, size_t n, size_t s)
{
  int *tmp = (int *) mymalloc("int *tmp", n * s);
  pm_slab_sort_records(&PMiso, b, n, tmp);
  myfree(tmp);
}

void pm_nonperiodic_transposeA(float *field, float *scratch)
{
  pm_slab_transposeA(&PMiso, field, scratch);
}

void pm_nonperiodic_transposeB(float *field, float *scratch)
{
  pm_slab_transposeB(&PMiso, field, scratch);
}
