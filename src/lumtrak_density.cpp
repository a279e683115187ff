/* Finder densities: for the particles of one density species the radius
 * holding DesNumNgb neighbours of the species in the current tree, the
 * kernel density and the local velocity dispersion; or, in contribution
 * mode, the density that the particles of the current tree spread at the
 * places of another species.  And the smoothing-length files of an output. */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "hsml_bracket.h"
#include "kernel.h"
#include "lumtrak.h"
#include "proto.h"

namespace {

// For each particle of one species, finds the radius that holds exactly DesNumNgb neighbours of
// that species, with its kernel density and velocity dispersion; for a negative mode, it instead
// sums the density that the tree's particles spread onto that species within their own radii.
// lumtrak_density runs export_import_loop with density_loop, whose local and imported walks both
// call lumtrak_density_evaluate while combine adds the sums from other tasks. In neighbour mode it
// then narrows each radius with hsml_iterate and repeats until hsml_repeat stops. The namespace
// globals live only for one call of lumtrak_density. lumtrak_save_densities sorts the results by
// ID and writes one file per task.
constexpr double THREE_OVER_FOUR_PI = 0.238732414637843;
constexpr int TAG_RECORDS = 35;
constexpr int TAG_RESULTS = 36;
constexpr int ENDRUN_TABLE_FIRST_TARGET = 13004;
constexpr int MAX_ITER = 150;

/* per local particle: bracket of the radius, whether it still iterates,
 * velocity sums of its neighbours */
MyDouble *Left, *Right;
unsigned char *Todo;
MyDouble *DM_Vx, *DM_Vy, *DM_Vz;

// The sign selects the search: zero or above finds DesNumNgb neighbours of species tp, and below
// zero accumulates contributions onto species -tp-1.
int DensityMode; /* tp of the running lumtrak_density */

// walk_imported shifts these base pointers so that lumtrak_density_evaluate can index imported
// records by the same j it receives as target.
const struct densdata_in *DensDataGet;
struct densdata_out *DensDataResult;

/* the Wendland C2 kernel */
inline double kernel_w(double r, double h)
{
  // This is only valid for r < h, and callers test r2 < h*h first: for u > 1 the fourth power
  // turns positive again and would give weight beyond the radius.
  double u = r / h;
  double hinv3 = 1.0 / (h * h * h);
  double one_minus = 1 - u;
  return KERNEL_NORM * hinv3 * one_minus * one_minus * one_minus * one_minus * (1 + 4 * u);
}

inline int species_of(int tp)
{
  // Maps a mode to its species so that both signs can name species 0: tp = -1 gives 0, and tp = -3
  // gives 2.
  return tp >= 0 ? tp : -tp - 1;
}

struct density_loop {
  typedef densdata_in in_type;
  typedef densdata_out out_type;

  int species;

  int from(int i)
  {
    for(; i < NumPart; i++)
      if(P[i].Type == species && Todo[i])
        return i;
    return -1;
  }
  int first_target() { return from(0); }
  int next_target(int i) { return from(i + 1); }

  int walk_local(int i) { return lumtrak_density_evaluate(i, 0, &Nexport, Send_count, DensityMode); }

  void fill_in(densdata_in *in, int i)
  {
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->Hsml = P[i].DM_Hsml;
  }

  void walk_imported(const densdata_in *in, densdata_out *result, int j)
  {
    // After the shift, DensDataGet[j] is *in and DensDataResult[j] is *result inside the
    // evaluation.
    DensDataGet = in - j;
    DensDataResult = result - j;
    lumtrak_density_evaluate(j, 1, nullptr, nullptr, DensityMode);
  }

  void combine(int i, const densdata_out *out)
  {
    // Partial sums from other tasks add to the local ones; the velocity-square sum only matters in
    // neighbour mode, whose final step turns it into a dispersion.
    P[i].DM_NumNgb += out->Ngb;
    P[i].DM_Density += out->Rho;
    if(DensityMode >= 0)
      P[i].DM_VelDisp += out->VelDisp;
    DM_Vx[i] += out->Vx;
    DM_Vy[i] += out->Vy;
    DM_Vz[i] += out->Vz;
  }
};

/* The largest DM_Hsml below every node of the current tree: the pair
 * search of the contribution mode opens nodes by it, since its neighbours
 * are accepted within their own radius.  Nodes of the top-level tree may
 * hold particles of other tasks and take the largest radius of all. */
MyFloat subtree_hsml_bound(int no)
{
  // Follows the children by nextnode up to the node's sibling: indices below MaxPart are
  // particles, indices below MaxPart+MaxNodes are nodes handled recursively, and larger ones are
  // pseudo-particles continued through Nextnode[child - MaxNodes]; every visited node stores its
  // bound, indexed from zero at the root.
  MyFloat h = 0;
  int end = Nodes[no].u.d.sibling;
  int child = Nodes[no].u.d.nextnode;
  while(child >= 0 && child != end)
    {
      if(child < All.MaxPart)
        {
          h = std::max(h, P[child].DM_Hsml);
          child = Nextnode[child];
        }
      else if(child < All.MaxPart + MaxNodes)
        {
          h = std::max(h, subtree_hsml_bound(child));
          child = Nodes[child].u.d.sibling;
        }
      else
        child = Nextnode[child - MaxNodes];
    }
  LinkpairsNodeHsml[no - All.MaxPart] = h;
  return h;
}

void set_linkpairs_node_bounds(void)
{
  MyFloat local_max = subtree_hsml_bound(All.MaxPart), global_max;
  MPI_Allreduce(&local_max, &global_max, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  for(int no = All.MaxPart; no < All.MaxPart + Numnodestree; no++)
    if(Nodes[no].u.d.bitflags & BITFLAG_TOPLEVEL)
      LinkpairsNodeHsml[no - All.MaxPart] = global_max;
}

}  // namespace

void lumtrak_setup_smoothinglengths(int s)
{
  for(int i = 0; i < NumPart; i++)
    {
      if(P[i].Type != s)
        continue;
      double m = P[i].Mass;
      int no = Father[i];
      // Climbs towards the root until the node holds at least ten times the mass of DesNumNgb
      // particles like this one, or until the root is reached.
      while(10 * All.DesNumNgb * m > Nodes[no].u.d.mass && Nodes[no].u.d.father >= 0)
        no = Nodes[no].u.d.father;
      // Treats the node as uniformly filled, so that a sphere of radius h holds DesNumNgb masses
      // m. With DesNumNgb 32, m 1, node mass 400 and len 10, the climb stops because 320 <= 400,
      // and h = 10 * cbrt(32*0.2387/400) ≈ 2.67.
      P[i].DM_Hsml = cbrt(All.DesNumNgb * THREE_OVER_FOUR_PI * m / Nodes[no].u.d.mass) * Nodes[no].len;
    }
}

int lumtrak_density_evaluate(int target, int mode, int *nexport, int *nsend_local, int tp)
{
  MyDouble pos[3], h;
  const int *nodelist = nullptr;
  if(mode == 0)
    {
      for(int k = 0; k < 3; k++)
        pos[k] = P[target].Pos[k];
      h = P[target].DM_Hsml;
    }
  else
    {
      for(int k = 0; k < 3; k++)
        pos[k] = DensDataGet[target].Pos[k];
      h = DensDataGet[target].Hsml;
      nodelist = DensDataGet[target].NodeList;
    }
  if(h == 0)
    endrun(5622);

  double rho = 0, v2sum = 0, vsum[3] = {0, 0, 0};
  int numngb = 0;

  // Mode 0 does a single walk from the root; mode 1 does one walk per start node in the record,
  // until export_startnode gives a negative index.
  for(int slot = 0;; slot++)
    {
      int startnode;
      if(mode == 0)
        {
          if(slot > 0)
            break;
          startnode = All.MaxPart;
        }
      else
        {
          startnode = export_startnode(nodelist, slot);
          if(startnode < 0)
            break;
        }

      MyDouble hmax;
      // Non-negative modes search around pos within h. Negative modes use the pair search, which
      // accepts neighbours within their own DM_Hsml and opens nodes by LinkpairsNodeHsml.
      int n = tp >= 0 ? lumtrak_ngb_treefind_linkngb(pos, h, target, &startnode, mode, &hmax, nexport, nsend_local)
                      : lumtrak_ngb_treefind_linkpairs(pos, h, target, &startnode, mode, &hmax, nexport,
                                                       nsend_local);
      // A negative count from the finder is handed straight back to the caller, and this target's
      // sums are left unwritten.
      if(n < 0)
        return -1;

      // A positive hmax from the local neighbour search replaces the radius, and the found count
      // must then be exactly DesNumNgb.
      if(tp >= 0 && mode == 0 && hmax > 0)
        {
          P[target].DM_Hsml = h = hmax;
          if(n != All.DesNumNgb)
            endrun(121);
        }

      for(int k = 0; k < n; k++)
        {
          int j = Ngblist[k];
          double r2 = Dist2list[k];
          double hk = h;
          // In contribution mode each neighbour spreads its mass over its own radius, so the
          // kernel uses hk instead of h.
          if(tp < 0)
            {
              hk = P[j].DM_Hsml;
              if(hk == 0)
                endrun(5622);
            }
          if(r2 < hk * hk)
            rho += P[j].Mass * kernel_w(sqrt(r2), hk);
          // Every returned neighbour counts and adds to the velocity sums, including those outside
          // the kernel radius that add no density.
          numngb++;
          for(int d = 0; d < 3; d++)
            vsum[d] += P[j].Vel[d];
          v2sum += P[j].Vel[0] * P[j].Vel[0] + P[j].Vel[1] * P[j].Vel[1] + P[j].Vel[2] * P[j].Vel[2];
        }
    }

  if(mode == 0)
    {
      P[target].DM_NumNgb = numngb;
      P[target].DM_Density = rho;
      if(tp >= 0)
        P[target].DM_VelDisp = v2sum;
      DM_Vx[target] = vsum[0];
      DM_Vy[target] = vsum[1];
      DM_Vz[target] = vsum[2];
    }
  else
    {
      struct densdata_out *out = &DensDataResult[target];
      memset(out, 0, sizeof *out);
      out->Rho = rho;
      out->VelDisp = v2sum;
      out->Vx = vsum[0];
      out->Vy = vsum[1];
      out->Vz = vsum[2];
      out->Ngb = numngb;
    }
  return 0;
}

void lumtrak_density(int tp)
{
  if(ThisTask == 0)
    {
      printf("finding densities, mode %d \n", tp);
      fflush(stdout);
    }

  int s = species_of(tp);
  DensityMode = tp;

  size_t n = sizemax(NumPart, 1);
  Left = (MyDouble *) mymalloc("Left", n * sizeof(MyDouble));
  Right = (MyDouble *) mymalloc("Right", n * sizeof(MyDouble));
  Todo = (unsigned char *) mymalloc("Todo", n);
  DM_Vx = (MyDouble *) mymalloc("DM_Vx", n * sizeof(MyDouble));
  DM_Vy = (MyDouble *) mymalloc("DM_Vy", n * sizeof(MyDouble));
  DM_Vz = (MyDouble *) mymalloc("DM_Vz", n * sizeof(MyDouble));
  // For the length of this call, the shared neighbour lists are replaced by lists sized to NumPart
  // (at least one element); the old lists are restored at the end.
  int *ngblist_saved = Ngblist;
  MyDouble *dist2list_saved = Dist2list;
  struct r2data *r2list_saved = R2list;
  Ngblist = (int *) mymalloc("Ngblist", n * sizeof(int));
  Dist2list = (MyDouble *) mymalloc("Dist2list", n * sizeof(MyDouble));
  R2list = (struct r2data *) mymalloc("R2list", n * sizeof(struct r2data));
  if(tp < 0)
    {
      LinkpairsNodeHsml = (MyFloat *) mymalloc("LinkpairsNodeHsml", ((size_t) MaxNodes + 1) * sizeof(MyFloat));
      set_linkpairs_node_bounds();
    }

  for(int i = 0; i < NumPart; i++)
    {
      Left[i] = Right[i] = 0;
      P[i].DM_NumNgb = 0;
      Todo[i] = 1;
    }

  struct export_import_settings set = {};
  set.kind = "Dens";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_RECORDS;
  set.tag_results = TAG_RESULTS;
  set.divisor = export_divisor_generic(sizeof(struct densdata_in), sizeof(struct densdata_out));
  set.rollback_stop_code = ENDRUN_TABLE_FIRST_TARGET;
  set.standard_sort = 0;

  int iter = 0;
  while(1)
    {
      double t0 = second();
      density_loop loop;
      loop.species = s;
      export_import_loop(set, loop);

      // Contribution mode has no radius to adjust, so a single pass gives the final sums.
      if(tp < 0)
        {
          for(int i = 0; i < NumPart; i++)
            Todo[i] = 0;
          break;
        }

      int nrepeat = 0;
      for(int i = 0; i < NumPart; i++)
        {
          if(P[i].Type != s || !Todo[i])
            continue;
          auto report = [i](double left, double right) { lumtrak_report_hsml_iteration(i, "Hsml", left, right); };
          auto lost = []() { endrun(8187); };

          double h = P[i].DM_Hsml;
          // hsml_iterate is told whether the count is exactly DesNumNgb and whether it is too low,
          // and it updates the bracket and h; a false return finishes the particle.
          if(!hsml_iterate(hsml_rule_finder(1.0e-4), P[i].DM_NumNgb == All.DesNumNgb,
                           P[i].DM_NumNgb < All.DesNumNgb, 0, 0, 0, iter, &Left[i], &Right[i], &h, report, lost))
            {
              Todo[i] = 0;
              continue;
            }
          nrepeat++;
          P[i].DM_Hsml = h;
        }

      // hsml_repeat receives the number of particles still iterating and the MAX_ITER bound; the
      // loop ends when it returns false.
      if(!hsml_repeat(nrepeat, &iter, "ngb ", &t0, MAX_ITER, "density", 1155, []() {}))
        break;
    }

  if(tp >= 0)
    {
      print_task0("final operations ... \n");
      double fac = All.ComovingIntegrationOn ? 1 / All.Time : 1;
      for(int i = 0; i < NumPart; i++)
        {
          if(P[i].Type != s)
            continue;
          if(P[i].DM_NumNgb == 0)
            endrun(5621);
          double nngb = P[i].DM_NumNgb;
          // The dispersion is sqrt(<v^2> - <v>^2). Two neighbours at (1,0,0) and (3,0,0) give sums
          // 4 and 10, means 2 and 5, variance 1 and dispersion 1, times 1/Time when comoving.
          double vmean[3] = {DM_Vx[i] / nngb, DM_Vy[i] / nngb, DM_Vz[i] / nngb};
          double v2mean = P[i].DM_VelDisp / nngb;
          /* equal velocities leave a round-off difference of either sign */
          double var = v2mean - (vmean[0] * vmean[0] + vmean[1] * vmean[1] + vmean[2] * vmean[2]);
          P[i].DM_VelDisp = fac * sqrt(std::max(var, 0.0));
        }
    }

  if(tp < 0)
    myfree(LinkpairsNodeHsml);
  myfree(R2list);
  myfree(Dist2list);
  myfree(Ngblist);
  R2list = r2list_saved;
  Dist2list = dist2list_saved;
  Ngblist = ngblist_saved;
  myfree(DM_Vz);
  myfree(DM_Vy);
  myfree(DM_Vx);
  myfree(Todo);
  myfree(Right);
  myfree(Left);
}

void lumtrak_report_hsml_iteration(int i, const char *label, double left, double right)
{
  printf("i=%d task=%d ID=%d %s=%g Left=%g Right=%g Ngbs=%g Right-Left=%g\n   pos=(%g|%g|%g)\n", i, ThisTask,
         (int) P[i].ID, label, P[i].DM_Hsml, left, right, (double) P[i].DM_NumNgb, right - left, P[i].Pos[0],
         P[i].Pos[1], P[i].Pos[2]);
  fflush(stdout);
}

int lumtrak_compare_hsml_data(const void *a, const void *b)
{
  const struct hsml_data *x = (const struct hsml_data *) a, *y = (const struct hsml_data *) b;
  if(x->ID < y->ID)
    return -1;
  if(x->ID > y->ID)
    return 1;
  return 0;
}

void lumtrak_save_densities(int num, int mode)
{
  print_task0("start saving smoothing lengths and densities\n");

  int nlocal = 0;
  for(int i = 0; i < NumPart; i++)
    if((1 << P[i].Type) & 0x33)
      nlocal++;

  // Every task learns every count; the running sum gives each task's first global index, which
  // goes into its file header as first.
  MPI_Allgather(&nlocal, 1, MPI_INT, Send_count, 1, MPI_INT, MPI_COMM_WORLD);
  Send_offset[0] = 0;
  for(int t = 1; t < NTask; t++)
    Send_offset[t] = Send_offset[t - 1] + Send_count[t - 1];
  long long ntot;
  sumup_large_ints(1, &nlocal, &ntot);

  struct hsml_data *hsml =
      (struct hsml_data *) mymalloc("hsml", sizemax(nlocal, 1) * sizeof(struct hsml_data));
  int n = 0;
  for(int i = 0; i < NumPart; i++)
    if((1 << P[i].Type) & 0x33)
      {
        hsml[n].Hsml = (float) P[i].DM_Hsml;
        hsml[n].Density = (float) P[i].DM_Density;
        hsml[n].VelDisp = (float) P[i].DM_VelDisp;
        hsml[n].ID = P[i].ID;
        n++;
      }

  double t0 = second();
  // Sorting by ID across tasks makes the files list their values in ID order.
  parallel_sort(hsml, nlocal, sizeof(struct hsml_data), lumtrak_compare_hsml_data);
  if(ThisTask == 0)
    {
      printf("Sorting of densities in ID sequence took = %g sec\n", timediff(t0, second()));
      fflush(stdout);
    }

  if(mode != 0 && mode != 1)
    endrun(82350);
  std::string dir = string_printf(mode == 0 ? "%s/hsmldir_%03d" : "%s/hsmldir_snip_%03d", All.OutputDir, num);
  // Only task 0 creates the directory; the barrier keeps the other tasks from opening files in it
  // before it exists.
  if(ThisTask == 0)
    mkdir(dir.c_str(), 02755);
  MPI_Barrier(MPI_COMM_WORLD);

  if(NTask < All.NumFilesWrittenInParallel)
    endrun(241931);

  // Tasks write in turns so that at most NumFilesWrittenInParallel files are open at once. With
  // NTask 10 and 4 files, nturns is 3: turn 0 holds tasks 0, 3, 6 and 9, turn 1 holds 1, 4 and 7,
  // and turn 2 holds 2, 5 and 8.
  int nturns = (NTask + All.NumFilesWrittenInParallel - 1) / All.NumFilesWrittenInParallel;
  for(int turn = 0; turn < nturns; turn++)
    {
      if(ThisTask % nturns == turn)
        {
          if(mode != 0 && mode != 1)
            endrun(82351);
          std::string fname = string_printf(mode == 0 ? "%s/hsmldir_%03d/%s_%03d.%d" : "%s/hsmldir_snip_%03d/%s_%03d.%d",
                                            All.OutputDir, num, mode == 0 ? "hsml" : "hsml_snip", num, ThisTask);
          FILE *fd = fopen(fname.c_str(), "w");
          if(!fd)
            {
              printf("can't open file `%s`\n", fname.c_str());
              fflush(stdout);
              endrun(1183);
            }
          int first = Send_offset[ThisTask];
          // The header holds the local count, the first global index, the total count and the task
          // count; three float columns of nlocal values follow: radius, density and velocity
          // dispersion.
          my_fwrite(&nlocal, sizeof(int), 1, fd);
          my_fwrite(&first, sizeof(int), 1, fd);
          my_fwrite(&ntot, sizeof(long long), 1, fd);
          my_fwrite(&NTask, sizeof(int), 1, fd);
          float *column = (float *) mymalloc("column", sizemax(nlocal, 1) * sizeof(float));
          for(int i = 0; i < nlocal; i++)
            column[i] = hsml[i].Hsml;
          my_fwrite(column, sizeof(float), nlocal, fd);
          for(int i = 0; i < nlocal; i++)
            column[i] = hsml[i].Density;
          my_fwrite(column, sizeof(float), nlocal, fd);
          for(int i = 0; i < nlocal; i++)
            column[i] = hsml[i].VelDisp;
          my_fwrite(column, sizeof(float), nlocal, fd);
          myfree(column);
          /* buffered data that never reach the disk are a short write as well */
          if(fclose(fd) != 0)
            {
              printf("I/O error (fclose) on task=%d for file `%s`\n", ThisTask, fname.c_str());
              fflush(stdout);
              endrun(777);
            }
        }
      MPI_Barrier(MPI_COMM_WORLD);
    }

  myfree(hsml);
}
