/* The oct-tree of each task: allocation, construction over the top-level
 * skeleton, node moments and threading, the exchange of top-leaf data among
 * tasks, and the threading of a newly formed star.
 *
 * The upper part of every task's tree is a copy of the top-level tree of
 * the domain decomposition, numbered identically on all tasks, so that a
 * node number of a top-level node means the same cube everywhere; walks hand
 * a particle over to another task by naming such nodes.  After the build the
 * tree is threaded: every element names its successor in depth-first order
 * and every node the element after its subtree, so walks need no stack. */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <mpi.h>

#include "allvars.h"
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
