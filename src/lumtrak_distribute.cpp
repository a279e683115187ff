/* Moving groups and their particles between tasks for the subhalo finder:
 * particles with their gas, star and black-hole records (keeping the layout
 * of the particle arrays), bare particle records, and group records. */
#include <cstdio>
#include <cstring>

#include <mpi.h>

#include "allvars.h"
#include "export_import.h"
#include "fof.h"
#include "lumtrak.h"
#include "proto.h"

namespace {

// Moves particles and group records between tasks for the subhalo finder. lumtrak_exchange sends
// each particle to its targettask together with its gas, star or black-hole record, keeping gas
// first in P and parallel to SphP, and keeping the MetP and BHP back-links consistent with the
// MetID and BHID links in P. It builds a sender-by-receiver count matrix per kind, checks every
// capacity, packs and removes leavers, opens a gap after the gas, and then exchanges particles and
// records kind by kind in matching order. move_records is a generic swap-with-last exchange of one
// array, used for groups and for bare particle records.
enum exchange_kind { KIND_GAS = 0, KIND_STARS = 1, KIND_BHS = 2, KIND_OTHERS = 3, NKINDS = 4 };

/* message tags of the particle records and of the records that travel with them */
constexpr int TAG_PARTICLES[NKINDS] = {70, 100, 120, 12};
// Other particles travel without a record, so only the first three tags go with record exchanges.
constexpr int TAG_RECORDS[NKINDS] = {13, 102, 122, 0};

// Any type other than gas, star or black hole falls into the others kind.
inline int kind_of(int type)
{
  if(type == PARTTYPE_GAS)
    return KIND_GAS;
  if(type == PARTTYPE_STAR)
    return KIND_STARS;
  if(type == PARTTYPE_BH)
    return KIND_BHS;
  return KIND_OTHERS;
}

/* Sends each of the *n records of base whose destination(record) is
 * another task to that task, and appends the records that arrive: a
 * leaving record's place takes the last record, and the place is examined
 * again.  check_room(nsend, nrecv) runs before anything moves; buffer_name
 * names the send buffer, tag the message tag. */
template <typename T, typename Destination, typename CheckRoom>
void move_records(T *base, int *n, const char *buffer_name, int tag, Destination destination, CheckRoom check_room)
{
  int *send_count = (int *) mymalloc("send_count", NTask * sizeof(int));
  int *send_offset = (int *) mymalloc("send_offset", NTask * sizeof(int));
  int *recv_count = (int *) mymalloc("recv_count", NTask * sizeof(int));
  int *recv_offset = (int *) mymalloc("recv_offset", NTask * sizeof(int));

  for(int t = 0; t < NTask; t++)
    send_count[t] = 0;
  // Only records leaving this task are counted; the rest stay in place.
  for(int i = 0; i < *n; i++)
    {
      int target = destination(base[i]);
      if(target != ThisTask)
        send_count[target]++;
    }
  // After the all-to-all, recv_count[t] is how many records task t will send here.
  MPI_Alltoall(send_count, 1, MPI_INT, recv_count, 1, MPI_INT, MPI_COMM_WORLD);

  int nsend = 0, nrecv = 0;
  for(int t = 0; t < NTask; t++)
    {
      send_offset[t] = nsend;
      recv_offset[t] = nrecv;
      nsend += send_count[t];
      nrecv += recv_count[t];
    }
  // check_room sees the totals before buf is filled or base is changed, so it can stop the run
  // while base is still intact.
  check_room(nsend, nrecv);

  T *buf = (T *) mymalloc(buffer_name, sizemax(nsend, 1) * sizeof(T));
  for(int t = 0; t < NTask; t++)
    send_count[t] = 0;
  // i advances only past kept records, because the record swapped into i has not been examined
  // yet. On task 0 with [A to task 1, B, C], where B and C stay, A goes to buf and C fills place 0
  // and is checked next, leaving [C, B].
  for(int i = 0; i < *n;)
    {
      int target = destination(base[i]);
      if(target == ThisTask)
        {
          i++;
          continue;
        }
      // Records are grouped by destination starting at send_offset[target], matching the offsets
      // passed to the exchange.
      buf[send_offset[target] + send_count[target]++] = base[i];
      base[i] = base[*n - 1];
      (*n)--;
    }

  // Arrivals go right after the kept records; the array must have room for them, which only
  // check_room can test.
  export_exchange_records(buf, base + *n, sizeof(T), send_count, send_offset, recv_count, recv_offset, tag);
  *n += nrecv;

  myfree(buf);
  myfree(recv_offset);
  myfree(recv_count);
  myfree(send_offset);
  myfree(send_count);
}

/* Records of stars and black holes must name a particle of their own type. */
void check_star_and_bh_owners(int code_stars, int code_bhs)
{
  for(int m = 0; m < N_stars; m++)
    {
      unsigned int pid = MetP[m].PID;
      // Comparing as unsigned rejects any index from NumPart up; the type is read only for an
      // index in range, and -1 is printed otherwise.
      if(pid >= (unsigned int) NumPart || P[pid].Type != PARTTYPE_STAR)
        {
          printf("Task %d: i=%d/%d, pid=%u, type=%d\n", ThisTask, m, N_stars, pid,
                 pid < (unsigned int) NumPart ? P[pid].Type : -1);
          fflush(stdout);
          endrun(code_stars);
        }
    }
  for(int m = 0; m < N_BHs; m++)
    {
      unsigned int pid = BHP[m].PID;
      if(pid >= (unsigned int) NumPart || P[pid].Type != PARTTYPE_BH)
        {
          printf("Task %d: i=%d/%d, pid=%u, type=%d\n", ThisTask, m, N_BHs, pid,
                 pid < (unsigned int) NumPart ? P[pid].Type : -1);
          fflush(stdout);
          endrun(code_bhs);
        }
    }
}

/* A particle that moved to position i takes its record's back-link along. */
inline void relink_owner(int i)
{
  if(P[i].Type == PARTTYPE_STAR)
    MetP[P[i].MetID].PID = i;
  else if(P[i].Type == PARTTYPE_BH)
    BHP[P[i].BHID].PID = i;
}

/* Removes particle i by moving the last particle of the array into its place. */
inline void fill_from_last(int i)
{
  if(i != NumPart - 1)
    {
      P[i] = P[NumPart - 1];
      relink_owner(i);
    }
  NumPart--;
}

}  // namespace

void lumtrak_exchange(void)
{
  // The back-links are checked before anything changes; the check at the end uses other stop
  // codes.
  check_star_and_bh_owners(987653, 987654);

  int *local_toGo[NKINDS], *toGo[NKINDS];
  const char *names_local[NKINDS] = {"local_toGoSph", "local_toGoStars", "local_toGoBHs", "local_toGo"};
  const char *names_matrix[NKINDS] = {"toGoSph", "toGoStars", "toGoBHs", "toGo"};
  for(int k = 0; k < NKINDS; k++)
    {
      local_toGo[k] = (int *) mymalloc(names_local[k], NTask * sizeof(int));
      // After the allgather, toGo[k][s*NTask + t] is how many particles of kind k task s sends to
      // task t.
      toGo[k] = (int *) mymalloc(names_matrix[k], (size_t) NTask * NTask * sizeof(int));
      for(int t = 0; t < NTask; t++)
        local_toGo[k][t] = 0;
    }

  /* the row of "others" starts as all leaving particles and loses the three kinds below */
  for(int i = 0; i < NumPart; i++)
    if(P[i].targettask != ThisTask)
      {
        local_toGo[KIND_OTHERS][P[i].targettask]++;
        int kind = kind_of(P[i].Type);
        if(kind != KIND_OTHERS)
          local_toGo[kind][P[i].targettask]++;
      }
  for(int k = 0; k < NKINDS; k++)
    MPI_Allgather(local_toGo[k], NTask, MPI_INT, toGo[k], NTask, MPI_INT, MPI_COMM_WORLD);

  long long count_togo = 0, count_get = 0;
  for(int t = 0; t < NTask; t++)
    {
      // These totals come from the others row before the subtraction below, so they count
      // particles of every kind.
      count_togo += toGo[KIND_OTHERS][ThisTask * NTask + t];
      count_get += toGo[KIND_OTHERS][t * NTask + ThisTask];
    }
  // For example, 5 leavers to task 2, of which 2 are gas and 1 is a star, leave 5 - 2 - 1 = 2 in
  // the others entry.
  for(int j = 0; j < NTask * NTask; j++)
    for(int k = 0; k < KIND_OTHERS; k++)
      toGo[KIND_OTHERS][j] -= toGo[k][j];

  /* send and receive counts and offsets per kind: the send buffer holds the
   * kinds one after the other, each ordered by destination */
  int *send_count = (int *) mymalloc("send_count", (size_t) NKINDS * NTask * sizeof(int));
  int *send_offset = (int *) mymalloc("send_offset", (size_t) NKINDS * NTask * sizeof(int));
  int *recv_count = (int *) mymalloc("recv_count", (size_t) NKINDS * NTask * sizeof(int));
  int *recv_offset = (int *) mymalloc("recv_offset", (size_t) NKINDS * NTask * sizeof(int));
  int togo_kind[NKINDS], get_kind[NKINDS];
  int part_start[NKINDS];
  int start = 0;
  // Within each kind, offsets run over destinations, and part_start marks where the kind begins in
  // partBuf. Sending 3 gas, 2 stars, no black holes and 4 others gives part_start 0, 3, 5, 5.
  for(int k = 0; k < NKINDS; k++)
    {
      part_start[k] = start;
      togo_kind[k] = get_kind[k] = 0;
      for(int t = 0; t < NTask; t++)
        {
          send_count[k * NTask + t] = toGo[k][ThisTask * NTask + t];
          recv_count[k * NTask + t] = toGo[k][t * NTask + ThisTask];
          send_offset[k * NTask + t] = togo_kind[k];
          recv_offset[k * NTask + t] = get_kind[k];
          togo_kind[k] += send_count[k * NTask + t];
          get_kind[k] += recv_count[k * NTask + t];
        }
      start += togo_kind[k];
    }

  /* every capacity is checked before anything moves */
  if(NumPart + count_get - count_togo > All.MaxPart)
    {
      printf("Task=%d NumPart(%d)+count_get(%d)-count_togo(%d)=%d  All.MaxPart=%d\n", ThisTask, NumPart,
             (int) count_get, (int) count_togo, (int) (NumPart + count_get - count_togo), All.MaxPart);
      fflush(stdout);
      endrun(12787878);
    }
  if(N_gas + get_kind[KIND_GAS] - togo_kind[KIND_GAS] > All.MaxPartSph)
    {
      printf("Task=%d N_gas(%d)+count_get_sph(%d)-count_togo_sph(%d)=%d All.MaxPartSph=%d\n", ThisTask, N_gas,
             get_kind[KIND_GAS], togo_kind[KIND_GAS], N_gas + get_kind[KIND_GAS] - togo_kind[KIND_GAS],
             All.MaxPartSph);
      fflush(stdout);
      endrun(712187879);
    }
  if(N_stars + get_kind[KIND_STARS] - togo_kind[KIND_STARS] > All.MaxPartMet)
    {
      printf("Task=%d N_stars(%d)+count_get_stars(%d)-count_togo_stars(%d)=%d All.MaxPartMet=%d\n", ThisTask, N_stars,
             get_kind[KIND_STARS], togo_kind[KIND_STARS], N_stars + get_kind[KIND_STARS] - togo_kind[KIND_STARS],
             All.MaxPartMet);
      fflush(stdout);
      endrun(712187880);
    }
  if(N_BHs + get_kind[KIND_BHS] - togo_kind[KIND_BHS] > All.MaxPartBH)
    {
      printf("Task=%d N_BHs(%d)+count_get_BHs(%d)-count_togo_BHs(%d)=%d All.MaxPartBH=%d\n", ThisTask, N_BHs,
             get_kind[KIND_BHS], togo_kind[KIND_BHS], N_BHs + get_kind[KIND_BHS] - togo_kind[KIND_BHS],
             All.MaxPartBH);
      fflush(stdout);
      endrun(712187861);
    }

  // The buffers are sized by this task's leavers, with at least one element each.
  struct particle_data *partBuf =
      (struct particle_data *) mymalloc("partBuf", sizemax((size_t) count_togo, 1) * sizeof(struct particle_data));
  struct sph_particle_data *sphBuf = (struct sph_particle_data *) mymalloc(
      "sphBuf", sizemax(togo_kind[KIND_GAS], 1) * sizeof(struct sph_particle_data));
  struct met_particle_data *metBuf = (struct met_particle_data *) mymalloc(
      "metBuf", sizemax(togo_kind[KIND_STARS], 1) * sizeof(struct met_particle_data));
  struct bh_particle_data *BHBuf =
      (struct bh_particle_data *) mymalloc("BHBuf", sizemax(togo_kind[KIND_BHS], 1) * sizeof(struct bh_particle_data));

  int *packed = (int *) mymalloc("packed", (size_t) NKINDS * NTask * sizeof(int));
  for(int j = 0; j < NKINDS * NTask; j++)
    packed[j] = 0;

  /* pack and remove; a refilled position is examined again */
  for(int i = 0; i < NumPart;)
    {
      int target = P[i].targettask;
      if(target == ThisTask)
        {
          i++;
          continue;
        }

      int kind = kind_of(P[i].Type);
      // slot is the place within the kind's section, and the record buffers use the same slot, so
      // each particle and its record travel in the same order.
      int slot = send_offset[kind * NTask + target] + packed[kind * NTask + target]++;
      partBuf[part_start[kind] + slot] = P[i];

      if(kind == KIND_GAS)
        {
          // Gas stays in P[0..N_gas) parallel to SphP. The last gas particle and its record fill
          // place i; then the last particle of the array fills the freed last gas place and has
          // its record link updated, since it may be a star or a black hole.
          sphBuf[slot] = SphP[i];
          P[i] = P[N_gas - 1];
          SphP[i] = SphP[N_gas - 1];
          P[N_gas - 1] = P[NumPart - 1];
          relink_owner(N_gas - 1);
          N_gas--;
          NumPart--;
        }
      else if(kind == KIND_STARS)
        {
          // The star record leaves first: the last MetP entry fills m and its particle's MetID is
          // pointed to m. Only then is the particle removed, and fill_from_last relinks the
          // particle moved into i.
          int m = P[i].MetID;
          metBuf[slot] = MetP[m];
          MetP[m] = MetP[N_stars - 1];
          P[MetP[m].PID].MetID = m;
          N_stars--;
          fill_from_last(i);
        }
      else if(kind == KIND_BHS)
        {
          // These are the same steps as for stars, applied to the black-hole records.
          int m = P[i].BHID;
          BHBuf[slot] = BHP[m];
          BHP[m] = BHP[N_BHs - 1];
          P[BHP[m].PID].BHID = m;
          N_BHs--;
          fill_from_last(i);
        }
      else
        fill_from_last(i);
    }

  /* make room for the arriving gas, stars and black holes in one block move */
  int room = get_kind[KIND_GAS] + get_kind[KIND_STARS] + get_kind[KIND_BHS];
  // Non-gas particles shift up by the number of arriving gas, star and black-hole particles;
  // memmove handles the overlapping ranges.
  if(room > 0 && NumPart > N_gas)
    memmove(P + N_gas + room, P + N_gas, (size_t) (NumPart - N_gas) * sizeof(struct particle_data));
  for(int m = 0; m < N_stars; m++)
    {
      // Every star and black hole sits above the gas, so its back-link shifts by the same room;
      // the test confirms that each record and its particle still name each other.
      MetP[m].PID += room;
      if(P[MetP[m].PID].MetID != (unsigned int) m)
        {
          printf("[Task %d] some serious error in adjusting the memory before particle exchange\n", ThisTask);
          fflush(stdout);
          endrun(991000);
        }
    }
  for(int m = 0; m < N_BHs; m++)
    {
      BHP[m].PID += room;
      if(P[BHP[m].PID].BHID != (unsigned int) m)
        {
          printf("[Task %d] some serious error in adjusting the memory before particle exchange\n", ThisTask);
          fflush(stdout);
          endrun(991001);
        }
    }

  /* arrivals: old gas, received gas, received stars, received black holes,
   * old non-gas particles, received other particles */
  struct particle_data *recv_particles[NKINDS] = {
      P + N_gas, P + N_gas + get_kind[KIND_GAS], P + N_gas + get_kind[KIND_GAS] + get_kind[KIND_STARS],
      P + NumPart + room};
  // Received records append after the remaining records of each kind.
  void *recv_records[NKINDS] = {SphP + N_gas, MetP + N_stars, BHP + N_BHs, nullptr};
  const void *send_records[NKINDS] = {sphBuf, metBuf, BHBuf, nullptr};
  const size_t record_size[NKINDS] = {sizeof(struct sph_particle_data), sizeof(struct met_particle_data),
                                      sizeof(struct bh_particle_data), 0};

  for(int k = 0; k < NKINDS; k++)
    {
      // Particles and records of a kind share counts and offsets, so the i-th received record
      // belongs to the i-th received particle of that kind.
      export_exchange_records(partBuf + part_start[k], recv_particles[k], sizeof(struct particle_data),
                              send_count + k * NTask, send_offset + k * NTask, recv_count + k * NTask,
                              recv_offset + k * NTask, TAG_PARTICLES[k]);
      if(k != KIND_OTHERS)
        export_exchange_records(send_records[k], recv_records[k], record_size[k], send_count + k * NTask,
                                send_offset + k * NTask, recv_count + k * NTask, recv_offset + k * NTask,
                                TAG_RECORDS[k]);
    }

  // count_get covers every kind, so it also counts the gas, stars and black holes placed in the
  // gap.
  NumPart += (int) count_get;
  if(NumPart > All.MaxPart)
    {
      printf("Task=%d NumPart=%d All.MaxPart=%d\n", ThisTask, NumPart, All.MaxPart);
      fflush(stdout);
      endrun(12787878);
    }
  N_gas += get_kind[KIND_GAS];
  if(N_gas > All.MaxPartSph)
    {
      printf("Task=%d N_gas=%d All.MaxPartSph=%d\n", ThisTask, N_gas, All.MaxPartSph);
      fflush(stdout);
      endrun(712187879);
    }

  /* received stars and black holes get fresh record indices after the existing ones */
  for(int k = 0; k < get_kind[KIND_STARS]; k++)
    {
      // N_gas already includes the received gas, so the received stars start at the new N_gas,
      // followed by the received black holes.
      int p = N_gas + k;
      if(P[p].Type != PARTTYPE_STAR)
        {
          printf("haloa oh!!!\n");
          fflush(stdout);
        }
      // The fresh indices follow the existing records in arrival order, matching the records
      // appended at N_stars.
      P[p].MetID = N_stars + k;
      MetP[N_stars + k].PID = p;
    }
  N_stars += get_kind[KIND_STARS];
  if(N_stars > All.MaxPartMet)
    {
      printf("Task=%d N_stars=%d All.MaxPartMet=%d\n", ThisTask, N_stars, All.MaxPartMet);
      fflush(stdout);
      endrun(787880);
    }
  for(int k = 0; k < get_kind[KIND_BHS]; k++)
    {
      int p = N_gas + get_kind[KIND_STARS] + k;
      if(P[p].Type != PARTTYPE_BH)
        {
          printf("haloa oh!!!\n");
          fflush(stdout);
        }
      P[p].BHID = N_BHs + k;
      BHP[N_BHs + k].PID = p;
    }
  N_BHs += get_kind[KIND_BHS];
  if(N_BHs > All.MaxPartBH)
    {
      printf("Task=%d N_BHs=%d All.MaxPartBH=%d\n", ThisTask, N_BHs, All.MaxPartBH);
      fflush(stdout);
      endrun(712187881);
    }
  check_star_and_bh_owners(987654, 987655);

  myfree(packed);
  myfree(BHBuf);
  myfree(metBuf);
  myfree(sphBuf);
  myfree(partBuf);
  myfree(recv_offset);
  myfree(recv_count);
  myfree(send_offset);
  myfree(send_count);
  for(int k = NKINDS - 1; k >= 0; k--)
    {
      myfree(toGo[k]);
      myfree(local_toGo[k]);
    }
}

void lumtrak_distribute_groups(void)
{
  // Group numbers start at 1 and are dealt round robin: with 4 tasks, GrNr 1 goes to task 0 and
  // GrNr 6 to task 1.
  auto destination = [](const group_properties &g) { return (g.GrNr - 1) % NTask; };
  move_records(Group, &Ngroups, "send_Group", 35, destination, [](int, int) {});
}

void lumtrak_distribute_particles(int mode)
{
  // Mode 1 sends particles to targettask; any other mode sends them back to origintask.
  auto destination = [mode](const particle_data &p) { return mode == 1 ? (int) p.targettask : p.origintask; };
  auto check_room = [](int nsend, int nrecv) {
    // Stops the run if arrivals minus leavers would push NumPart past All.MaxPart.
    if(NumPart + nrecv - nsend > All.MaxPart)
      {
        printf("on task=%d the maximum particle number All.MaxPart=%d is reached (NumPart=%d togo=%d toget=%d)",
               ThisTask, All.MaxPart, NumPart, nsend, nrecv);
        fflush(stdout);
        endrun(8765);
      }
  };
  // Only P moves here, without the gas, star or black-hole records.
  move_records(P, &NumPart, "partBuf", 12, destination, check_room);
}
