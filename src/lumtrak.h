/* The subhalo finder: its records, global arrays and counts, and its entry
 * points.  The finder splits every friends-of-friends group into
 * gravitationally self-bound subhaloes: small groups on one task each, the
 * largest with all tasks together. */
#ifndef PCX_LUMTRAK_H
#define PCX_LUMTRAK_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "allvars.h"
#include "fof.h"
#include "proto.h"

/* a local sort of n records by one of the finder's comparisons */
template <typename T>
void lumtrak_sort_local(T *base, int n, int (*compare)(const void *, const void *))
{
  std::sort(base, base + n, [compare](const T &a, const T &b) { return compare(&a, &b) < 0; });
}

/* ---- driver, exchange, densities and link neighbours ---- */

/* Aperture measurements of a subhalo as stored in its catalogue record. */
struct subaperture {
  MyDouble mass[PARTTYPE_COUNT];
  MyDouble sfr;
  MyDouble veldisp;
};
static_assert(sizeof(struct subaperture) == 64, "subaperture is a 64-byte record");

constexpr int LUMTRAK_NAPERTURES = 10;

/* One subhalo, on the task that owns its group.  The finder fills the
 * identity fields (Len to OffsetType); the property code copies the rest.
 * GrNr counts from 0 here, unlike the group records. */
struct subgroup_properties {
  int Len;
  int GrNr;
  int SubNr;
  int SubParent;
  unsigned int Offset;
  MyIDType SubMostBoundID;
  MyDouble Mass;
  MyDouble SubVelDisp;
  MyDouble SubVmax;
  MyDouble SubVmaxRad;
  int LenType[PARTTYPE_COUNT];
  unsigned int OffsetType[PARTTYPE_COUNT];
  MyDouble SubHalfMassRad[PARTTYPE_COUNT];
  MyDouble SubMassTwiceHalfMassRad[PARTTYPE_COUNT];
  MyDouble Pos[3];
  MyDouble CM[3];
  MyDouble Vel[3];
  MyDouble Spin[3];
  MyDouble MassTab[PARTTYPE_COUNT];
  struct subaperture SubAperture[LUMTRAK_NAPERTURES];
  MyDouble SubGasSpin[3];
  MyDouble SubThermalEnergy, SubKineticEnergy, SubTotalEnergy;
  MyDouble SubInertiaTensor[9];
  MyDouble SubStellarVelDispHalfProj;
  MyDouble SubStellarVelDisp;
  MyDouble SubHalfMassProjRad[PARTTYPE_COUNT];
  MyDouble SubStarSpin[3], SubSFSpin[3], SubNSFSpin[3];
  MyDouble SubSfr;
  MyDouble SubInitialMassWeightedStellarAge, SubInitialMassWeightedStellarBirthZ;
  MyDouble SubStarInitialMass;
  MyDouble SubSFMass;
  MyDouble SubSFMassWeightedTemperature, SubSFMassWeightedEntropy;
  MyDouble SubSFTotalEnergy, SubSFKineticEnergy, SubSFThermalEnergy;
  MyDouble SubSFAngularMomentum[3];
  MyDouble SubSFMassWeightedMaxTemp, SubSFMassWeightedMaxTempAExp;
  MyDouble SubSFMetals[BG_NELEMENTS];
  MyDouble SubSFMetalMass;
  MyDouble SubSFWeightedMetallicity;
  MyDouble SubSFIronFromSNIa, SubSFIronFromSNIaSmoothed, SubSFMetalMassSmoothed;
  MyDouble SubSFWeightedMetallicitySmoothed;
  MyDouble SubSFMetalsSmoothed[BG_NELEMENTS];
  MyDouble SubNSFMass;
  MyDouble SubNSFMassWeightedTemperature, SubNSFMassWeightedEntropy;
  MyDouble SubNSFTotalEnergy, SubNSFKineticEnergy, SubNSFThermalEnergy;
  MyDouble SubNSFAngularMomentum[3];
  MyDouble SubNSFMassWeightedMaxTemp;
  MyDouble SubNSFMassWeightedMinEntr;
  MyDouble SubNSFMassWeightedMaxTempAExp;
  MyDouble SubNSFMassWeightedMinEntrAExp;
  MyDouble SubNSFMetals[BG_NELEMENTS];
  MyDouble SubNSFMetalMass, SubNSFIronFromSNIa, SubNSFIronFromSNIaSmoothed, SubNSFMetalMassSmoothed;
  MyDouble SubNSFMetalsSmoothed[BG_NELEMENTS];
  MyDouble SubStarMass, SubStarTotalEnergy, SubStarKineticEnergy;
  MyDouble SubStarAngularMomentum[3];
  MyDouble SubStarMassWeightedMaxTemp;
  MyDouble SubStarMassWeightedMinEntr;
  MyDouble SubStarMassWeightedMaxTempAExp;
  MyDouble SubStarMassWeightedMinEntrAExp;
  MyDouble SubStarMetals[BG_NELEMENTS];
  MyDouble SubStarMetalMass, SubStarIronFromSNIa, SubStarIronFromSNIaSmoothed, SubStarMetalMassSmoothed;
  MyDouble SubStarMetalsSmoothed[BG_NELEMENTS];
  MyDouble SubStarMassWeightedPotential, SubSFMassWeightedPotential, SubNSFMassWeightedPotential;
  MyDouble SubBHMass, SubBHMdot;
  MyDouble SubSFMassFromSNIa, SubSFMetalsFromSNIa, SubNSFMassFromSNIa, SubNSFMetalsFromSNIa, SubStarMassFromSNIa,
      SubStarMetalsFromSNIa;
  MyDouble SubSFMassFromSNII, SubSFMetalsFromSNII, SubNSFMassFromSNII, SubNSFMetalsFromSNII, SubStarMassFromSNII,
      SubStarMetalsFromSNII;
  MyDouble SubSFMassFromAGB, SubSFMetalsFromAGB, SubNSFMassFromAGB, SubNSFMetalsFromAGB, SubStarMassFromAGB,
      SubStarMetalsFromAGB;
};
static_assert(sizeof(struct subgroup_properties) == 2280, "subgroup_properties layout changed");
static_assert(std::is_trivially_copyable<subgroup_properties>::value, "subgroup_properties travels as raw bytes");

/* The subhalo catalogue's ID list.  The group catalogue has a record and
 * list of the same names, private to its own module; these live apart. */
namespace lumtrak_catalogue {
struct id_list {
  MyIDType ID;
  int GrNr;         /* 1-based group number */
  int SubNr;        /* GRNR_NONE for a particle in no subhalo */
  float BindingEgy; /* DM_BindingEnergy in single precision */
};
static_assert(sizeof(struct id_list) == 24, "id_list is a 24-byte record");

extern struct id_list *ID_list;
extern int Nids;
} // namespace lumtrak_catalogue

/* a neighbour and its squared distance, for sorting by distance */
struct r2data {
  MyDouble r2;
  int index;
};
static_assert(sizeof(struct r2data) == 16, "r2data is a 16-byte record");

/* Up to two denser neighbours of a group particle, as global particle
 * indices (task * 2^32 + position among that task's group particles), and
 * their squared distances.  The slots are not ordered by distance. */
struct nearest_ngb_data {
  long long index[2];
  int count;
};
struct nearest_r2_data {
  MyDouble dist[2];
};

/* export records of the finder's searches */
struct densdata_in {
  MyDouble Pos[3];
  MyDouble Hsml;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct densdata_in) == 64, "densdata_in is a 64-byte record");

struct densdata_out {
  MyDouble Rho;
  MyDouble VelDisp; /* sum of squared speeds */
  MyDouble Vx, Vy, Vz;
  int Ngb;
};
static_assert(sizeof(struct densdata_out) == 48, "densdata_out is a 48-byte record");

struct linkngbdata_in {
  MyDouble Pos[3];
  MyDouble DM_Hsml;
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct linkngbdata_in) == 64, "linkngbdata_in is a 64-byte record");

struct linkngbdata_out {
  int Ngb;
};
static_assert(sizeof(struct linkngbdata_out) == 4, "linkngbdata_out is a 4-byte record");

struct nearestdata_in {
  MyDouble Pos[3];
  MyIDType ID;
  MyDouble Hsml;
  MyDouble Density;
  MyDouble Dist[2];
  int Count;
  long long Index[2];
  int NodeList[EXPORT_NODE_SLOTS];
};
static_assert(sizeof(struct nearestdata_in) == 120, "nearestdata_in is a 120-byte record");

struct nearestdata_out {
  MyDouble Dist[2];
  long long Index[2];
  int Count;
};
static_assert(sizeof(struct nearestdata_out) == 40, "nearestdata_out is a 40-byte record");

/* one record of a smoothing-length file, before sorting by ID */
struct hsml_data {
  float Hsml;
  float Density;
  float VelDisp;
  MyIDType ID;
};
static_assert(sizeof(struct hsml_data) == 24, "hsml_data is a 24-byte record");

extern int Ncollective;                      /* groups 1 .. Ncollective are processed by all tasks */
extern int Nsubgroups, MaxNsubgroups;        /* records in use and capacity of SubGroup */
extern int TotNsubgroups;                    /* subhaloes over all tasks */
extern struct subgroup_properties *SubGroup; /* this task's subhaloes */
extern struct nearest_ngb_data *NgbLoc;      /* one per local group particle of the collective search */
extern struct nearest_r2_data *R2Loc;
extern struct r2data *R2list; /* neighbours sorted by distance: the link-radius shortcut and the local tree */
extern MyDouble *Dist2list;   /* squared distances of the neighbours in Ngblist */
/* per tree node: the largest DM_Hsml below it, for the pair search */
extern MyFloat *LinkpairsNodeHsml;

/* the pass */
void lumtrak(int num, int mode);
void lumtrak_save_final(int num, int mode);
void lumtrak_save_local_catalogue_binary(int num, int mode);
void lumtrak_save_local_catalogue_hdf5(int num, int mode);
int lumtrak_compare_P_GrNr_DM_Density(const void *a, const void *b);
int lumtrak_compare_P_origindex(const void *a, const void *b);
int lumtrak_compare_SubGroup_GrNr_SubNr(const void *a, const void *b);
int lumtrak_compare_ID_list(const void *a, const void *b);

/* exchange of groups and particles */
void lumtrak_exchange(void);
void lumtrak_distribute_groups(void);
void lumtrak_distribute_particles(int mode);

/* finder densities and smoothing-length files */
void lumtrak_setup_smoothinglengths(int s);
void lumtrak_density(int tp);
int lumtrak_density_evaluate(int target, int mode, int *nexport, int *nsend_local, int tp);
/* the line of particle i in a late iteration of the finder's smoothing
 * lengths (DM_Hsml, printed under the name label) */
void lumtrak_report_hsml_iteration(int i, const char *label, double left, double right);
void lumtrak_save_densities(int num, int mode);
int lumtrak_compare_hsml_data(const void *a, const void *b);

/* link neighbours and the two nearest denser neighbours */
void lumtrak_find_linkngb(void);
int lumtrak_linkngb_evaluate(int target, int mode, int *nexport, int *nsend_local);
int lumtrak_ngb_treefind_linkngb(MyDouble searchcenter[3], MyDouble hsml, int target, int *startnode, int mode,
                                 MyDouble *hmax, int *nexport, int *nsend_local);
int lumtrak_ngb_treefind_linkpairs(MyDouble searchcenter[3], MyDouble hsml, int target, int *startnode, int mode,
                                   MyDouble *hmax, int *nexport, int *nsend_local);
int lumtrak_ngb_treefind_nearesttwo(MyDouble searchcenter[3], MyDouble hsml, int target, int *startnode, int mode,
                                    int *nexport, int *nsend_local);
int lumtrak_ngb_compare_dist(const void *a, const void *b);
void lumtrak_find_nearesttwo(void);
int lumtrak_nearesttwo_evaluate(int target, int mode, int *nexport, int *nsend_local);

/* ---- local tree, serial search and unbinding ---- */

/* the local tree over one task's particle list */
extern MyDouble RootCenter[3], RootLen;
extern int LocTreeNumPart; /* particles in the tree of the last build */

size_t lumtrak_loctree_treeallocate(int maxnodes, int maxpart);
void lumtrak_loctree_treefree(void);
void lumtrak_loctree_findExtent(int npart, struct unbind_data *list);
void lumtrak_loctree_copyExtent(void);
int lumtrak_loctree_treebuild(int npart, struct unbind_data *list);
void lumtrak_loctree_update_node_recursive(int no, int sib, int father);
double lumtrak_loctree_treeevaluate_potential(int target);
double lumtrak_locngb_treefind(MyDouble *xyz, int desngb, double hguess);
int lumtrak_locngb_treefind_variable(MyDouble *searchcenter, double h);
int lumtrak_locngb_compare_key(const void *a, const void *b);

/* a subhalo candidate of the serial search */
struct cand_dat {
  int head;
  int len;
  int lentype[PARTTYPE_COUNT];
  int nsub;
  int rank;
  int subnr;
  int parent;
  int bound_length;
};
static_assert(sizeof(struct cand_dat) == 52, "cand_dat is a 52-byte record");

int lumtrak_process_group_serial(int gr, int Offs);
int lumtrak_unbind(struct unbind_data *ud, int len, int *len_non_gas);
int lumtrak_compare_binding_energy(const void *a, const void *b); /* descending */

/* The orders of the subhalo candidates, of the serial search (cand_dat)
 * and of the collective one (lumtrak_collective::cand_dat) alike: by
 * decreasing bound length, then by rank; by rank, the longer first; by
 * subhalo number. */
template <typename Cand>
int lumtrak_compare_candidates_boundlength(const void *a, const void *b)
{
  const Cand *x = (const Cand *) a, *y = (const Cand *) b;
  if(int c = finder_compare_keys(y->bound_length, x->bound_length))
    return c;
  return finder_compare_keys(x->rank, y->rank);
}

template <typename Cand>
int lumtrak_compare_candidates_rank(const void *a, const void *b)
{
  const Cand *x = (const Cand *) a, *y = (const Cand *) b;
  if(int c = finder_compare_keys(x->rank, y->rank))
    return c;
  return finder_compare_keys(y->len, x->len);
}

template <typename Cand>
int lumtrak_compare_candidates_subnr(const void *a, const void *b)
{
  return finder_compare_keys(((const Cand *) a)->subnr, ((const Cand *) b)->subnr);
}

/* Gives the ncand candidates, in the order of decreasing bound length, the
 * subhalo numbers 0, 1, ... and as parent the number of the innermost
 * candidate of at least DesLinkNgb bound particles that contains each (0
 * for none); they come back in the order of their numbers.  Candidates
 * occupy chain segments [rank, rank + len) that are nested or disjoint; a
 * segment that starts right where another ends lies beside it, not in it.
 * One that ends beyond one it starts in stops the run with stop_code (the
 * message names `count` as the number of candidates). */
template <typename Cand>
void lumtrak_number_candidates(Cand *cand, int ncand, int count, int stop_code)
{
  for(int k = 0; k < ncand; k++)
    {
      cand[k].subnr = k;
      cand[k].parent = 0;
    }

  lumtrak_sort_local(cand, ncand, lumtrak_compare_candidates_rank<Cand>);
  for(int k = 0; k < ncand; k++)
    {
      long long end_k = cand[k].rank + cand[k].len;
      for(int j = k + 1; j < ncand; j++)
        {
          if(cand[j].rank >= end_k)
            break;
          if(cand[j].rank + cand[j].len > end_k)
            {
              printf("k=%d|%d has rank=%d and len=%d.  j=%d has rank=%d and len=%d bound=%d\n", k, count,
                     (int) cand[k].rank, cand[k].len, j, (int) cand[j].rank, cand[j].len, cand[j].bound_length);
              fflush(stdout);
              endrun(stop_code);
            }
          if(cand[k].bound_length >= All.DesLinkNgb)
            cand[j].parent = cand[k].subnr;
        }
    }

  lumtrak_sort_local(cand, ncand, lumtrak_compare_candidates_subnr<Cand>);
}

/* subhalo numbers by bound length and the parent table of the candidates */
void lumtrak_serial_number_candidates(struct cand_dat *cand, int ncand);

/* contamination by low-resolution particles */
void lumtrak_contamination(void);
int lumtrak_contamination_evaluate(int target, int mode, int *nexport, int *nsend_local);
int lumtrak_contamination_treefind(MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                                   int *nexport, int *nsend_local, double *Mass);

/* spherical-overdensity masses and the tagging of particles inside them */
void velta_lumtrak_overdensity(void);
int lumtrak_overdensity_evaluate(int target, int mode, int *nexport, int *nsend_local);
double lumtrak_ovderdens_treefind(MyDouble *searchcenter, MyFloat hsml, int target, int *startnode, int mode,
                                  int *nexport, int *nsend_local);
void velta_lumtrak_find_so_particles(void);
void velta_lumtrak_find_so_particles_evaluate(int target);
int velta_ngb_treefind_variable_all(MyDouble *searchcenter, double hsml, int *startnode);

/* ---- subhalo properties ---- */

/* What the property computation measures of one subhalo, before the sums
 * are divided by their weights. */
struct sub_properties {
  MyIDType MostBoundID;
  MyDouble Mass;
  MyDouble MassType[PARTTYPE_COUNT];
  struct subaperture Aperture[LUMTRAK_NAPERTURES];
  MyDouble Pos[3];
  MyDouble Vel[3];
  MyDouble CM[3];
  MyDouble VelDisp;
  MyDouble StellarVelDisp;
  MyDouble StellarVelDispHalfProj;
  MyDouble Vmax, VmaxRad;
  MyDouble Spin[3];
  MyDouble GasSpin[3], StarSpin[3], SFSpin[3], NSFSpin[3];
  MyDouble HalfMassRad[PARTTYPE_COUNT];
  MyDouble MassTwiceHalfMassRad[PARTTYPE_COUNT];
  MyDouble HalfMassProjRad[PARTTYPE_COUNT];
  MyDouble TotalEnergy, KineticEnergy, ThermalEnergy;
  MyDouble InertiaTensor[9];
  MyDouble BH_Mass, BH_Mdot;
  MyDouble Sfr;
  MyDouble InitialMassWeightedStellarAge, InitialMassWeightedStellarBirthZ, StarInitialMass;
  MyDouble SFMass, SFMassWeightedTemperature, SFMassWeightedEntropy;
  MyDouble SFTotalEnergy, SFKineticEnergy, SFThermalEnergy;
  MyDouble SFMassWeightedPotential;
  MyDouble SFMassWeightedMaxTemp, SFMassWeightedMinEntr, SFMassWeightedMaxTempAExp, SFMassWeightedMinEntrAExp;
  MyDouble SFMetals[BG_NELEMENTS];
  MyDouble SFMetalMass, SFWeightedMetallicity;
  MyDouble SFIronFromSNIa, SFIronFromSNIaSmoothed, SFMetalMassSmoothed, SFWeightedMetallicitySmoothed;
  MyDouble SFMetalsSmoothed[BG_NELEMENTS];
  MyDouble SFMassFromSNIa, SFMetalsFromSNIa, SFMassFromSNII, SFMetalsFromSNII, SFMassFromAGB, SFMetalsFromAGB;
  MyDouble NSFMass, NSFMetalMass, NSFMassWeightedTemperature, NSFMassWeightedEntropy;
  MyDouble NSFTotalEnergy, NSFKineticEnergy, NSFThermalEnergy;
  MyDouble NSFMassWeightedPotential;
  MyDouble NSFMassWeightedMaxTemp, NSFMassWeightedMinEntr, NSFMassWeightedMaxTempAExp, NSFMassWeightedMinEntrAExp;
  MyDouble NSFMetals[BG_NELEMENTS];
  MyDouble NSFIronFromSNIa, NSFIronFromSNIaSmoothed, NSFMetalMassSmoothed;
  MyDouble NSFMetalsSmoothed[BG_NELEMENTS];
  MyDouble NSFMassFromSNIa, NSFMetalsFromSNIa, NSFMassFromSNII, NSFMetalsFromSNII, NSFMassFromAGB, NSFMetalsFromAGB;
  MyDouble StarMass, StarTotalEnergy, StarKineticEnergy;
  MyDouble StarMassWeightedPotential;
  MyDouble StarMassWeightedMaxTemp, StarMassWeightedMinEntr, StarMassWeightedMaxTempAExp, StarMassWeightedMinEntrAExp;
  MyDouble StarMetals[BG_NELEMENTS];
  MyDouble StarMetalMass, StarIronFromSNIa, StarIronFromSNIaSmoothed, StarMetalMassSmoothed;
  MyDouble StarMetalsSmoothed[BG_NELEMENTS];
  MyDouble StarMassFromSNIa, StarMetalsFromSNIa, StarMassFromSNII, StarMetalsFromSNII, StarMassFromAGB,
      StarMetalsFromAGB;
};
static_assert(std::is_trivially_copyable<sub_properties>::value, "sub_properties is a plain record");

void velta_lumtrak_determine_sub_halo_properties(struct unbind_data *d, int num, struct sub_properties *sub_props,
                                                 int mode);
void velta_lumtrak_properties_to_struct(struct sub_properties *sub_props, struct subgroup_properties *subgroup);
void lumtrak_append_subgroup(int gr, int grnr, int subnr, int len, const int *lentype, int parent,
                             struct sub_properties *sub_props);
int lumtrak_compare_xproj_rotcurve(const void *a, const void *b);
int lumtrak_compare_yproj_rotcurve(const void *a, const void *b);
int lumtrak_compare_zproj_rotcurve(const void *a, const void *b);
int lumtrak_compare_dist_rotcurve(const void *a, const void *b);

/* ---- collective processing of a large group ---- */

/* The distributed linked list, one entry per local group particle; entries
 * hold global particle indices (-1 = none).  The group finder has arrays of
 * the same names, private to its own module; these live apart. */
namespace lumtrak_collective {
extern long long *Head, *Next, *Tail;
extern int *Len;

/* one local group particle in the global descending density order */
struct sort_density_data {
  MyDouble density;
  int ngbcount;
  long long index;
  long long ngb_index1, ngb_index2;
};
static_assert(sizeof(struct sort_density_data) == 40, "sort_density_data is a 40-byte record");

/* a subhalo candidate of the collective search: a stretch of the rank order */
struct cand_dat {
  long long head;
  long long rank;
  int len;
  int lentype[PARTTYPE_COUNT];
  int nsub;
  int subnr;
  int parent;
  int bound_length;
};
static_assert(sizeof(struct cand_dat) == 64, "collective cand_dat is a 64-byte record");

extern struct sort_density_data *sd;
extern struct cand_dat *candidates;
extern int max_candidates, count_cand;
} // namespace lumtrak_collective

void lumtrak_col_find_candidates(int totgrouplen);
void lumtrak_process_group_collectively(int num);
int lumtrak_compare_P_GrNrGrNr(const void *a, const void *b);
int lumtrak_compare_P_submark(const void *a, const void *b);
int lumtrak_compare_densities(const void *a, const void *b);
/* the current unbinding or property set: local particle indices */
extern struct unbind_data *ud;
extern int LocalLen;
extern int LocalLenType[PARTTYPE_COUNT];

long long lumtrak_distlinklist_get_next(long long index);
long long lumtrak_distlinklist_get_head(long long index);
long long lumtrak_distlinklist_get_rank(long long index);
void lumtrak_distlinklist_get_two_heads(long long ngb_index1, long long ngb_index2, long long *head,
                                        long long *head_attach);
void lumtrak_distlinklist_get_tailandlen(long long index, long long *tail, int *len);
void lumtrak_distlinklist_set_all(long long index, long long head, long long tail, int len, long long next);
void lumtrak_distlinklist_set_tailandlen(long long index, long long tail, int len);
void lumtrak_distlinklist_set_headandnext(long long index, long long head, long long next);
void lumtrak_distlinklist_set_next(long long index, long long next);
long long lumtrak_distlinklist_set_head_get_next(long long index, long long head);
long long lumtrak_distlinklist_setrank_and_get_next(long long index, long long *rank);
int lumtrak_distlinklist_get_tail_set_tail_increaselen(long long index, long long *tail, long long newtail);
void lumtrak_distlinklist_mark_particle(long long index, int target, int submark);
void lumtrak_distlinklist_add_particle(long long index);
void lumtrak_distlinklist_add_bound_particles(long long index, int nsub);
void lumtrak_distlinklist_end_turn(void);
void lumtrak_poll_for_requests(void);

/* collective unbinding: the sets of one large group, either each on the task
 * that owns its candidate (independent ones) or spread over all tasks with
 * the distributed potential */
void lumtrak_unbind_independent_ones(int count_cand);
int lumtrak_col_unbind(struct unbind_data *d, int num, int *lentype);
void lumtrak_potential_compute(int num, struct unbind_data *d, int phase, double weakly_bound_limit);
int lumtrak_compare_candidates_nsubs(const void *a, const void *b);
/* lumtrak_compare_binding_energy (descending) is declared with the serial unbinding above */

#endif
