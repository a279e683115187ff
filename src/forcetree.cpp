/* The oct-tree of each task: allocation, construction over the top-level
 * skeleton, node moments and threading, the exchange of top-leaf data among
 * tasks, and the threading of a newly formed star.
 *
 * The upper part of every task's tree is a copy of the top-level tree of
 * the domain decomposition, numbered identically on all tasks, so that a
 * node number of a top-level node means the same cube everywhere; walks hand
 * a particle over to another task by naming such nodes.  After the build the
 * tree is threaded: every element names its successor in depth-first order
 * and every node the element after its subtree, so walks need no stack.
 *
 * The gravity walks over the tree (the short-range force of the tree-mesh
 * split, the subhalo finder's potential and the unsplit walks with their
 * periodic corrections) and the Ewald correction tables follow at the end. */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "proto.h"

namespace {

constexpr double MB = 1048576.0;

/* the threading cursor: the element threaded most recently, -1 before the first */
int last;

/* allocation report and short-range tables are produced once per run */
int first_flag;

/* below a node side of this fraction of the softening, positions no longer
 * tell coincident particles apart, so slots are drawn at random */
constexpr double RANDOM_SLOT_FRACTION = 1.0e-3;

/* the build gives up enlarging the node space beyond this factor */
constexpr double TREE_ALLOC_FACTOR_LIMIT = 5.0;

constexpr int SOFTENING_TYPE_NONE = 7;

bool is_node(int no)
{
  return no >= All.MaxPart && no < All.MaxPart + MaxNodes;
}

/* Erfc split of the Newtonian force: the tree supplies the short-range
 * part, tabulated at interval midpoints of u = r / (2 Asmth). */
void fill_shortrange_tables(void)
{
  const double sqrt_pi = 1.7724538509055159;
  for(int i = 0; i < NTAB_SHORTRANGE; i++)
    {
      double u = 0.003 * (i + 0.5);
      shortrange_table_potential[i] = (float) erfc(u);
      shortrange_table[i] = (float) (erfc(u) + 2.0 * u / sqrt_pi * exp(-u * u));
    }
}

/* Slot of a particle in a node: from its Morton key while key bits are left
 * (shift >= 0), else by strict comparison with the node centre.  In a node
 * smaller than a thousandth of the softening the slot is drawn from the
 * random table by ID and depth, so coincident particles separate in the
 * same way on every task. */
int tree_slot(int p, peanokey morton, int shift, int node, int rep)
{
  int slot;
  if(shift >= 0)
    slot = (int) ((morton >> shift) & 7);
  else
    {
      slot = 0;
      if(P[p].Pos[0] > Nodes[node].center[0])
        slot += 1;
      if(P[p].Pos[1] > Nodes[node].center[1])
        slot += 2;
      if(P[p].Pos[2] > Nodes[node].center[2])
        slot += 4;
    }

  if(Nodes[node].len < RANDOM_SLOT_FRACTION * All.ForceSoftening[P[p].Type])
    {
      MyIDType modulus = RANDOM_TABLE_LENGTH + (MyIDType) (rep % 4);
      slot = (int) (8 * get_random_number((P[p].ID + (MyIDType) rep) % modulus));
      if(slot >= 8)
        slot = 7;
    }

  return slot;
}

/* Running sums of the moment pass for one node. */
struct moment_sums {
  double mass;
  double s[3];
  double vs[3];
  double hmax, vmax, divVmax;
  int count; /* particles below, counted up to 2 */
  int softtype;
  int mixed;
};

void moment_start(struct moment_sums *m)
{
  memset(m, 0, sizeof *m);
  m->softtype = SOFTENING_TYPE_NONE;
}

/* The node takes the type of the largest softening below it; any
 * difference in softening marks it as mixed. */
void moment_merge_softening(struct moment_sums *m, int type)
{
  if(m->softtype == SOFTENING_TYPE_NONE)
    m->softtype = type;
  else if(All.ForceSoftening[type] > All.ForceSoftening[m->softtype])
    {
      m->softtype = type;
      m->mixed = 1;
    }
  else if(All.ForceSoftening[type] < All.ForceSoftening[m->softtype])
    m->mixed = 1;
}

void moment_add_particle(struct moment_sums *m, int p)
{
  m->count += 1;
  m->mass += P[p].Mass;
  for(int k = 0; k < 3; k++)
    {
      m->s[k] += P[p].Mass * P[p].Pos[k];
      m->vs[k] += P[p].Mass * P[p].Vel[k];
      if(fabs(P[p].Vel[k]) > m->vmax)
        m->vmax = fabs(P[p].Vel[k]);
    }
  if(P[p].Type == PARTTYPE_GAS)
    {
      if(P[p].Hsml > m->hmax)
        m->hmax = P[p].Hsml;
      if(SphP[p].DivVel > m->divVmax)
        m->divVmax = SphP[p].DivVel;
    }
  moment_merge_softening(m, P[p].Type);
}

void moment_add_node(struct moment_sums *m, int no)
{
  const struct NODE *n = &Nodes[no];
  const struct extNODE *e = &Extnodes[no];

  m->mass += n->u.d.mass;
  for(int k = 0; k < 3; k++)
    {
      m->s[k] += n->u.d.mass * n->u.d.s[k];
      m->vs[k] += n->u.d.mass * e->vs[k];
    }
  if(n->u.d.mass > 0)
    m->count += (n->u.d.bitflags & BITFLAG_MULTIPLEPARTS) ? 2 : 1;
  if(n->u.d.bitflags & BITFLAG_MIXED_SOFTENING)
    m->mixed = 1;
  if(e->hmax > m->hmax)
    m->hmax = e->hmax;
  if(e->vmax > m->vmax)
    m->vmax = e->vmax;
  if(e->divVmax > m->divVmax)
    m->divVmax = e->divVmax;

  int type = (int) ((n->u.d.bitflags & BITFLAG_SOFTENING_MASK) >> BITFLAG_SOFTENING_SHIFT);
  if(m->softtype == SOFTENING_TYPE_NONE)
    m->softtype = type;
  else if(type != SOFTENING_TYPE_NONE)
    moment_merge_softening(m, type);
}

/* centre of mass and mean velocity; an empty node keeps its geometric centre */
void moment_finish(struct moment_sums *m, int no)
{
  if(m->mass != 0)
    for(int k = 0; k < 3; k++)
      {
        m->s[k] /= m->mass;
        m->vs[k] /= m->mass;
      }
  else
    for(int k = 0; k < 3; k++)
      {
        m->s[k] = Nodes[no].center[k];
        m->vs[k] = 0;
      }
}

unsigned int moment_bitflags(const struct moment_sums *m)
{
  unsigned int flags = m->count > 1 ? BITFLAG_MULTIPLEPARTS : 0;
  if(m->mixed)
    flags |= BITFLAG_MIXED_SOFTENING;
  flags |= (unsigned int) m->softtype << BITFLAG_SOFTENING_SHIFT;
  return flags;
}

void set_successor(int element, int next)
{
  if(element < All.MaxPart)
    Nextnode[element] = next;
  else if(is_node(element))
    Nodes[element].u.d.nextnode = next;
  else
    Nextnode[element - MaxNodes] = next;
}

/* Empties the node's slots and gives it the given geometry. */
void init_node(int no, const double *center, double len)
{
  for(int k = 0; k < 3; k++)
    Nodes[no].center[k] = center[k];
  Nodes[no].len = len;
  for(int j = 0; j < 8; j++)
    Nodes[no].u.suns[j] = -1;
}

/* the centre of daughter slot of node parent */
void daughter_center(int parent, int slot, double *center)
{
  double quarter = 0.25 * Nodes[parent].len;
  center[0] = Nodes[parent].center[0] + ((slot & 1) ? quarter : -quarter);
  center[1] = Nodes[parent].center[1] + ((slot & 2) ? quarter : -quarter);
  center[2] = Nodes[parent].center[2] + ((slot & 4) ? quarter : -quarter);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* allocation                                                                */

void force_treeallocate(int maxnodes, int maxpart)
{
  tree_allocated_flag = 1;
  MaxNodes = maxnodes;

  size_t bytes_index = (size_t) NTopleaves * sizeof(int);
  size_t bytes_nodes = ((size_t) maxnodes + 1) * sizeof(struct NODE);
  size_t bytes_extnodes = ((size_t) MaxNodes + 1) * sizeof(struct extNODE);
  size_t bytes_nextnode = ((size_t) maxpart + NTopnodes) * sizeof(int);
  size_t bytes_father = (size_t) maxpart * sizeof(int);

  DomainNodeIndex = (int *) mymalloc("DomainNodeIndex", bytes_index);

  if(!(Nodes_base = (struct NODE *) mymalloc("Nodes_base", bytes_nodes)))
    {
      printf("failed to allocate memory for %d tree-nodes (%g MB).\n", MaxNodes, bytes_nodes / MB);
      endrun(3);
    }

  if(!(Extnodes_base = (struct extNODE *) mymalloc("Extnodes_base", bytes_extnodes)))
    {
      printf("failed to allocate memory for %d tree-extnodes (%g MB).\n", MaxNodes, bytes_extnodes / MB);
      endrun(3);
    }

  /* a failure here is as fatal as one of the node arrays: it must not end
   * the run as if it had finished */
  if(!(Nextnode = (int *) mymalloc("Nextnode", bytes_nextnode)))
    {
      printf("Failed to allocate %d spaces for 'Nextnode' array (%g MB)\n", maxpart + NTopnodes, bytes_nextnode / MB);
      endrun(3);
    }

  if(!(Father = (int *) mymalloc("Father", bytes_father)))
    {
      printf("Failed to allocate %d spaces for 'Father' array (%g MB)\n", maxpart, bytes_father / MB);
      endrun(3);
    }

  Nodes = Nodes_base - All.MaxPart;
  Extnodes = Extnodes_base - All.MaxPart;

  if(first_flag == 0)
    {
      first_flag = 1;

      if(ThisTask == 0)
        {
          printf("\nAllocated %g MByte for BH-tree, and %g Mbyte for top-leaves.  (presently allocted %g MB)\n\n",
                 (bytes_nodes + bytes_extnodes + bytes_nextnode + bytes_father) / MB, bytes_index / MB,
                 AllocatedBytes / MB);
          fflush(stdout);
        }

      fill_shortrange_tables();
    }
}

void force_treefree(void)
{
  if(!tree_allocated_flag)
    return;

  myfree(Father);
  myfree(Nextnode);
  myfree(Extnodes_base);
  myfree(Nodes_base);
  myfree(DomainNodeIndex);
  tree_allocated_flag = 0;
}

/* ------------------------------------------------------------------------ */
/* construction                                                              */

/* All tasks build together: when one task runs out of nodes, every task
 * enlarges its node space and starts again, because the top-level
 * exchange that follows is collective. */
int force_treebuild(int npart, struct unbind_data *mp)
{
  while(1)
    {
      Numnodestree = force_treebuild_single(npart, mp);

      int min_numnodes;
      MPI_Allreduce(&Numnodestree, &min_numnodes, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
      if(min_numnodes >= 0)
        break;

      force_treefree();

      if(ThisTask == 0)
        printf("Increasing TreeAllocFactor=%g", All.TreeAllocFactor);

      All.TreeAllocFactor *= 1.15;

      if(ThisTask == 0)
        {
          printf("new value=%g\n", All.TreeAllocFactor);
          fflush(stdout);
        }

      force_treeallocate((int) (All.TreeAllocFactor * All.MaxPart) + NTopnodes, All.MaxPart);
    }

  force_flag_localnodes();
  force_exchange_pseudodata();
  force_treeupdate_pseudos(All.MaxPart);

  /* The new nodes move with the particles' present velocities: momentum
   * that kicks delivered before the build is already in them and must not
   * reach them a second time through the next dynamic update.  The trees
   * of a group finder that holds the output's velocities are its own; the
   * run's velocities kept beside them stay. */
  if(!mp && !FinderHoldsOutputVelocities)
    for(int i = 0; i < npart; i++)
      for(int k = 0; k < 3; k++)
        P[i].dp[k] = 0;

  return Numnodestree;
}

int force_treebuild_single(int npart, struct unbind_data *mp)
{
  int nfree = All.MaxPart; /* the root */
  init_node(nfree, DomainCenter, DomainLen);
  int numnodes = 1;
  nfree++;

  force_create_empty_nodes(All.MaxPart, 0, 1, 0, 0, 0, &numnodes, &nfree);

  peanokey *morton_list = (peanokey *) mymalloc("morton_list", (size_t) NumPart * sizeof(peanokey));

  for(int n = 0; n < npart; n++)
    {
      int i = mp ? mp[n].index : n;

      int xyz[3];
      for(int k = 0; k < 3; k++)
        xyz[k] = (int) ((P[i].Pos[k] - DomainCorner[k]) * DomainFac);
      peanokey key = peano_and_morton_key(xyz[0], xyz[1], xyz[2], KEY_BITS_PER_AXIS, &morton_list[i]);
      peanokey morton = morton_list[i];

      /* down the top-level tree by key to the top leaf that holds the particle */
      int shift = 3 * (KEY_BITS_PER_AXIS - 1);
      int rep = 0;
      int topnode = 0;
      while(TopNodes[topnode].Daughter >= 0)
        {
          topnode = TopNodes[topnode].Daughter +
                    (int) ((key - TopNodes[topnode].StartKey) / (TopNodes[topnode].Size / 8));
          shift -= 3;
          rep++;
        }

      int th = DomainNodeIndex[TopNodes[topnode].Leaf];
      int parent = -1;
      int slot = 0;

      while(1)
        {
          if(th >= All.MaxPart)
            {
              slot = tree_slot(i, morton, shift, th, rep);
              shift -= 3;

              int content = Nodes[th].u.suns[slot];
              if(content < 0)
                {
                  Nodes[th].u.suns[slot] = i;
                  break;
                }
              parent = th;
              th = content;
              rep++;
            }
          else
            {
              /* the slot holds a single particle q: a new node takes its
               * place and q moves one level down into it */
              int q = th;
              int newnode = nfree;
              double center[3];
              daughter_center(parent, slot, center);
              Nodes[parent].u.suns[slot] = newnode;
              init_node(newnode, center, 0.5 * Nodes[parent].len);

              int qslot = tree_slot(q, morton_list[q], shift, newnode, rep);
              Nodes[newnode].u.suns[qslot] = q;

              numnodes++;
              nfree++;
              th = newnode;

              if(numnodes >= MaxNodes)
                {
                  printf("task %d: maximum number %d of tree-nodes reached for particle %d.\n", ThisTask, MaxNodes, i);

                  if(All.TreeAllocFactor > TREE_ALLOC_FACTOR_LIMIT)
                    {
                      printf("task %d: looks like a serious problem for particle %d, stopping with particle dump.\n",
                             ThisTask, i);
                      fflush(stdout);
                      dump_particles();
                      endrun(1);
                    }

                  myfree(morton_list);
                  return -1;
                }
            }
        }
    }

  myfree(morton_list);

  force_insert_pseudo_particles();

  last = -1;
  force_update_node_recursive(All.MaxPart, -1, -1);
  if(last >= 0)
    set_successor(last, -1);

  return numnodes;
}

/* The skeleton depends on TopNodes alone, so every task numbers the
 * top-level nodes alike; the x, y, z loop order fixes that numbering. */
void force_create_empty_nodes(int no, int topnode, int bits, int x, int y, int z, int *nodecount, int *nextfree)
{
  if(TopNodes[topnode].Daughter < 0)
    return;

  for(int i = 0; i < 2; i++)
    for(int j = 0; j < 2; j++)
      for(int k = 0; k < 2; k++)
        {
          int sub = i + 2 * j + 4 * k;
          int newnode = *nextfree;

          Nodes[no].u.suns[sub] = newnode;
          double center[3];
          daughter_center(no, sub, center);
          init_node(newnode, center, 0.5 * Nodes[no].len);

          int daughter = TopNodes[topnode].Daughter + (int) (peano_hilbert_key(2 * x + i, 2 * y + j, 2 * z + k, bits) & 7);
          if(TopNodes[daughter].Daughter == -1)
            DomainNodeIndex[TopNodes[daughter].Leaf] = newnode;

          (*nextfree)++;
          (*nodecount)++;

          /* the skeleton may fill the top-level array exactly; only more
           * nodes than top-level nodes mean inconsistent domain data */
          if(*nodecount >= MaxNodes || *nodecount > MaxTopNodes)
            {
              printf("task %d: maximum number MaxNodes=%d of tree-nodes reached.MaxTopNodes=%d NTopnodes=%d "
                     "NTopleaves=%d nodecount=%d\n",
                     ThisTask, MaxNodes, MaxTopNodes, NTopnodes, NTopleaves, *nodecount);
              printf("in create empty nodes\n");
              fflush(stdout);
              dump_particles();
              endrun(11);
            }

          force_create_empty_nodes(newnode, daughter, bits + 1, 2 * x + i, 2 * y + j, 2 * z + k, nodecount, nextfree);
        }
}

/* The last stop of a failed build: the positions, velocities and IDs of this
 * task's particles, for looking at what defeated the tree.  The file is
 * created anew in the output directory and never through an existing name,
 * so a stale dump or a planted link cannot be overwritten. */
void dump_particles(void)
{
  char fname[MAXLEN_PARAM_STRING + 64];
  int n = snprintf(fname, sizeof fname, "%s/particles%d.dat", All.OutputDir, ThisTask);
  if(n < 0 || (size_t) n >= sizeof fname)
    {
      printf("task %d: the name of the particle dump is too long, no dump written.\n", ThisTask);
      return;
    }

  int fdesc = open(fname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  FILE *fd = fdesc >= 0 ? fdopen(fdesc, "wb") : nullptr;
  if(!fd)
    {
      printf("task %d: cannot create particle dump '%s' (%s), no dump written.\n", ThisTask, fname, strerror(errno));
      if(fdesc >= 0)
        close(fdesc);
      return;
    }

  my_fwrite(&NumPart, sizeof(int), 1, fd);
  for(int i = 0; i < NumPart; i++)
    my_fwrite(P[i].Pos, sizeof(double), 3, fd);
  for(int i = 0; i < NumPart; i++)
    my_fwrite(P[i].Vel, sizeof(double), 3, fd);
  /* the first four bytes of each ID as held in memory */
  for(int i = 0; i < NumPart; i++)
    my_fwrite(&P[i].ID, 4, 1, fd);
  fclose(fd);
}


/* A star split off gas particle igas takes its mass from igas, so no node
 * changes; threading it right behind igas makes every walk visit it. */
void force_add_star_to_tree(int igas, int istar)
{
  myassert(istar < All.MaxPart);
  Nextnode[istar] = Nextnode[igas];
  Nextnode[igas] = istar;
  Father[istar] = Father[igas];
}

/* ------------------------------------------------------------------------ */
/* moments, threading and top-level data                                     */

void force_insert_pseudo_particles(void)
{
  for(int k = 0; k < NTopleaves; k++)
    if(DomainTask[k] != ThisTask)
      Nodes[DomainNodeIndex[k]].u.suns[0] = All.MaxPart + MaxNodes + k;
}

/* Threading and moments in one pre-order pass: an element's successor is
 * written when the next element is reached. */
void force_update_node_recursive(int no, int sib, int father)
{
  if(!is_node(no))
    {
      if(last >= 0)
        set_successor(last, no);
      last = no;
      if(no < All.MaxPart)
        Father[no] = father;
      return;
    }

  int suns[8];
  memcpy(suns, Nodes[no].u.suns, sizeof suns);

  if(last >= 0)
    set_successor(last, no);
  last = no;

  struct moment_sums m;
  moment_start(&m);

  for(int j = 0; j < 8; j++)
    {
      int p = suns[j];
      if(p < 0)
        continue;

      int nextsib = sib;
      for(int jj = j + 1; jj < 8; jj++)
        if(suns[jj] >= 0)
          {
            nextsib = suns[jj];
            break;
          }

      force_update_node_recursive(p, nextsib, no);

      if(p < All.MaxPart)
        moment_add_particle(&m, p);
      else if(is_node(p))
        moment_add_node(&m, p);
      /* a pseudo particle's leaf data arrive with the top-leaf exchange */
    }

  moment_finish(&m, no);

  struct NODE *n = &Nodes[no];
  n->Ti_current = All.Ti_Current;
  n->u.d.mass = m.mass;
  for(int k = 0; k < 3; k++)
    n->u.d.s[k] = m.s[k];
  n->GravCost = 0;
  n->u.d.bitflags = moment_bitflags(&m);
  n->u.d.sibling = sib;
  n->u.d.father = father;

  struct extNODE *e = &Extnodes[no];
  e->Ti_lastkicked = All.Ti_Current;
  e->Flag = GlobFlag;
  for(int k = 0; k < 3; k++)
    {
      e->vs[k] = m.vs[k];
      e->dp[k] = 0;
    }
  e->hmax = m.hmax;
  e->vmax = m.vmax;
  e->divVmax = m.divVmax;
}

void force_flag_localnodes(void)
{
  for(int k = 0; k < NTopleaves; k++)
    {
      int no = DomainNodeIndex[k];
      while(no >= 0 && !(Nodes[no].u.d.bitflags & BITFLAG_TOPLEVEL))
        {
          Nodes[no].u.d.bitflags |= BITFLAG_TOPLEVEL;
          no = Nodes[no].u.d.father;
        }

      no = Nodes[DomainNodeIndex[k]].u.d.father;
      while(no >= 0 && !(Nodes[no].u.d.bitflags & BITFLAG_INTERNAL_TOPLEVEL))
        {
          Nodes[no].u.d.bitflags |= BITFLAG_INTERNAL_TOPLEVEL;
          no = Nodes[no].u.d.father;
        }
    }

  for(int piece = 0; piece < MULTIPLEDOMAINS; piece++)
    {
      int entry = ThisTask * MULTIPLEDOMAINS + piece;
      for(int k = DomainStartList[entry]; k <= DomainEndList[entry]; k++)
        {
          if(DomainTask[k] != ThisTask)
            endrun(131231231);

          int no = DomainNodeIndex[k];
          while(no >= 0 && !(Nodes[no].u.d.bitflags & BITFLAG_LOCAL))
            {
              Nodes[no].u.d.bitflags |= BITFLAG_LOCAL;
              no = Nodes[no].u.d.father;
            }
        }
    }
}

/* Every task gets the moments of every top leaf.  A task's leaves lie in
 * MULTIPLEDOMAINS separate ranges of the leaf list, so there is one
 * all-gather per piece index; each task's own records are already in place. */
void force_exchange_pseudodata(void)
{
  struct DomainNODE *DomainMoment =
      (struct DomainNODE *) mymalloc("DomainMoment", (size_t) NTopleaves * sizeof(struct DomainNODE));

  for(int piece = 0; piece < MULTIPLEDOMAINS; piece++)
    {
      int entry = ThisTask * MULTIPLEDOMAINS + piece;
      for(int k = DomainStartList[entry]; k <= DomainEndList[entry]; k++)
        {
          const struct NODE *n = &Nodes[DomainNodeIndex[k]];
          const struct extNODE *e = &Extnodes[DomainNodeIndex[k]];
          struct DomainNODE *d = &DomainMoment[k];
          memset(d, 0, sizeof *d);
          for(int j = 0; j < 3; j++)
            {
              d->s[j] = n->u.d.s[j];
              d->vs[j] = e->vs[j];
            }
          d->mass = n->u.d.mass;
          d->hmax = e->hmax;
          d->vmax = e->vmax;
          d->divVmax = e->divVmax;
          d->bitflags = n->u.d.bitflags;
        }
    }

  int *recvcounts = (int *) mymalloc("recvcounts", NTask * sizeof(int));
  int *recvoffset = (int *) mymalloc("recvoffset", NTask * sizeof(int));

  for(int piece = 0; piece < MULTIPLEDOMAINS; piece++)
    {
      for(int t = 0; t < NTask; t++)
        {
          int first = DomainStartList[t * MULTIPLEDOMAINS + piece];
          int last_leaf = DomainEndList[t * MULTIPLEDOMAINS + piece];
          recvcounts[t] = last_leaf >= first ? (last_leaf - first + 1) * (int) sizeof(struct DomainNODE) : 0;
          recvoffset[t] = first * (int) sizeof(struct DomainNODE);
        }

      MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, DomainMoment, recvcounts, recvoffset, MPI_BYTE,
                     MPI_COMM_WORLD);
    }

  myfree(recvoffset);
  myfree(recvcounts);

  for(int t = 0; t < NTask; t++)
    {
      if(t == ThisTask)
        continue;
      for(int piece = 0; piece < MULTIPLEDOMAINS; piece++)
        {
          int entry = t * MULTIPLEDOMAINS + piece;
          for(int k = DomainStartList[entry]; k <= DomainEndList[entry]; k++)
            {
              struct NODE *n = &Nodes[DomainNodeIndex[k]];
              struct extNODE *e = &Extnodes[DomainNodeIndex[k]];
              const struct DomainNODE *d = &DomainMoment[k];
              for(int j = 0; j < 3; j++)
                {
                  n->u.d.s[j] = d->s[j];
                  e->vs[j] = d->vs[j];
                }
              n->u.d.mass = d->mass;
              e->hmax = d->hmax;
              e->vmax = d->vmax;
              e->divVmax = d->divVmax;
              /* the node's own place in the tree stays; what describes the
               * particles below comes from the owner */
              n->u.d.bitflags = (n->u.d.bitflags & ~BITFLAG_MOMENT_BITS) | (d->bitflags & BITFLAG_MOMENT_BITS);
            }
        }
    }

  myfree(DomainMoment);
}

/* Recomputes the internal top-level nodes from their eight daughters, in
 * the same order on every task, so all tasks hold identical top-level
 * moments. */
void force_treeupdate_pseudos(int no)
{
  struct moment_sums m;
  moment_start(&m);

  int p = Nodes[no].u.d.nextnode;
  for(int j = 0; j < 8; j++)
    {
      if(!is_node(p))
        endrun(6767);

      if(Nodes[p].u.d.bitflags & BITFLAG_INTERNAL_TOPLEVEL)
        force_treeupdate_pseudos(p);

      moment_add_node(&m, p);
      p = Nodes[p].u.d.sibling;
    }

  moment_finish(&m, no);

  struct NODE *n = &Nodes[no];
  struct extNODE *e = &Extnodes[no];
  for(int k = 0; k < 3; k++)
    {
      n->u.d.s[k] = m.s[k];
      e->vs[k] = m.vs[k];
    }
  n->u.d.mass = m.mass;
  e->hmax = m.hmax;
  e->vmax = m.vmax;
  e->divVmax = m.divVmax;
  e->Flag = GlobFlag;
  n->u.d.bitflags = (n->u.d.bitflags & ~BITFLAG_MOMENT_BITS) | moment_bitflags(&m);
}

/* ------------------------------------------------------------------------ */
/* gravity walks                                                             */

namespace {

/* What one walk sums.  All walks share the element loop, the export of
 * targets at pseudo particles and the softening kernel; they differ in
 * what they add up, in the split of the force and in their opening rule. */
enum walk_kind {
  WALK_SHORTRANGE,            /* short-range force and potential of the tree-mesh split */
  WALK_TREE,                  /* full force, potential with the periodic correction */
  WALK_EWALD_CORRECTION,      /* periodic correction force only */
  WALK_POTENTIAL,             /* full potential with the periodic correction */
  WALK_POTENTIAL_SHORTRANGE,  /* short-range potential only */
  WALK_LUMTRAK_POTENTIAL      /* plain potential of the subhalo finder's unbinding */
};

constexpr int STOP_INVALID_WALK_MODE = 444;
constexpr int STOP_POTENTIAL_EXPORTS = 13001;
constexpr int STOP_POTENTIAL_SHORTRANGE_EXPORTS = 13002;

/* the walk's view of its target */
struct walk_target {
  const MyDouble *pos;
  int type;
  double oldacc;
};

/* what a walk hands back */
struct walk_sums {
  double acc[3];
  double pot;
  int interactions;
  int startnodes; /* mode 1: start nodes entered */
};

inline double nearest_image(double d, double box, double half)
{
  if(d > half)
    d -= box;
  else if(d < -half)
    d += box;
  return d;
}

/* Force factor (multiplying the separation vector) and potential of mass m
 * at distance r with the spline softening of support h: Newtonian outside
 * h, finite at r = 0. */
inline void softened_pair(double r, double h, double m, double *fac, double *pot)
{
  if(r >= h)
    {
      *fac = m / (r * r * r);
      *pot = -m / r;
      return;
    }

  double h_inv = 1.0 / h, h3_inv = h_inv * h_inv * h_inv;
  double u = r * h_inv;
  if(u < 0.5)
    {
      *fac = m * h3_inv * (10.666666666667 + u * u * (32.0 * u - 38.4));
      *pot = m * h_inv * (-2.8 + u * u * (5.333333333333 + u * u * (6.4 * u - 9.6)));
    }
  else
    {
      *fac = m * h3_inv *
             (21.333333333333 - 48.0 * u + 38.4 * u * u - 10.666666666667 * u * u * u - 0.066666666667 / (u * u * u));
      *pot = m * h_inv * (-3.2 + 0.066666666667 / u + u * u * (10.666666666667 + u * (-16.0 + u * (9.6 - 2.133333333333 * u))));
    }
}

constexpr bool walk_sums_force(int kind)
{
  return kind == WALK_SHORTRANGE || kind == WALK_TREE || kind == WALK_EWALD_CORRECTION;
}
constexpr bool walk_is_shortrange(int kind)
{
  return kind == WALK_SHORTRANGE || kind == WALK_POTENTIAL_SHORTRANGE;
}
constexpr bool walk_compacting(int kind)
{
  return kind == WALK_SHORTRANGE || kind == WALK_TREE || kind == WALK_EWALD_CORRECTION;
}

/* The element loop shared by the walks.  Mode 0 starts at the root and
 * records exports at pseudo particles; mode 1 walks below the start nodes
 * of an imported record and ends each sub-walk at a top-level node.
 * Returns -1 when the export table is full, else 0 with the sums filled. */
template <int Kind>
int gravity_walk(int target, int mode, const walk_target &t, const int *nodelist, int *exportflag,
                 int *exportnodecount, int *exportindex, int *nexport, int *nsend_local, struct walk_sums *out)
{
  const double box = All.BoxSize, half = 0.5 * All.BoxSize;
  const int nexport_saved = nexport ? *nexport : 0;

  double asmthfac = 0, rcut2 = 0, rcut = 0;
  if constexpr(walk_is_shortrange(Kind))
    {
      int mesh = pmforce_is_particle_high_res(t.type, t.pos) ? 1 : 0;
      asmthfac = 0.5 / All.Asmth[mesh] * (NTAB_SHORTRANGE / 3.0);
      /* Nodes are passed over only when they lie wholly beyond the reach of
       * the truncation table (6 split scales), however short the cut-off
       * Rcut.  Every pair that the table would count then counts, through
       * its particles or through a node the opening criterion accepts.
       * Passing over nodes beyond Rcut alone left the pairs between Rcut and
       * the table's end to the tree's layout, whose cells do not continue
       * across the faces of the box: such pairs counted on one side of a
       * face and not on the other, and near-uniform boxes grew a spurious
       * mode at the faces. */
      rcut = std::max(All.Rcut[mesh], NTAB_SHORTRANGE / asmthfac);
      rcut2 = rcut * rcut;
    }

  const double theta2 =
      Kind == WALK_LUMTRAK_POTENTIAL ? All.ErrTolThetaLumtrak * All.ErrTolThetaLumtrak : All.ErrTolTheta * All.ErrTolTheta;
  const double aold = All.ErrTolForceAcc * t.oldacc;
  const bool geometric_criterion = Kind == WALK_EWALD_CORRECTION || theta2 != 0;
  const double h_target = All.ForceSoftening[t.type];
  const double pos_target[3] = {t.pos[0], t.pos[1], t.pos[2]};

  /* The loop writes through pointers (costs, drifts), after which the
   * compiler would have to load every global it reads again: keep them in
   * locals, none of them changes during a walk. */
  particle_data *const part = P;
  NODE *const nodes = Nodes;
  const int *const nextnode_of = Nextnode;
  const int maxpart = All.MaxPart, maxnodes = MaxNodes, takelevel = TakeLevel;
  const integertime ti_current = All.Ti_Current;

  double acc[3] = {0, 0, 0}, pot = 0;
  int ninteractions = 0, startnodes = 0, slot = 0;

  int no;
  if(mode == 0)
    no = maxpart;
  else
    {
      no = export_startnode(nodelist, 0);
      if(nodelist[0] >= 0)
        startnodes++;
    }

  while(no >= 0)
    {
      while(no >= 0)
        {
          double d[3], r2, mass, h;

          if(no < maxpart)
            {
              particle_data *pp = &part[no];
              if constexpr(Kind != WALK_LUMTRAK_POTENTIAL)
                if(pp->Ti_current != ti_current)
                  drift_particle(no, ti_current);

              /* written out per component: the loops were not unrolled */
              d[0] = nearest_image(pp->Pos[0] - pos_target[0], box, half);
              d[1] = nearest_image(pp->Pos[1] - pos_target[1], box, half);
              d[2] = nearest_image(pp->Pos[2] - pos_target[2], box, half);
              r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
              mass = pp->Mass;

              if constexpr(Kind == WALK_LUMTRAK_POTENTIAL || Kind == WALK_EWALD_CORRECTION)
                h = h_target;
              else
                h = std::max(h_target, All.ForceSoftening[pp->Type]);

              if constexpr(Kind == WALK_SHORTRANGE)
                if(takelevel >= 0)
                  pp->GravCost[takelevel] += 1;

              no = nextnode_of[no];
            }
          else if(no < maxpart + maxnodes)
            {
              struct NODE *nop = &nodes[no];
              unsigned int flags = nop->u.d.bitflags;

              if(mode == 1 && (flags & BITFLAG_TOPLEVEL))
                {
                  no = -1;
                  continue;
                }

              if constexpr(Kind == WALK_LUMTRAK_POTENTIAL)
                {
                  if(!(flags & BITFLAG_MULTIPLEPARTS) && nop->u.d.mass > 0)
                    {
                      no = nop->u.d.nextnode;
                      continue;
                    }
                }
              else
                {
                  if(!(flags & BITFLAG_MULTIPLEPARTS))
                    {
                      no = nop->u.d.nextnode;
                      continue;
                    }
                  if(nop->Ti_current != ti_current)
                    force_drift_node(no, ti_current);
                }

              mass = nop->u.d.mass;
              d[0] = nearest_image(nop->u.d.s[0] - pos_target[0], box, half);
              d[1] = nearest_image(nop->u.d.s[1] - pos_target[1], box, half);
              d[2] = nearest_image(nop->u.d.s[2] - pos_target[2], box, half);
              r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
              double len = nop->len;

              if constexpr(walk_is_shortrange(Kind))
                {
                  /* a node whose cube lies wholly beyond the cut-off holds
                   * nothing that the short-range force can reach */
                  if(r2 > rcut2)
                    {
                      double eff = 0.5 * len + rcut;
                      bool outside = false;
                      for(int k = 0; k < 3 && !outside; k++)
                        {
                          double c = nearest_image(nop->center[k] - pos_target[k], box, half);
                          outside = c < -eff || c > eff;
                        }
                      if(outside)
                        {
                          no = nop->u.d.sibling;
                          continue;
                        }
                    }
                }

              if constexpr(Kind == WALK_LUMTRAK_POTENTIAL)
                {
                  if(len * len > r2 * theta2 && mass > 0)
                    {
                      no = nop->u.d.nextnode;
                      continue;
                    }
                  h = h_target;
                }
              else
                {
                  if(geometric_criterion)
                    {
                      if(len * len > r2 * theta2)
                        {
                          no = nop->u.d.nextnode;
                          continue;
                        }
                    }
                  else
                    {
                      /* relative criterion: the node's estimated force error
                       * against the target's last acceleration; a node that
                       * (almost) contains the target is always opened */
                      if(mass * len * len > r2 * r2 * aold)
                        {
                          no = nop->u.d.nextnode;
                          continue;
                        }
                      if(fabs(nop->center[0] - pos_target[0]) < 0.6 * len &&
                         fabs(nop->center[1] - pos_target[1]) < 0.6 * len &&
                         fabs(nop->center[2] - pos_target[2]) < 0.6 * len)
                        {
                          no = nop->u.d.nextnode;
                          continue;
                        }
                    }

                  h = h_target;
                  if constexpr(Kind != WALK_EWALD_CORRECTION)
                    {
                      double h_node = All.ForceSoftening[(flags & BITFLAG_SOFTENING_MASK) >> BITFLAG_SOFTENING_SHIFT];
                      if(h_node > h)
                        {
                          /* a mixed node inside its own softening cannot be
                           * summed with one softening length */
                          if(r2 < h_node * h_node && (flags & BITFLAG_MIXED_SOFTENING))
                            {
                              no = nop->u.d.nextnode;
                              continue;
                            }
                          h = h_node;
                        }
                    }
                }

              if constexpr(Kind == WALK_SHORTRANGE)
                if(takelevel >= 0)
                  nop->GravCost += 1;

              no = nop->u.d.sibling;
            }
          else
            {
              if(mode == 0)
                {
                  int ret;
                  if constexpr(walk_compacting(Kind))
                    ret = export_record_compacting(target, no, exportflag, exportnodecount, exportindex);
                  else
                    ret = export_record_rollback(target, no, nexport, nsend_local, nexport_saved,
                                                 Kind == WALK_POTENTIAL_SHORTRANGE ? STOP_POTENTIAL_SHORTRANGE_EXPORTS
                                                                                   : STOP_POTENTIAL_EXPORTS);
                  if(ret < 0)
                    return -1;
                }
              no = nextnode_of[no - maxnodes];
              continue;
            }

          /* the interaction with mass m at separation d */
          double r = sqrt(r2);
          ninteractions++;

          if constexpr(walk_is_shortrange(Kind))
            {
              /* beyond the truncation table's reach a partner adds nothing */
              int tabindex = (int) (asmthfac * r);
              if(tabindex >= NTAB_SHORTRANGE)
                continue;
              double fac, facpot;
              softened_pair(r, h, mass, &fac, &facpot);
              if constexpr(walk_sums_force(Kind))
                {
                  const double table = shortrange_table[tabindex];
                  acc[0] += d[0] * fac * table;
                  acc[1] += d[1] * fac * table;
                  acc[2] += d[2] * fac * table;
                }
              pot += facpot * shortrange_table_potential[tabindex];
              continue;
            }

          if constexpr(Kind == WALK_EWALD_CORRECTION)
            {
              double corr[3];
              ewald_corr(-d[0], -d[1], -d[2], corr);
              for(int k = 0; k < 3; k++)
                acc[k] += mass * corr[k];
            }
          else
            {
              double fac, facpot;
              softened_pair(r, h, mass, &fac, &facpot);
              if constexpr(walk_sums_force(Kind))
                for(int k = 0; k < 3; k++)
                  acc[k] += d[k] * fac;
              pot += facpot;
              if constexpr(Kind == WALK_TREE || Kind == WALK_POTENTIAL)
                pot += mass * ewald_pot_corr(d[0], d[1], d[2]);
            }
        }

      if(mode == 1)
        {
          slot++;
          no = export_startnode(nodelist, slot);
          if(slot < EXPORT_NODE_SLOTS && nodelist[slot] >= 0)
            startnodes++;
        }
    }

  for(int k = 0; k < 3; k++)
    out->acc[k] = acc[k];
  out->pot = pot;
  out->interactions = ninteractions;
  out->startnodes = startnodes;
  return 0;
}

[[noreturn]] void invalid_walk_mode(int target, int mode, int a, int b, int c)
{
  printf("%d %d %d %d %d\n", target, mode, a, b, c);
  fflush(stdout);
  endrun(STOP_INVALID_WALK_MODE);
}

/* the target of a walk: a local particle (mode 0) or an imported record (mode 1) */
walk_target walk_target_of(int target, int mode)
{
  if(mode == 0)
    return walk_target{P[target].Pos, P[target].Type, P[target].OldAcc};
  return walk_target{GravDataGet[target].Pos, GravDataGet[target].Type, GravDataGet[target].OldAcc};
}

/* The compacting force walks.  Mode 0 assigns the sums to the particle
 * (WALK_EWALD_CORRECTION adds, being a correction on top of another force),
 * mode 1 writes them into GravDataResult and the start-node count into
 * *exportflag. */
template <int Kind>
int force_walk(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex)
{
  if(mode != 0 && mode != 1)
    invalid_walk_mode(target, mode, *exportflag, *exportnodecount, *exportindex);

  walk_target t = walk_target_of(target, mode);
  const int *nodelist = mode == 1 ? GravDataGet[target].NodeList : nullptr;

  struct walk_sums sums;
  if(gravity_walk<Kind>(target, mode, t, nodelist, exportflag, exportnodecount, exportindex, nullptr, nullptr,
                        &sums) < 0)
    return -1;

  if(mode == 0)
    {
      for(int k = 0; k < 3; k++)
        {
          if(Kind == WALK_EWALD_CORRECTION)
            P[target].GravAccel[k] += sums.acc[k];
          else
            P[target].GravAccel[k] = sums.acc[k];
        }
      if(Kind != WALK_EWALD_CORRECTION)
        P[target].Potential = sums.pot;
    }
  else
    {
      for(int k = 0; k < 3; k++)
        GravDataResult[target].Acc[k] = sums.acc[k];
      GravDataResult[target].Potential = sums.pot;
      *exportflag = sums.startnodes;
    }
  return sums.interactions;
}

/* The rollback potential walks.  Mode 0 assigns the potential to `field` of
 * the particle, mode 1 writes it into PotDataResult. */
template <int Kind>
int potential_walk(int target, int mode, int *nexport, int *nsend_local, MyFloat particle_data::*field)
{
  if(mode != 0 && mode != 1)
    invalid_walk_mode(target, mode, *nexport, 0, 0);

  walk_target t = walk_target_of(target, mode);
  const int *nodelist = mode == 1 ? GravDataGet[target].NodeList : nullptr;

  struct walk_sums sums;
  if(gravity_walk<Kind>(target, mode, t, nodelist, nullptr, nullptr, nullptr, nexport, nsend_local, &sums) < 0)
    return -1;

  if(mode == 0)
    P[target].*field = sums.pot;
  else
    PotDataResult[target].Potential = sums.pot;
  return Kind == WALK_LUMTRAK_POTENTIAL ? 0 : sums.interactions;
}

}  // namespace

int force_treeevaluate_shortrange(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex)
{
  return force_walk<WALK_SHORTRANGE>(target, mode, exportflag, exportnodecount, exportindex);
}

int force_treeevaluate(int target, int mode, int *exportflag, int *exportnodecount, int *exportindex)
{
  return force_walk<WALK_TREE>(target, mode, exportflag, exportnodecount, exportindex);
}

int force_treeevaluate_ewald_correction(int target, int mode, int *exportflag, int *exportnodecount,
                                        int *exportindex)
{
  return force_walk<WALK_EWALD_CORRECTION>(target, mode, exportflag, exportnodecount, exportindex);
}

int force_treeevaluate_potential(int target, int mode, int *nexport, int *nsend_local)
{
  return potential_walk<WALK_POTENTIAL>(target, mode, nexport, nsend_local, &particle_data::Potential);
}

int force_treeevaluate_potential_shortrange(int target, int mode, int *nexport, int *nsend_local)
{
  return potential_walk<WALK_POTENTIAL_SHORTRANGE>(target, mode, nexport, nsend_local, &particle_data::Potential);
}

/* The unbinding of the subhalo finder wants the plain potential of the
 * particles, with G = 1 and the target's own softening; its driver removes
 * the self term. */
int lumtrak_force_treeevaluate_potential(int target, int mode, int *nexport, int *nsend_local)
{
  int ret = potential_walk<WALK_LUMTRAK_POTENTIAL>(target, mode, nexport, nsend_local, &particle_data::DM_Potential);
  return ret < 0 ? -1 : 0;
}

/* ------------------------------------------------------------------------ */
/* Ewald correction tables                                                   */

namespace {

constexpr int EWALD_N1 = EWALD_EN + 1; /* grid points per axis */
constexpr int EWALD_POINTS = EWALD_N1 * EWALD_N1 * EWALD_N1;
constexpr size_t EWALD_FILE_BYTES = 4 * (size_t) EWALD_POINTS * sizeof(double);

/* the limit of the potential correction at zero separation */
constexpr double EWALD_POTCORR_ORIGIN = 2.8372975;

constexpr double EWALD_ALPHA = 2.0, EWALD_ALPHA2 = 4.0, EWALD_ALPHA2_INV = 0.25;
constexpr double EWALD_PI2 = 9.869604401089358, EWALD_SQRT_PI = 1.7724538509055159,
                 EWALD_TWO_PI = 6.283185307179586;
constexpr int EWALD_IMAGES = 4; /* image and wave vectors with components -4 .. 4 */

std::string ewald_table_filename(void)
{
  char buf[64];
  snprintf(buf, sizeof buf, "ewald_spc_table_%d_dbl.dat", EWALD_EN);
  return buf;
}

double *ewald_table(int k)
{
  double *tables[4] = {&fcorrx[0][0][0], &fcorry[0][0][0], &fcorrz[0][0][0], &potcorr[0][0][0]};
  return tables[k];
}

/* Task 0 decides for all: 1 when the table file is there with the size of
 * four whole tables, else 0.  A file of another size (cut short by a full
 * disk, left from another build) is computed anew and replaced. */
int ewald_table_file_usable(const std::string &fname)
{
  int usable = 0;
  if(ThisTask == 0)
    {
      struct stat st;
      if(stat(fname.c_str(), &st) == 0)
        {
          if(S_ISREG(st.st_mode) && (size_t) st.st_size == EWALD_FILE_BYTES)
            usable = 1;
          else
            {
              printf("\nEwald table file `%s' has %lld bytes instead of %lld, ignoring it.\n", fname.c_str(),
                     (long long) st.st_size, (long long) EWALD_FILE_BYTES);
              fflush(stdout);
            }
        }
    }
  MPI_Bcast(&usable, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return usable;
}

void ewald_read_tables(const std::string &fname)
{
  if(ThisTask == 0)
    {
      printf("\nreading Ewald tables from file `%s'\n", fname.c_str());
      fflush(stdout);
      FILE *fd = fopen(fname.c_str(), "r");
      if(!fd)
        {
          printf("can't open Ewald table file `%s' (%s)\n", fname.c_str(), strerror(errno));
          fflush(stdout);
          endrun(778);
        }
      for(int k = 0; k < 4; k++)
        my_fread(ewald_table(k), sizeof(double), EWALD_POINTS, fd);
      fclose(fd);
    }

  for(int k = 0; k < 4; k++)
    MPI_Bcast(ewald_table(k), EWALD_POINTS, MPI_DOUBLE, 0, MPI_COMM_WORLD);
}

/* the grid points [beg, beg + len) that task t computes */
void ewald_share(int t, int *beg, int *len)
{
  int size = EWALD_POINTS / NTask;
  *beg = t * size;
  *len = t == NTask - 1 ? EWALD_POINTS - *beg : size;
}

void ewald_compute_tables(const std::string &fname)
{
  if(ThisTask == 0)
    {
      printf("\nNo Ewald tables in file `%s' found.\nRecomputing them...\n", fname.c_str());
      fflush(stdout);
    }

  int beg, len;
  ewald_share(ThisTask, &beg, &len);
  int progress_step = len / 20;

  int count = 0;
  for(int i = 0; i < EWALD_N1; i++)
    for(int j = 0; j < EWALD_N1; j++)
      for(int k = 0; k < EWALD_N1; k++)
        {
          int n = (i * EWALD_N1 + j) * EWALD_N1 + k;
          if(n < beg || n >= beg + len)
            continue;

          if(ThisTask == 0 && progress_step > 0 && count % progress_step == 0)
            {
              printf("%4.1f percent done\n", count / (len / 100.0));
              fflush(stdout);
            }

          double x[3] = {0.5 * i / EWALD_EN, 0.5 * j / EWALD_EN, 0.5 * k / EWALD_EN};
          double force[3];
          ewald_force(i, j, k, x, force);
          fcorrx[i][j][k] = force[0];
          fcorry[i][j][k] = force[1];
          fcorrz[i][j][k] = force[2];
          potcorr[i][j][k] = (i == 0 && j == 0 && k == 0) ? EWALD_POTCORR_ORIGIN : ewald_psi(x);
          count++;
        }

  for(int t = 0; t < NTask; t++)
    {
      int tbeg, tlen;
      ewald_share(t, &tbeg, &tlen);
      for(int k = 0; k < 4; k++)
        MPI_Bcast(ewald_table(k) + tbeg, tlen * (int) sizeof(double), MPI_BYTE, t, MPI_COMM_WORLD);
    }
}

/* The file is written under a name of this process and then renamed, so a
 * reader never sees a half-written table, and two runs starting in the
 * same directory cannot mix their writes.  A directory that takes no new
 * file only costs the next start the computation. */
void ewald_write_tables(const std::string &fname)
{
  if(ThisTask != 0)
    return;

  printf("\nwriting Ewald tables to file `%s'\n", fname.c_str());
  fflush(stdout);

  std::string tmpname = fname + "." + std::to_string((long long) getpid()) + ".tmp";
  FILE *fd = fopen(tmpname.c_str(), "w");
  if(!fd)
    return;

  for(int k = 0; k < 4; k++)
    my_fwrite(ewald_table(k), sizeof(double), EWALD_POINTS, fd);

  if(fclose(fd) != 0 || rename(tmpname.c_str(), fname.c_str()) != 0)
    unlink(tmpname.c_str());
}

}  // namespace

/* The correction tables hold box-unit values (box side 1, G = 1); the
 * scaling at the end makes them apply to offsets in internal units. */
void ewald_init(void)
{
  if(ThisTask == 0)
    {
      printf("initialize Ewald correction...\n");
      fflush(stdout);
    }

  std::string fname = ewald_table_filename();
  if(ewald_table_file_usable(fname))
    ewald_read_tables(fname);
  else
    {
      ewald_compute_tables(fname);
      ewald_write_tables(fname);
    }

  fac_intp = 2 * EWALD_EN / All.BoxSize;

  for(int n = 0; n < EWALD_POINTS; n++)
    {
      ewald_table(0)[n] /= All.BoxSize * All.BoxSize;
      ewald_table(1)[n] /= All.BoxSize * All.BoxSize;
      ewald_table(2)[n] /= All.BoxSize * All.BoxSize;
      ewald_table(3)[n] /= All.BoxSize;
    }

  if(ThisTask == 0)
    {
      printf("initialization of periodic boundaries finished.\n");
      fflush(stdout);
    }
}

/* The periodic force of a unit mass at offset x (box units) minus the force
 * of its nearest image, by Ewald summation: a real-space sum screened by
 * erfc and a Fourier sum, both over the vectors with components -4 .. 4. */
void ewald_force(int iii, int jjj, int kkk, const double x[3], double force[3])
{
  for(int k = 0; k < 3; k++)
    force[k] = 0;

  if(iii == 0 && jjj == 0 && kkk == 0)
    return;

  double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
  double r = sqrt(r2);
  for(int k = 0; k < 3; k++)
    force[k] += x[k] / (r2 * r);

  for(int n0 = -EWALD_IMAGES; n0 <= EWALD_IMAGES; n0++)
    for(int n1 = -EWALD_IMAGES; n1 <= EWALD_IMAGES; n1++)
      for(int n2 = -EWALD_IMAGES; n2 <= EWALD_IMAGES; n2++)
        {
          double dx[3] = {x[0] - n0, x[1] - n1, x[2] - n2};
          double rr2 = dx[0] * dx[0] + dx[1] * dx[1] + dx[2] * dx[2];
          double rr = sqrt(rr2);
          double val = erfc(EWALD_ALPHA * rr) + 2.0 * EWALD_ALPHA * rr / EWALD_SQRT_PI * exp(-EWALD_ALPHA2 * rr2);
          for(int k = 0; k < 3; k++)
            force[k] -= dx[k] / (rr2 * rr) * val;
        }

  for(int h0 = -EWALD_IMAGES; h0 <= EWALD_IMAGES; h0++)
    for(int h1 = -EWALD_IMAGES; h1 <= EWALD_IMAGES; h1++)
      for(int h2 = -EWALD_IMAGES; h2 <= EWALD_IMAGES; h2++)
        {
          int hh = h0 * h0 + h1 * h1 + h2 * h2;
          if(hh == 0)
            continue;
          double hdotx = x[0] * h0 + x[1] * h1 + x[2] * h2;
          double val = 2.0 / hh * exp(-EWALD_PI2 * hh * EWALD_ALPHA2_INV) * sin(EWALD_TWO_PI * hdotx);
          force[0] -= h0 * val;
          force[1] -= h1 * val;
          force[2] -= h2 * val;
        }
}

/* The periodic potential of a unit mass at offset x (box units, not at the
 * origin), with the mean density subtracted, minus the potential of its
 * nearest image. */
double ewald_psi(const double x[3])
{
  double sum1 = 0, sum2 = 0;

  for(int n0 = -EWALD_IMAGES; n0 <= EWALD_IMAGES; n0++)
    for(int n1 = -EWALD_IMAGES; n1 <= EWALD_IMAGES; n1++)
      for(int n2 = -EWALD_IMAGES; n2 <= EWALD_IMAGES; n2++)
        {
          double dx[3] = {x[0] - n0, x[1] - n1, x[2] - n2};
          double r = sqrt(dx[0] * dx[0] + dx[1] * dx[1] + dx[2] * dx[2]);
          sum1 += erfc(EWALD_ALPHA * r) / r;
        }

  for(int h0 = -EWALD_IMAGES; h0 <= EWALD_IMAGES; h0++)
    for(int h1 = -EWALD_IMAGES; h1 <= EWALD_IMAGES; h1++)
      for(int h2 = -EWALD_IMAGES; h2 <= EWALD_IMAGES; h2++)
        {
          int hh = h0 * h0 + h1 * h1 + h2 * h2;
          if(hh == 0)
            continue;
          double hdotx = x[0] * h0 + x[1] * h1 + x[2] * h2;
          sum2 += 1.0 / (M_PI * hh) * exp(-EWALD_PI2 * hh * EWALD_ALPHA2_INV) * cos(EWALD_TWO_PI * hdotx);
        }

  double r = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  return M_PI / EWALD_ALPHA2 - sum1 - sum2 + 1.0 / r;
}

namespace {

/* Trilinear interpolation of one table at the grid position of an offset
 * whose components are taken by magnitude (the tables cover one octant). */
double ewald_interpolate(const double table[EWALD_N1][EWALD_N1][EWALD_N1], const double g[3], const int n[3])
{
  double u = g[0] - n[0], v = g[1] - n[1], w = g[2] - n[2];
  int i = n[0], j = n[1], k = n[2];
  return table[i][j][k] * (1 - u) * (1 - v) * (1 - w) + table[i][j][k + 1] * (1 - u) * (1 - v) * w +
         table[i][j + 1][k] * (1 - u) * v * (1 - w) + table[i][j + 1][k + 1] * (1 - u) * v * w +
         table[i + 1][j][k] * u * (1 - v) * (1 - w) + table[i + 1][j][k + 1] * u * (1 - v) * w +
         table[i + 1][j + 1][k] * u * v * (1 - w) + table[i + 1][j + 1][k + 1] * u * v * w;
}

void ewald_grid_position(double dx, double dy, double dz, double g[3], int n[3])
{
  double d[3] = {fabs(dx), fabs(dy), fabs(dz)};
  for(int k = 0; k < 3; k++)
    {
      g[k] = d[k] * fac_intp;
      n[k] = std::min((int) g[k], EWALD_EN - 1);
    }
}

}  // namespace

double ewald_pot_corr(double dx, double dy, double dz)
{
  double g[3];
  int n[3];
  ewald_grid_position(dx, dy, dz, g, n);
  return ewald_interpolate(potcorr, g, n);
}

/* The force correction at offset d of the field point from a unit mass, in
 * internal units (nearest image).  Each component is odd in its own axis,
 * so the octant tables serve every sign. */
void ewald_corr(double dx, double dy, double dz, double fper[3])
{
  double g[3];
  int n[3];
  ewald_grid_position(dx, dy, dz, g, n);
  fper[0] = (dx < 0 ? -1 : 1) * ewald_interpolate(fcorrx, g, n);
  fper[1] = (dy < 0 ? -1 : 1) * ewald_interpolate(fcorry, g, n);
  fper[2] = (dz < 0 ? -1 : 1) * ewald_interpolate(fcorrz, g, n);
}
