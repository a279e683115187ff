/* Bound subhaloes of one group that lies whole on this task, and the
 * iterative unbinding of a particle list.
 *
 * Particles are taken in order of decreasing density and grown into
 * structures: each joins the structure of its denser neighbours, and where
 * two structures meet (a saddle point) the smaller one becomes a subhalo
 * candidate before they merge.  The whole group is the last candidate.
 * Candidates are stripped of unbound particles in creation order, inner
 * ones first, so a particle bound to a small subhalo is never counted in
 * the larger one around it.  Structures are singly linked lists with the
 * head, tail and length kept at the head: a particle joins in O(1) and a
 * merge costs the length of the smaller list. */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "allvars.h"
#include "fof.h"
#include "lumtrak.h"
#include "proto.h"
#include "sph_pair.h"

namespace {

/* the property record of the serial search, overwritten by every subhalo */
struct sub_properties sub_props;

/* Work arrays of one group, indexed by the particle's position in the
 * group (its index minus that of the first particle); the entries hold
 * positions in the group as well. */
struct group_lists {
  int *Head; /* head of the structure, -1 while unassigned */
  int *Next; /* successor in the structure's list, -1 at the end */
  int *Tail; /* a head's last particle; later the bound subhalo that owns the particle */
  int *Len;  /* a head's length; later the particle's position in the final chain */
};

/* Grows the structures in density order and records a candidate at every
 * saddle whose smaller side is large enough; returns the candidate count. */
int grow_structures(int gr, int p0, int n, group_lists &L, struct cand_dat *cand)
{
  int ncand = 0;

  for(int k = 0; k < n; k++)
    {
      int i = p0 + k;
      lumtrak_locngb_treefind(P[i].Pos, All.DesLinkNgb, P[i].DM_Hsml);
      int nscan = std::min(All.DesLinkNgb, LocTreeNumPart);

      int heads[2] = {-1, -1};
      int nheads = 0, ndenser = 0;

      for(int j = 0; j < nscan; j++)
        {
          int ngb = R2list[j].index;
          if(ngb == i)
            continue;
          if(!(P[ngb].DM_Density > P[i].DM_Density))
            continue;

          int h = L.Head[ngb - p0];
          if(h < 0)
            {
              printf("this may not occur.\n");
              printf("ThisTask=%d gr=%d k=%d i=%d part_index=%d ngb_index = %d  head[ngb_index]=%d "
                     "P[part_index].DM_Density=%g %g GrNrs= %d %d \n",
                     ThisTask, gr, k, j, i, ngb, h, P[i].DM_Density, P[ngb].DM_Density, P[i].GrNr, P[ngb].GrNr);
              fflush(stdout);
              endrun(2);
            }

          if(nheads == 0 || (nheads == 1 && h != heads[0]))
            heads[nheads++] = h;

          ndenser++;
          if(ndenser >= 2 || nheads >= 2)
            break;
        }

      switch(nheads)
        {
          case 0: /* a local maximum starts a structure */
            L.Head[k] = k;
            L.Tail[k] = k;
            L.Len[k] = 1;
            L.Next[k] = -1;
            break;

          case 1:
          case 2:
            {
              int big = heads[0];
              if(nheads == 2)
                {
                  int h0 = heads[0], h1 = heads[1];
                  int small = h0;
                  if(L.Len[h1] > L.Len[h0])
                    big = h1;
                  else
                    small = h1;

                  if(L.Len[small] >= All.DesLinkNgb)
                    {
                      cand[ncand].head = small;
                      cand[ncand].len = L.Len[small];
                      ncand++;
                    }

                  /* the smaller list goes behind the larger one and takes its head */
                  L.Next[L.Tail[big]] = small;
                  L.Tail[big] = L.Tail[small];
                  L.Len[big] += L.Len[small];
                  for(int q = small; q >= 0; q = L.Next[q])
                    L.Head[q] = big;
                }

              L.Head[k] = big;
              L.Next[L.Tail[big]] = k;
              L.Tail[big] = k;
              L.Len[big]++;
              L.Next[k] = -1;
            }
            break;

          default:
            printf("can't be! (a)\n");
            fflush(stdout);
            endrun(1);
        }
    }

  return ncand;
}

/* Chains the structures that remain into one list, adds the whole group as
 * the last candidate and gives every candidate the chain position of its
 * head; returns the new candidate count. */
int chain_structures(int n, group_lists &L, struct cand_dat *cand, int ncand)
{
  int first = -1, chain_tail = -1;
  for(int k = 0; k < n; k++)
    if(L.Head[k] == k && L.Next[L.Tail[k]] == -1)
      {
        if(first < 0)
          first = k;
        else
          L.Next[chain_tail] = k;
        chain_tail = L.Tail[k];
      }

  cand[ncand].head = first;
  cand[ncand].len = n;
  ncand++;

  int rank = 0;
  for(int q = first; q >= 0; q = L.Next[q])
    L.Len[q] = rank++;

  for(int c = 0; c < ncand; c++)
    {
      cand[c].rank = L.Len[cand[c].head];
      cand[c].nsub = -1;
      cand[c].bound_length = 0;
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        cand[c].lentype[t] = 0;
    }

  for(int k = 0; k < n; k++)
    L.Tail[k] = -1;

  return ncand;
}

/* Unbinds the candidates in creation order, each from the particles that
 * no earlier candidate kept; returns the number of bound subhaloes. */
int unbind_candidates(int p0, group_lists &L, struct cand_dat *cand, int ncand, struct unbind_data *ud)
{
  int nsubs = 0;

  for(int c = 0; c < ncand; c++)
    {
      int count = 0;
      for(int q = cand[c].head, s = 0; s < cand[c].len; s++, q = L.Next[q])
        if(L.Tail[q] < 0)
          ud[count++].index = p0 + q;

      if(count >= All.DesLinkNgb)
        {
          int len_non_gas;
          count = lumtrak_unbind(ud, count, &len_non_gas);
        }

      if(count >= All.DesLinkNgb)
        {
          for(int m = 0; m < count; m++)
            {
              int p = ud[m].index;
              cand[c].lentype[P[p].Type]++;
              L.Tail[p - p0] = nsubs;
            }
          cand[c].nsub = nsubs;
          cand[c].bound_length = count;
          nsubs++;
        }
      else
        {
          cand[c].nsub = -1;
          cand[c].bound_length = 0;
        }
    }

  return nsubs;
}

/* the subhalo records of the group, subhalo 0 first */
void make_subhalo_records(int gr, int p0, group_lists &L, struct cand_dat *cand, int nsubs, struct unbind_data *ud)
{
  long long totlen = 0, totlentype = 0;

  for(int l = 0; l < nsubs; l++)
    {
      totlen += cand[l].bound_length;
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        totlentype += cand[l].lentype[t];
      if(totlen != totlentype)
        {
          printf("Error! totlen = %d while totlentype = %d\n", (int) totlen, (int) totlentype);
          for(int t = 0; t < PARTTYPE_COUNT; t++)
            printf("%d %d\n", cand[l].lentype[t], cand[l].lentype[t]);
          fflush(stdout);
          endrun(5901);
        }

      int count = 0;
      for(int q = cand[l].head, s = 0; s < cand[l].len; s++, q = L.Next[q])
        if(L.Tail[q] == cand[l].nsub)
          ud[count++].index = p0 + q;
      if(count != cand[l].bound_length)
        endrun(12);

      velta_lumtrak_determine_sub_halo_properties(ud, count, &sub_props, 0);
      lumtrak_append_subgroup(gr, Group[gr].GrNr, l, cand[l].bound_length, cand[l].lentype, cand[l].parent,
                              &sub_props);

      for(int m = 0; m < count; m++)
        P[ud[m].index].SubNr = l;
    }
}

}  // namespace

int lumtrak_compare_binding_energy(const void *a, const void *b)
{
  return finder_compare_keys(*(const double *) b, *(const double *) a);
}

void lumtrak_serial_number_candidates(struct cand_dat *cand, int ncand)
{
  lumtrak_sort_local(cand, ncand, lumtrak_compare_candidates_boundlength<cand_dat>);
  lumtrak_number_candidates(cand, ncand, ncand, 121235513);
}

int lumtrak_process_group_serial(int gr, int Offs)
{
  const int grnr = Group[gr].GrNr;
  const int n = Group[gr].Len;

  int p0 = Offs;
  while(p0 < NumPart && P[p0].GrNr != grnr)
    p0++;
  if(p0 >= NumPart)
    {
      printf("don't find a particle for groupnr=%d\n", grnr);
      fflush(stdout);
      endrun(312);
    }

  int found = 0;
  while(p0 + found < NumPart && found < n && P[p0 + found].GrNr == grnr)
    found++;
  if(found != n)
    {
      printf("task=%d, gr=%d: don't have the number of particles for GrNr=%d group-len=%d found=%d before=%d\n",
             ThisTask, gr, grnr, n, found, Offs);
      fflush(stdout);
      endrun(312);
    }

  GrNr = grnr;

  struct cand_dat *cand = (struct cand_dat *) mymalloc("cand", (size_t) n * sizeof(struct cand_dat));
  group_lists L;
  L.Head = (int *) mymalloc("Head", (size_t) n * sizeof(int));
  L.Next = (int *) mymalloc("Next", (size_t) n * sizeof(int));
  L.Tail = (int *) mymalloc("Tail", (size_t) n * sizeof(int));
  L.Len = (int *) mymalloc("Len", (size_t) n * sizeof(int));
  struct unbind_data *ud = (struct unbind_data *) mymalloc("ud", (size_t) n * sizeof(struct unbind_data));

  for(int k = 0; k < n; k++)
    {
      ud[k].index = p0 + k;
      L.Head[k] = L.Next[k] = L.Tail[k] = -1;
      L.Len[k] = 0;
    }
  lumtrak_loctree_findExtent(n, ud);
  lumtrak_loctree_treebuild(n, ud);

  int ncand = grow_structures(gr, p0, n, L, cand);
  ncand = chain_structures(n, L, cand, ncand);

  int nsubs = unbind_candidates(p0, L, cand, ncand, ud);
  Group[gr].Nsubs = nsubs;
  for(int k = 0; k < 3; k++)
    Group[gr].Pos[k] = Group[gr].CM[k];

  lumtrak_serial_number_candidates(cand, ncand);
  make_subhalo_records(gr, p0, L, cand, nsubs, ud);

  myfree(ud);
  myfree(L.Len);
  myfree(L.Tail);
  myfree(L.Next);
  myfree(L.Head);
  myfree(cand);

  return p0;
}

/* Strips the unbound particles from the list in place and returns how many
 * stay (they are the first entries afterwards).  Each iteration removes at
 * most the top quarter of the energy distribution, so the potential of the
 * rest is recomputed before more are judged.  While particles keep leaving,
 * only the weakly bound ones (above the energy where positive and negative
 * energies balance) get new potentials; a full recomputation confirms the
 * end. */
int lumtrak_unbind(struct unbind_data *ud, int len, int *len_non_gas)
{
  int num = len;
  *len_non_gas = 0;
  if(num <= 0)
    return 0;

  double vel_to_phys = 1, H_of_a = 0, atime = 1;
  if(All.ComovingIntegrationOn)
    {
      atime = All.Time;
      vel_to_phys = 1.0 / atime;
      H_of_a = hubble_function(atime);
    }

  double weakly_bound_limit = 0;
  int phaseflag = 0;
  double *bnd_energy = (double *) mymalloc("bnd_energy", (size_t) num * sizeof(double));
  double pos[3] = {0, 0, 0};

  while(true)
    {
      lumtrak_loctree_treebuild(num, ud);

      /* the added term cancels the particle's own softened contribution */
      if(phaseflag == 0)
        {
          double minpot = 1.0e30;
          int minindex = -1;
          for(int i = 0; i < num; i++)
            {
              int p = ud[i].index;
              P[p].DM_Potential = (lumtrak_loctree_treeevaluate_potential(p) + P[p].Mass / All.SofteningTable[P[p].Type]) *
                                  All.G / atime;
              if(P[p].DM_Potential < minpot || minindex < 0)
                {
                  minpot = P[p].DM_Potential;
                  minindex = p;
                }
            }
          for(int k = 0; k < 3; k++)
            pos[k] = P[minindex].Pos[k];
        }
      else
        {
          for(int i = 0; i < num; i++)
            {
              int p = ud[i].index;
              if(P[p].DM_BindingEnergy >= weakly_bound_limit)
                P[p].DM_Potential = (lumtrak_loctree_treeevaluate_potential(p) +
                                     P[p].Mass / All.SofteningTable[P[p].Type]) *
                                    All.G / atime;
            }
        }

      double TotMass = 0, sx[3] = {0, 0, 0}, sv[3] = {0, 0, 0};
      for(int i = 0; i < num; i++)
        {
          int p = ud[i].index;
          TotMass += P[p].Mass;
          for(int k = 0; k < 3; k++)
            {
              sx[k] += P[p].Mass * sph_nearest_image(P[p].Pos[k] - pos[k]);
              sv[k] += P[p].Mass * P[p].Vel[k];
            }
        }
      double s[3], v[3];
      for(int k = 0; k < 3; k++)
        {
          s[k] = pos[k] + sx[k] / TotMass;
          while(s[k] < 0)
            s[k] += All.BoxSize;
          while(s[k] >= All.BoxSize)
            s[k] -= All.BoxSize;
          v[k] = sv[k] / TotMass;
        }

      /* peculiar velocity relative to the bulk plus the Hubble flow about
       * the centre of mass, both physical */
      for(int i = 0; i < num; i++)
        {
          int p = ud[i].index;
          double dv2 = 0;
          for(int k = 0; k < 3; k++)
            {
              double dv = vel_to_phys * (P[p].Vel[k] - v[k]) + H_of_a * atime * sph_nearest_image(P[p].Pos[k] - s[k]);
              dv2 += dv * dv;
            }
          P[p].DM_KineticEnergy = 0.5 * dv2;
          P[p].DM_BindingEnergy = P[p].DM_KineticEnergy + P[p].DM_Potential;
          if(P[p].Type == PARTTYPE_GAS)
            P[p].DM_BindingEnergy += P[p].int_energy;
          bnd_energy[i] = P[p].DM_BindingEnergy;
        }

      lumtrak_sort_local(bnd_energy, num, lumtrak_compare_binding_energy);
      double energy_limit = bnd_energy[(int) (0.25 * num)];

      int where = num - 1;
      if(num == 1)
        where = 0;
      else
        {
          int counter = 0;
          for(int i = 0; i < num - 1; i++)
            {
              counter += bnd_energy[i] > 0 ? 1 : -1;
              if(counter <= 0)
                {
                  where = i;
                  break;
                }
            }
        }
      weakly_bound_limit = bnd_energy[where];

      int unbound = 0;
      *len_non_gas = 0;
      for(int i = 0; i < num;)
        {
          int p = ud[i].index;
          if(P[p].DM_BindingEnergy > 0 && P[p].DM_BindingEnergy > energy_limit)
            {
              ud[i] = ud[num - 1];
              num--;
              unbound++;
            }
          else
            {
              if(P[p].Type != PARTTYPE_GAS)
                (*len_non_gas)++;
              i++;
            }
        }

      if(num < All.DesLinkNgb)
        break;

      if(phaseflag == 0)
        {
          if(unbound > 0)
            phaseflag = 1;
          else
            break;
        }
      else if(unbound == 0)
        phaseflag = 0;
    }

  myfree(bnd_energy);
  return num;
}

/* Appends subhalo subnr of local group gr (group number grnr, counted from
 * 1) to SubGroup: its particles follow those of the group's previous
 * subhalo, the first starts where the group starts and gives the group its
 * position.  Both the serial and the collective search number their
 * subhaloes through this. */
void lumtrak_append_subgroup(int gr, int grnr, int subnr, int len, const int *lentype, int parent,
                             struct sub_properties *sub_props)
{
  if(Nsubgroups >= MaxNsubgroups)
    endrun(899);

  struct subgroup_properties *sg = &SubGroup[Nsubgroups];
  if(subnr == 0)
    {
      for(int k = 0; k < 3; k++)
        Group[gr].Pos[k] = sub_props->Pos[k];
      sg->Offset = Group[gr].Offset;
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        sg->OffsetType[t] = Group[gr].OffsetType[t];
    }
  else
    {
      const struct subgroup_properties *prev = sg - 1;
      sg->Offset = prev->Offset + prev->Len;
      for(int t = 0; t < PARTTYPE_COUNT; t++)
        sg->OffsetType[t] = prev->OffsetType[t] + prev->LenType[t];
    }
  sg->Len = len;
  sg->GrNr = grnr - 1;
  sg->SubNr = subnr;
  sg->SubParent = parent;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    sg->LenType[t] = lentype[t];
  velta_lumtrak_properties_to_struct(sub_props, sg);
  Nsubgroups++;
}
