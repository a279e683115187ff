/* Neighbour searches of the subhalo finder and the link radius: the radius
 * around every particle of a group that holds exactly DesLinkNgb particles
 * of the density species (gas, high-resolution dark matter, stars, black
 * holes), itself included. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "hsml_bracket.h"
#include "lumtrak.h"
#include "proto.h"

// Indexed by node number minus All.MaxPart; the pair walk opens a node with this value instead of
// hsml when it is larger.
MyFloat *LinkpairsNodeHsml;

namespace {

/* the density species: types 0, 1, 4 and 5 */
constexpr int DENSITY_SPECIES_MASK = 0x33;

/* A cube of side len lies inside the sphere of radius (0.5 + this) len
 * around its centre. */
constexpr double NODE_SPHERE_FAC = 0.366025403785;

constexpr int ENDRUN_PSEUDO_IN_MODE1 = 12312;
// Also set as rollback_stop_code of the export loop, so the walk and the loop stop on the same
// code.
constexpr int ENDRUN_TABLE_FIRST_TARGET = 13004;

// The nearest-two search uses the same two tags.
constexpr int TAG_RECORDS = 35;
constexpr int TAG_RESULTS = 36;

// Cap on the passes of the radius iteration, handed to hsml_repeat.
constexpr int MAX_ITER = 150;

// Numbers below All.MaxPart are particles and numbers in this range are tree nodes; anything above
// is a pseudo particle, whose number minus MaxNodes indexes Nextnode.
inline bool is_tree_node(int no)
{
  return no >= All.MaxPart && no < All.MaxPart + MaxNodes;
}

// Folds a coordinate difference to its nearest periodic image, e.g. with a box of 100 a difference
// of -70 becomes 70 and then 30.
inline double nearest_image(double d)
{
  d = fabs(d);
  if(d > boxHalf)
    d = boxSize - d;
  return d;
}

inline bool in_density_species(int p)
{
  return (1 << P[p].Type) & DENSITY_SPECIES_MASK;
}

/* The particle's squared distance when every axis and the sphere hold it
 * within radius, else -1. */
inline double within(const MyDouble *pos, const MyDouble *center, double radius)
{
  // The cheap per-axis tests reject most particles before the squared sum is formed; -1 works as
  // the miss marker because a squared distance is never negative. Example with radius 2 and
  // offsets (1, 1, 1.5): every axis passes, but r2 = 4.25 > 4, so the result is -1.
  double dx = nearest_image(pos[0] - center[0]);
  if(dx > radius)
    return -1;
  double dy = nearest_image(pos[1] - center[1]);
  if(dy > radius)
    return -1;
  double dz = nearest_image(pos[2] - center[2]);
  if(dz > radius)
    return -1;
  double r2 = dx * dx + dy * dy + dz * dz;
  return r2 <= radius * radius ? r2 : -1;
}

inline bool node_opened(int no, const MyDouble *center, double radius)
{
  const struct NODE *node = &Nodes[no];
  // A point in the cube is at most half a side from the node centre along each axis, so a centre
  // farther than radius + len/2 on any axis cannot reach the sphere. Example with len 2 and radius
  // 1: reach is 2 and the sphere test allows about 2.73.
  double reach = radius + 0.5 * node->len;
  double dx = nearest_image(node->center[0] - center[0]);
  if(dx > reach)
    return false;
  double dy = nearest_image(node->center[1] - center[1]);
  if(dy > reach)
    return false;
  double dz = nearest_image(node->center[2] - center[2]);
  if(dz > reach)
    return false;
  double sphere = reach + NODE_SPHERE_FAC * node->len;
  return dx * dx + dy * dy + dz * dz <= sphere * sphere;
}

/* The walk shared by the searches, from *startnode.  With pairs, particle j
 * is a neighbour within the larger of hsml and its own DM_Hsml, and a node
 * is opened with the larger of hsml and the largest DM_Hsml below it.
 * *exported tells whether a pseudo particle was reached. */
template <bool pairs>
int link_walk(const MyDouble *searchcenter, double hsml, int target, int *startnode, int mode, int *nexport,
              int *nsend_local, bool *exported)
{
  // The export count before this target, so that a rollback can drop every record this target
  // made.
  int nexport_saved = nexport ? *nexport : 0;
  int numngb = 0;
  int no = *startnode;

  while(no >= 0)
    {
      if(no < All.MaxPart)
        {
          int p = no;
          // Nextnode is read before the species filter, so skipped particles still advance the
          // walk.
          no = Nextnode[p];
          if(!in_density_species(p))
            continue;
          double radius = hsml;
          // With pairs the test is symmetric: j counts when either radius covers the pair.
          if(pairs && P[p].DM_Hsml > radius)
            radius = P[p].DM_Hsml;
          double r2 = within(P[p].Pos, searchcenter, radius);
          if(r2 >= 0)
            {
              Ngblist[numngb] = p;
              Dist2list[numngb] = r2;
              numngb++;
            }
        }
      else if(is_tree_node(no))
        {
          const struct NODE *node = &Nodes[no];
          // An imported target starts at the nodes named in its node list, and its walk ends at
          // the first top-level node it meets.
          if(mode == 1 && (node->u.d.bitflags & BITFLAG_TOPLEVEL))
            break;
          double radius = hsml;
          if(pairs && LinkpairsNodeHsml[no - All.MaxPart] > radius)
            radius = LinkpairsNodeHsml[no - All.MaxPart];
          no = node_opened(no, searchcenter, radius) ? node->u.d.nextnode : node->u.d.sibling;
        }
      else
        {
          if(mode == 1)
            endrun(ENDRUN_PSEUDO_IN_MODE1);
          // On a negative result this target's records are rolled back and the walk returns -1,
          // which lumtrak_linkngb_evaluate hands back to the loop.
          if(export_record_rollback(target, no, nexport, nsend_local, nexport_saved, ENDRUN_TABLE_FIRST_TARGET) < 0)
            return -1;
          *exported = true;
          no = Nextnode[no - MaxNodes];
        }
    }

  *startnode = -1;
  return numngb;
}

/* per local group particle: bracket of the radius and whether it still iterates */
MyDouble *Left, *Right;
// Set to 1 for every particle at the start; the loop's targets are only the particles still at 1.
unsigned char *Todo;

const struct linkngbdata_in *LinkngbDataGet;
struct linkngbdata_out *LinkngbDataResult;

struct linkngb_loop {
  typedef linkngbdata_in in_type;
  typedef linkngbdata_out out_type;

  // Linear scan from i to the next particle still iterating, -1 when none is left.
  int from(int i)
  {
    for(; i < NumPartGroup; i++)
      if(Todo[i])
        return i;
    return -1;
  }
  int first_target() { return from(0); }
  int next_target(int i) { return from(i + 1); }

  int walk_local(int i) { return lumtrak_linkngb_evaluate(i, 0, &Nexport, Send_count); }

  void fill_in(linkngbdata_in *in, int i)
  {
    // Zeroes the whole record, including the fields the loop fills in later.
    memset(in, 0, sizeof *in);
    for(int k = 0; k < 3; k++)
      in->Pos[k] = P[i].Pos[k];
    in->DM_Hsml = P[i].DM_Hsml;
  }

  void walk_imported(const linkngbdata_in *in, linkngbdata_out *result, int j)
  {
    // Offset by j so that LinkngbDataGet[j] and LinkngbDataResult[j] are this record, the indices
    // lumtrak_linkngb_evaluate uses in mode 1.
    LinkngbDataGet = in - j;
    LinkngbDataResult = result - j;
    lumtrak_linkngb_evaluate(j, 1, nullptr, nullptr);
  }

  // Adds the remote counts to the local count set by the mode-0 walk.
  void combine(int i, const linkngbdata_out *out) { P[i].DM_NumNgb += out->Ngb; }
};

}  // namespace

int lumtrak_ngb_compare_dist(const void *a, const void *b)
{
  const struct r2data *x = (const struct r2data *) a, *y = (const struct r2data *) b;
  if(x->r2 < y->r2)
    return -1;
  if(x->r2 > y->r2)
    return 1;
  return 0;
}

int lumtrak_ngb_treefind_linkngb(MyDouble searchcenter[3], MyDouble hsml, int target, int *startnode, int mode,
                                 MyDouble *hmax, int *nexport, int *nsend_local)
{
  *hmax = 0;
  bool exported = false;
  int numngb = link_walk<false>(searchcenter, hsml, target, startnode, mode, nexport, nsend_local, &exported);

  /* a sphere that stayed on this task and holds enough neighbours gives the
   * exact radius of the DesNumNgb-th at once, the centre counted as its own */
  if(mode == 0 && numngb >= All.DesNumNgb && !exported)
    {
      // Example with DesNumNgb 32 and 50 hits: they are sorted by r2, the 32 nearest are kept, and
      // hmax is the distance of the 32nd. Otherwise hmax stays 0.
      for(int n = 0; n < numngb; n++)
        {
          R2list[n].r2 = Dist2list[n];
          R2list[n].index = Ngblist[n];
        }
      std::sort(R2list, R2list + numngb,
                [](const r2data &a, const r2data &b) { return lumtrak_ngb_compare_dist(&a, &b) < 0; });
      // The count now equals the target exactly, so the particle passes the convergence test of
      // the iteration.
      numngb = All.DesNumNgb;
      for(int n = 0; n < numngb; n++)
        {
          Dist2list[n] = R2list[n].r2;
          Ngblist[n] = R2list[n].index;
        }
      *hmax = sqrt(R2list[numngb - 1].r2);
    }
  return numngb;
}

int lumtrak_ngb_treefind_linkpairs(MyDouble searchcenter[3], MyDouble hsml, int target, int *startnode, int mode,
                                   MyDouble *hmax, int *nexport, int *nsend_local)
{
  *hmax = 0;
  bool exported = false;
  return link_walk<true>(searchcenter, hsml, target, startnode, mode, nexport, nsend_local, &exported);
}

int lumtrak_ngb_treefind_nearesttwo(MyDouble searchcenter[3], MyDouble hsml, int target, int *startnode, int mode,
                                    int *nexport, int *nsend_local)
{
  bool exported = false;
  return link_walk<false>(searchcenter, hsml, target, startnode, mode, nexport, nsend_local, &exported);
}

int lumtrak_linkngb_evaluate(int target, int mode, int *nexport, int *nsend_local)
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
        pos[k] = LinkngbDataGet[target].Pos[k];
      h = LinkngbDataGet[target].DM_Hsml;
      nodelist = LinkngbDataGet[target].NodeList;
    }

  if(mode == 0)
    {
      // The local walk starts at the root node.
      int startnode = All.MaxPart;
      MyDouble hmax;
      int numngb = lumtrak_ngb_treefind_linkngb(pos, h, target, &startnode, 0, &hmax, nexport, nsend_local);
      if(numngb < 0)
        return -1;
      // hmax is nonzero only when the exact radius was found, and only then is the radius
      // replaced.
      if(hmax > 0)
        P[target].DM_Hsml = hmax;
      // Only the local count; the counts from other tasks are added in combine.
      P[target].DM_NumNgb = numngb;
      return 0;
    }

  int total = 0;
  // Each node-list slot is walked in mode 1 until a negative start node ends the list; hmax stays
  // 0 there and is ignored.
  for(int slot = 0; slot < EXPORT_NODE_SLOTS; slot++)
    {
      int startnode = export_startnode(nodelist, slot);
      if(startnode < 0)
        break;
      MyDouble hmax;
      total += lumtrak_ngb_treefind_linkngb(pos, h, target, &startnode, 1, &hmax, nullptr, nullptr);
    }
  LinkngbDataResult[target].Ngb = total;
  return 0;
}

void lumtrak_find_linkngb(void)
{
  if(ThisTask == 0)
    {
      printf("Start find_linkngb (%d particles on task=%d)\n", NumPartGroup, 0);
      fflush(stdout);
    }

  // lumtrak_ngb_treefind_linkngb sorts against All.DesNumNgb, so that value is DesLinkNgb for the
  // whole search and is restored at the end.
  int desnumngb_saved = All.DesNumNgb;
  All.DesNumNgb = All.DesLinkNgb;

  // The shared neighbour lists are replaced by arrays sized for the group and restored after the
  // loop.
  int *ngblist_saved = Ngblist;
  MyDouble *dist2list_saved = Dist2list;
  struct r2data *r2list_saved = R2list;
  // sizemax(..., 1) keeps every allocation nonempty when the task holds no group particles.
  Ngblist = (int *) mymalloc("Ngblist", sizemax(NumPartGroup, 1) * sizeof(int));
  Dist2list = (MyDouble *) mymalloc("Dist2list", sizemax(NumPartGroup, 1) * sizeof(MyDouble));
  R2list = (struct r2data *) mymalloc("R2list", sizemax(NumPartGroup, 1) * sizeof(struct r2data));
  Left = (MyDouble *) mymalloc("Left", sizemax(NumPartGroup, 1) * sizeof(MyDouble));
  Right = (MyDouble *) mymalloc("Right", sizemax(NumPartGroup, 1) * sizeof(MyDouble));
  Todo = (unsigned char *) mymalloc("Todo", sizemax(NumPartGroup, 1));

  for(int i = 0; i < NumPartGroup; i++)
    {
      // Brackets start at 0 and every particle starts out iterating.
      Left[i] = Right[i] = 0;
      Todo[i] = 1;
    }

  struct export_import_settings set = {};
  set.kind = "Linkngb";
  set.variant = EXPORT_ROLLBACK;
  set.counts = EXPORT_COUNTS_ALLTOALL;
  set.tag_records = TAG_RECORDS;
  set.tag_results = TAG_RESULTS;
  set.divisor = (double) (sizemax(sizeof(struct linkngbdata_in), sizeof(struct linkngbdata_out)) + 112);
  set.rollback_stop_code = ENDRUN_TABLE_FIRST_TARGET;
  set.standard_sort = 0;

  int iter = 0;
  while(1)
    {
      double t0 = second();
      linkngb_loop loop;
      // One pass walks every particle still iterating, on this task and, through exports, on
      // others.
      export_import_loop(set, loop);

      int nrepeat = 0;
      for(int i = 0; i < NumPartGroup; i++)
        {
          if(!Todo[i])
            continue;
          auto report = [i](double left, double right) {
            lumtrak_report_hsml_iteration(i, "DM_Hsml", left, right);
          };
          // Handed to hsml_iterate: prints the particle's state and bracket and stops the run.
          auto lost = [i]() {
            printf("i=%d task=%d ID=%d type=%d DM_Hsml=%g Left=%g Right=%g Ngbs=%g Right-Left=%g\n   "
                   "pos=(%g|%g|%g)\n",
                   i, ThisTask, (int) P[i].ID, P[i].Type, P[i].DM_Hsml, Left[i], Right[i], (double) P[i].DM_NumNgb,
                   Right[i] - Left[i], P[i].Pos[0], P[i].Pos[1], P[i].Pos[2]);
            fflush(stdout);
            endrun(8189);
          };

          double h = P[i].DM_Hsml;
          // hsml_iterate gets whether the count hit DesLinkNgb exactly and whether it fell short,
          // updates the bracket and proposes a new radius in h; a false result retires the
          // particle.
          if(!hsml_iterate(hsml_rule_finder(1.0e-3), P[i].DM_NumNgb == All.DesLinkNgb,
                           P[i].DM_NumNgb < All.DesLinkNgb, 0, 0, 0, iter, &Left[i], &Right[i], &h, report, lost))
            {
              Todo[i] = 0;
              continue;
            }
          nrepeat++;
          // The new radius is used by the next pass.
          P[i].DM_Hsml = h;
        }

      // A false result from hsml_repeat, which gets the number still iterating, the pass counter
      // and MAX_ITER, ends the iteration.
      if(!hsml_repeat(nrepeat, &iter, "find linkngb ", &t0, MAX_ITER, "density", 1155, []() {}))
        break;
    }

  // Freed in reverse order of allocation before the saved pointers come back.
  myfree(Todo);
  myfree(Right);
  myfree(Left);
  myfree(R2list);
  myfree(Dist2list);
  myfree(Ngblist);
  R2list = r2list_saved;
  Dist2list = dist2list_saved;
  Ngblist = ngblist_saved;

  All.DesNumNgb = desnumngb_saved;
}
