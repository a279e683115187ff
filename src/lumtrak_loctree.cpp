/* The subhalo finder's own oct-tree over an explicit list of local
 * particles: one group, or the candidate being unbound.  It borrows the
 * storage of the gravity tree (nodes, successors, fathers), so the gravity
 * tree is not live while it exists, and it has no top level, no pseudo
 * particles and no exports.  The unbinding rebuilds it from scratch in
 * every iteration instead of updating it.
 *
 * On it run the potential of a listed particle from all particles in the
 * tree (G = 1, the particle's own softened term included) and the search
 * of the k nearest particles around a point. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "allvars.h"
#include "lumtrak.h"
#include "lumtrak_walk.h"
#include "proto.h"

MyDouble RootCenter[3], RootLen;
int LocTreeNumPart;

namespace {

/* the element threaded most recently, -1 before the first */
int last;

/* below a node side of this fraction of the softening, positions no longer
 * separate coincident particles and the particle already in a slot is moved
 * to a random one */
constexpr double RANDOM_SLOT_FRACTION = 1.0e-3;

void set_successor(int element, int next)
{
  if(element < All.MaxPart)
    Nextnode[element] = next;
  else
    Nodes[element].u.d.nextnode = next;
}

int slot_of(const MyDouble *pos, const MyFloat *center)
{
  return (pos[0] > center[0]) + 2 * (pos[1] > center[1]) + 4 * (pos[2] > center[2]);
}

/* A node of half the side of node `parent`, centred in octant `slot` of it. */
void open_daughter(int no, int parent, int slot)
{
  struct NODE *nd = &Nodes[no];
  const struct NODE *pa = &Nodes[parent];
  double quarter = 0.25 * pa->len;
  nd->len = 0.5 * pa->len;
  nd->center[0] = pa->center[0] + ((slot & 1) ? quarter : -quarter);
  nd->center[1] = pa->center[1] + ((slot & 2) ? quarter : -quarter);
  nd->center[2] = pa->center[2] + ((slot & 4) ? quarter : -quarter);
  for(int j = 0; j < 8; j++)
    nd->u.suns[j] = -1;
}

/* Mass and centre of mass of the daughters of a node whose daughter slots
 * have been copied to suns, threading each daughter's subtree on the way. */
void thread_daughters(int no, const int *suns, int sib_after)
{
  double mass = 0, s[3] = {0, 0, 0};

  for(int j = 0; j < 8; j++)
    {
      int p = suns[j];
      if(p < 0)
        continue;

      int nextsib = sib_after;
      for(int jj = j + 1; jj < 8; jj++)
        if(suns[jj] >= 0)
          {
            nextsib = suns[jj];
            break;
          }

      lumtrak_loctree_update_node_recursive(p, nextsib, no);

      if(p >= All.MaxPart)
        {
          double m = Nodes[p].u.d.mass;
          mass += m;
          for(int k = 0; k < 3; k++)
            s[k] += m * Nodes[p].u.d.s[k];
        }
      else
        {
          mass += P[p].Mass;
          for(int k = 0; k < 3; k++)
            s[k] += P[p].Mass * P[p].Pos[k];
        }
    }

  struct NODE *nd = &Nodes[no];
  for(int k = 0; k < 3; k++)
    nd->u.d.s[k] = mass ? s[k] / mass : nd->center[k];
  nd->u.d.mass = mass;
  nd->u.d.bitflags = 0;
}

/* Softened potential of mass m at distance r with softening h (G = 1). */
double softened_potential(double m, double r, double h)
{
  if(r >= h)
    return -m / r;

  double u = r / h;
  double w;
  if(u < 0.5)
    w = -2.8 + u * u * (5.333333333333 + u * u * (6.4 * u - 9.6));
  else
    w = -3.2 + 0.066666666667 / u + u * u * (10.666666666667 + u * (-16.0 + u * (9.6 - 2.133333333333 * u)));
  return m / h * w;
}

}  // namespace

size_t lumtrak_loctree_treeallocate(int maxnodes, int maxpart)
{
  MaxNodes = maxnodes;

  size_t bytes_nodes = ((size_t) maxnodes + 1) * sizeof(struct NODE);
  size_t bytes_nextnode = (size_t) maxpart * sizeof(int);
  size_t bytes_father = (size_t) maxpart * sizeof(int);
  size_t bytes_r2list = (size_t) maxpart * sizeof(struct r2data);

  Nodes_base = (struct NODE *) mymalloc("Nodes_base", bytes_nodes);
  Nextnode = (int *) mymalloc("Nextnode", bytes_nextnode);
  Father = (int *) mymalloc("Father", bytes_father);
  R2list = (struct r2data *) mymalloc("R2list", bytes_r2list);

  Nodes = Nodes_base - All.MaxPart;
  LocTreeNumPart = 0;

  return bytes_nodes + bytes_nextnode + bytes_father + bytes_r2list;
}

void lumtrak_loctree_treefree(void)
{
  myfree(R2list);
  myfree(Father);
  myfree(Nextnode);
  myfree(Nodes_base);
  R2list = nullptr;
  Father = nullptr;
  Nextnode = nullptr;
  Nodes_base = Nodes = nullptr;
}

/* The root cube from the raw coordinates: a set across a box face gets a
 * root that spans the box, which costs depth but not correctness, since
 * every distance is taken at the nearest image. */
void lumtrak_loctree_findExtent(int npart, struct unbind_data *list)
{
  if(npart > 0 && list == nullptr)
    endrun(1121);

  const double big = std::numeric_limits<double>::max();
  double xmin[3] = {big, big, big};
  double xmax[3] = {-big, -big, -big};

  for(int i = 0; i < npart; i++)
    {
      int p = list[i].index;
      for(int k = 0; k < 3; k++)
        {
          xmin[k] = std::min<double>(xmin[k], P[p].Pos[k]);
          xmax[k] = std::max<double>(xmax[k], P[p].Pos[k]);
        }
    }

  double len = 0;
  for(int k = 0; k < 3; k++)
    {
      RootCenter[k] = npart > 0 ? 0.5 * (xmin[k] + xmax[k]) : 0;
      if(npart > 0)
        len = std::max(len, xmax[k] - xmin[k]);
    }
  RootLen = 1.001 * len;
}

void lumtrak_loctree_copyExtent(void)
{
  for(int k = 0; k < 3; k++)
    RootCenter[k] = DomainCenter[k];
  RootLen = DomainLen;
}

int lumtrak_loctree_treebuild(int npart, struct unbind_data *list)
{
  const int root = All.MaxPart;
  struct NODE *nroot = &Nodes[root];
  for(int k = 0; k < 3; k++)
    nroot->center[k] = RootCenter[k];
  nroot->len = RootLen;
  for(int j = 0; j < 8; j++)
    nroot->u.suns[j] = -1;

  int numnodes = 1;
  int nfree = root + 1;

  for(int i = 0; i < npart; i++)
    {
      int p = list[i].index;
      int no = root;

      while(true)
        {
          int subnode = slot_of(P[p].Pos, Nodes[no].center);
          int nn = Nodes[no].u.suns[subnode];

          if(nn < 0)
            {
              Nodes[no].u.suns[subnode] = p;
              break;
            }

          if(nn >= All.MaxPart)
            {
              no = nn;
              continue;
            }

          /* the slot holds particle nn: split it */
          open_daughter(nfree, no, subnode);
          int slot;
          if(Nodes[nfree].len < RANDOM_SLOT_FRACTION * All.SofteningTable[P[p].Type])
            slot = std::min(7, (int) std::floor(8.0 * get_random_number((MyIDType) nfree)));
          else
            slot = slot_of(P[nn].Pos, Nodes[nfree].center);
          Nodes[nfree].u.suns[slot] = nn;
          Nodes[no].u.suns[subnode] = nfree;
          no = nfree;
          nfree++;
          numnodes++;

          if(numnodes >= MaxNodes)
            {
              printf("maximum number %d of tree-nodes reached.\n", MaxNodes);
              printf("for particle %d  %g %g %g\n", p, P[p].Pos[0], P[p].Pos[1], P[p].Pos[2]);
              fflush(stdout);
              endrun(1);
            }
        }
    }

  /* threading and moments; the daughter slots share storage with the
   * moments, so they are copied first */
  int suns[8];
  for(int j = 0; j < 8; j++)
    suns[j] = nroot->u.suns[j];

  last = root;
  thread_daughters(root, suns, -1);
  nroot->u.d.sibling = -1;
  nroot->u.d.father = -1;
  set_successor(last, -1);

  LocTreeNumPart = npart;
  return numnodes;
}

void lumtrak_loctree_update_node_recursive(int no, int sib, int father)
{
  if(last >= 0)
    set_successor(last, no);
  last = no;

  if(no < All.MaxPart)
    {
      Father[no] = father;
      return;
    }

  int suns[8];
  for(int j = 0; j < 8; j++)
    suns[j] = Nodes[no].u.suns[j];

  thread_daughters(no, suns, sib);
  Nodes[no].u.d.sibling = sib;
  Nodes[no].u.d.father = father;
}

double lumtrak_loctree_treeevaluate_potential(int target)
{
  const double h = All.ForceSoftening[P[target].Type];
  const double theta2 = All.ErrTolThetaLumtrak * All.ErrTolThetaLumtrak;
  const MyDouble *pos = P[target].Pos;
  double pot = 0;

  int no = All.MaxPart;
  while(no >= 0)
    {
      double m, dx, dy, dz;
      int next;

      if(no < All.MaxPart)
        {
          m = P[no].Mass;
          dx = sph_nearest_image(P[no].Pos[0] - pos[0]);
          dy = sph_nearest_image(P[no].Pos[1] - pos[1]);
          dz = sph_nearest_image(P[no].Pos[2] - pos[2]);
          next = Nextnode[no];
        }
      else
        {
          const struct NODE *nd = &Nodes[no];
          m = nd->u.d.mass;
          dx = sph_nearest_image(nd->u.d.s[0] - pos[0]);
          dy = sph_nearest_image(nd->u.d.s[1] - pos[1]);
          dz = sph_nearest_image(nd->u.d.s[2] - pos[2]);
          double r2 = dx * dx + dy * dy + dz * dz;
          if(m != 0 && nd->len * nd->len > r2 * theta2)
            {
              no = nd->u.d.nextnode;
              continue;
            }
          next = nd->u.d.sibling;
        }

      double r = std::sqrt(dx * dx + dy * dy + dz * dz);
      pot += softened_potential(m, r, h);
      no = next;
    }

  return pot;
}

int lumtrak_locngb_treefind_variable(MyDouble *searchcenter, double h)
{
  const double h2 = h * h;
  int numngb = 0;

  int no = All.MaxPart;
  while(no >= 0)
    {
      if(no < All.MaxPart)
        {
          int p = no;
          no = Nextnode[p];

          double r2;
          if(lumtrak_within_cube(P[p].Pos, searchcenter, h, &r2) && r2 < h2)
            {
              R2list[numngb].r2 = r2;
              R2list[numngb].index = p;
              numngb++;
            }
        }
      else
        {
          const struct NODE *nd = &Nodes[no];
          double reach = 0.5 * nd->len + h;
          bool overlaps = true;
          for(int k = 0; k < 3 && overlaps; k++)
            if(std::fabs(sph_nearest_image(nd->center[k] - searchcenter[k])) > reach)
              overlaps = false;
          no = overlaps ? nd->u.d.nextnode : nd->u.d.sibling;
        }
    }

  return numngb;
}

int lumtrak_locngb_compare_key(const void *a, const void *b)
{
  return finder_compare_keys(((const struct r2data *) a)->r2, ((const struct r2data *) b)->r2);
}

/* A tree with fewer particles than asked for is searched until it yields
 * all of them: growing the radius further could never find more. */
double lumtrak_locngb_treefind(MyDouble *xyz, int desngb, double hguess)
{
  int want = std::min(desngb, LocTreeNumPart);
  if(want <= 0)
    return 0;

  double h = hguess;
  int numngb;
  while(true)
    {
      numngb = lumtrak_locngb_treefind_variable(xyz, h);
      if(numngb >= want)
        break;
      h *= 1.26;
    }

  std::sort(R2list, R2list + numngb,
            [](const r2data &a, const r2data &b) { return lumtrak_locngb_compare_key(&a, &b) < 0; });

  return std::sqrt(R2list[want - 1].r2);
}
