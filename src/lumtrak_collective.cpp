/* Collective processing of a group too large for one task.
 *
 * The distributed linked list: every entry lives on the task that holds its
 * particle and is named by its global particle index (task * 2^32 + position
 * among that task's group particles).  An operation on an entry of the
 * calling task acts in place; otherwise it is a request to the owner, which
 * serves it in lumtrak_poll_for_requests() and replies where the operation
 * returns something.  One task is active per turn; it ends the turn with
 * tag 201 to every other task. */
#include <cstdio>
#include <cstring>
#include <utility>

#include <mpi.h>

#include "allvars.h"
#include "lumtrak.h"
#include "proto.h"

namespace lumtrak_collective {
long long *Head, *Next, *Tail;
int *Len;
} // namespace lumtrak_collective
using namespace lumtrak_collective;

struct unbind_data *ud;
int LocalLen;
int LocalLenType[PARTTYPE_COUNT];

namespace {

constexpr int TAG_END_OF_TURN = 201;
constexpr int TAG_SET_ALL = 202;
constexpr int TAG_GET_TAILANDLEN = 205;
constexpr int TAG_GET_TAILANDLEN_REPLY = 206;
constexpr int TAG_SET_TAILANDLEN = 207;
constexpr int TAG_SET_HEADANDNEXT = 209;
constexpr int TAG_SET_HEAD_GET_NEXT_REPLY = 210;
constexpr int TAG_SET_NEXT = 211;
constexpr int TAG_SET_HEAD_GET_NEXT = 213;
constexpr int TAG_GET_NEXT = 215;
constexpr int TAG_GET_NEXT_REPLY = 216;
constexpr int TAG_GET_HEAD = 217;
constexpr int TAG_GET_HEAD_REPLY = 218;
constexpr int TAG_ADD_PARTICLE = 219;
constexpr int TAG_ADD_BOUND_PARTICLES = 220;
constexpr int TAG_SETRANK_AND_GET_NEXT = 224;
constexpr int TAG_SETRANK_AND_GET_NEXT_REPLY = 226;
constexpr int TAG_GET_RANK = 227;
constexpr int TAG_GET_RANK_REPLY = 228;
constexpr int TAG_MARK_PARTICLE = 229;
constexpr int TAG_GET_TAIL_SET_TAIL_INCREASELEN = 230;
constexpr int TAG_GET_TAIL_SET_TAIL_INCREASELEN_REPLY = 231;
constexpr int TAG_GET_TWO_HEADS = 232;
constexpr int TAG_GET_TWO_HEADS_REPLY = 233;

constexpr int SUBMARK_UNMARKED = 1 << 30;

inline int owner_of(long long index) { return (int) (index >> 32); }
inline int local_of(long long index) { return (int) (index & 0xffffffffLL); }
inline long long global_of(int local) { return ((long long) ThisTask << 32) + local; }

/* Byte records travel in the in-memory order; a request's index field
 * carries the local part sign-extended to 64 bits. */
void put64(unsigned char *buf, int slot, long long v) { memcpy(buf + 8 * slot, &v, 8); }
long long get64(const unsigned char *buf, int slot)
{
  long long v;
  memcpy(&v, buf + 8 * slot, 8);
  return v;
}

void send_bytes(const unsigned char *buf, int nbytes, int task, int tag)
{
  MPI_Send(buf, nbytes, MPI_BYTE, task, tag, MPI_COMM_WORLD);
}
void recv_bytes(unsigned char *buf, int nbytes, int task, int tag)
{
  MPI_Recv(buf, nbytes, MPI_BYTE, task, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}
void send_ints(int *buf, int n, int task, int tag) { MPI_Send(buf, n, MPI_INT, task, tag, MPI_COMM_WORLD); }

/* The owner's side of each operation on local entry i, shared by the
 * in-place forms and the serving loop. */
long long local_set_head_run(int i, long long head, bool follow)
{
  for(;;)
    {
      Head[i]        = head;
      long long next = Next[i];
      if(!follow || next < 0 || owner_of(next) != ThisTask)
        return next;
      i = local_of(next);
    }
}

long long local_setrank_run(int i, long long *rank, bool follow)
{
  for(;;)
    {
      Len[i] = (int) *rank;
      (*rank)++;
      long long next = Next[i];
      if(!follow || next < 0 || owner_of(next) != ThisTask)
        return next;
      i = local_of(next);
    }
}

/* returns the old tail; the owner also makes the writes that fall on it */
long long local_get_tail_set_tail_increaselen(int i, long long newtail)
{
  long long index = global_of(i);
  long long tail  = Tail[i];
  Tail[i]         = newtail;
  Len[i]++;
  if(owner_of(newtail) == ThisTask)
    {
      Head[local_of(newtail)] = index;
      Next[local_of(newtail)] = -1;
    }
  if(tail >= 0 && owner_of(tail) == ThisTask)
    Next[local_of(tail)] = newtail;
  return tail;
}

void local_mark_particle(int i, int target, int submark, bool serving)
{
  if(P[i].submark != SUBMARK_UNMARKED)
    {
      if(serving)
        {
          printf("TasK=%d i=%d P[i].submark=%d?\n", ThisTask, i, P[i].submark);
          fflush(stdout);
          endrun(132);
        }
      printf("Tas=%d i=%d P[i].submark=%d?\n", ThisTask, i, P[i].submark);
      fflush(stdout);
      endrun(131);
    }
  P[i].targettask = (unsigned short) target;
  P[i].submark    = submark;
}

void append_to_set(int i, bool serving)
{
  if(i < 0 || i >= NumPartGroup)
    {
      printf("What: index=%d NumPartGroup=%d\n", i, NumPartGroup);
      fflush(stdout);
      endrun(serving ? 199 : 299);
    }
  ud[LocalLen++].index = i;
}

void local_add_particle(int i, bool serving)
{
  if(Tail[i] < 0)
    {
      append_to_set(i, serving);
      LocalLenType[P[i].Type]++;
    }
}

void local_add_bound_particles(int i, int nsub, bool serving)
{
  if(Tail[i] == nsub)
    append_to_set(i, serving);
}

} // namespace

long long lumtrak_distlinklist_get_next(long long index)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    return Next[i];
  unsigned char reply[8];
  send_ints(&i, 1, task, TAG_GET_NEXT);
  recv_bytes(reply, 8, task, TAG_GET_NEXT_REPLY);
  return get64(reply, 0);
}

long long lumtrak_distlinklist_get_head(long long index)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    return Head[i];
  unsigned char reply[8];
  send_ints(&i, 1, task, TAG_GET_HEAD);
  recv_bytes(reply, 8, task, TAG_GET_HEAD_REPLY);
  return get64(reply, 0);
}

long long lumtrak_distlinklist_get_rank(long long index)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    return Len[i];
  unsigned char reply[8];
  send_ints(&i, 1, task, TAG_GET_RANK);
  recv_bytes(reply, 8, task, TAG_GET_RANK_REPLY);
  return get64(reply, 0);
}

/* both indices lie on one task: the caller checks */
void lumtrak_distlinklist_get_two_heads(long long ngb_index1, long long ngb_index2, long long *head,
                                        long long *head_attach)
{
  int task = owner_of(ngb_index1);
  int ij[2] = {local_of(ngb_index1), local_of(ngb_index2)};
  if(task == ThisTask)
    {
      *head        = Head[ij[0]];
      *head_attach = Head[ij[1]];
      return;
    }
  unsigned char reply[16];
  send_ints(ij, 2, task, TAG_GET_TWO_HEADS);
  recv_bytes(reply, 16, task, TAG_GET_TWO_HEADS_REPLY);
  *head        = get64(reply, 0);
  *head_attach = get64(reply, 1);
}

void lumtrak_distlinklist_get_tailandlen(long long index, long long *tail, int *len)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    {
      *tail = Tail[i];
      *len  = Len[i];
      return;
    }
  unsigned char reply[16];
  send_ints(&i, 1, task, TAG_GET_TAILANDLEN);
  recv_bytes(reply, 16, task, TAG_GET_TAILANDLEN_REPLY);
  *tail = get64(reply, 0);
  *len  = (int) get64(reply, 1);
}

void lumtrak_distlinklist_set_all(long long index, long long head, long long tail, int len, long long next)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    {
      Head[i] = head;
      Tail[i] = tail;
      Len[i]  = len;
      Next[i] = next;
      return;
    }
  unsigned char buf[40];
  put64(buf, 0, i);
  put64(buf, 1, head);
  put64(buf, 2, tail);
  put64(buf, 3, len);
  put64(buf, 4, next);
  send_bytes(buf, 40, task, TAG_SET_ALL);
}

void lumtrak_distlinklist_set_tailandlen(long long index, long long tail, int len)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    {
      Tail[i] = tail;
      Len[i]  = len;
      return;
    }
  unsigned char buf[24];
  put64(buf, 0, i);
  put64(buf, 1, tail);
  put64(buf, 2, len);
  send_bytes(buf, 24, task, TAG_SET_TAILANDLEN);
}

void lumtrak_distlinklist_set_headandnext(long long index, long long head, long long next)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    {
      Head[i] = head;
      Next[i] = next;
      return;
    }
  unsigned char buf[24];
  put64(buf, 0, i);
  put64(buf, 1, head);
  put64(buf, 2, next);
  send_bytes(buf, 24, task, TAG_SET_HEADANDNEXT);
}

void lumtrak_distlinklist_set_next(long long index, long long next)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    {
      Next[i] = next;
      return;
    }
  unsigned char buf[16];
  put64(buf, 0, i);
  put64(buf, 1, next);
  send_bytes(buf, 16, task, TAG_SET_NEXT);
}

long long lumtrak_distlinklist_set_head_get_next(long long index, long long head)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    return local_set_head_run(i, head, false);
  unsigned char buf[16], reply[8];
  put64(buf, 0, i);
  put64(buf, 1, head);
  send_bytes(buf, 16, task, TAG_SET_HEAD_GET_NEXT);
  recv_bytes(reply, 8, task, TAG_SET_HEAD_GET_NEXT_REPLY);
  return get64(reply, 0);
}

long long lumtrak_distlinklist_setrank_and_get_next(long long index, long long *rank)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    return local_setrank_run(i, rank, false);
  unsigned char buf[16], reply[16];
  put64(buf, 0, i);
  put64(buf, 1, *rank);
  send_bytes(buf, 16, task, TAG_SETRANK_AND_GET_NEXT);
  recv_bytes(reply, 16, task, TAG_SETRANK_AND_GET_NEXT_REPLY);
  *rank = get64(reply, 1);
  return get64(reply, 0);
}

/* Bit 0 of the result: the owner of the list head also holds newtail and
 * has set its Head and Next; bit 1: it holds the old tail and has linked it
 * to newtail.  The caller makes the writes whose bit is clear. */
int lumtrak_distlinklist_get_tail_set_tail_increaselen(long long index, long long *tail, long long newtail)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    *tail = local_get_tail_set_tail_increaselen(i, newtail);
  else
    {
      unsigned char buf[16], reply[8];
      put64(buf, 0, i);
      put64(buf, 1, newtail);
      send_bytes(buf, 16, task, TAG_GET_TAIL_SET_TAIL_INCREASELEN);
      recv_bytes(reply, 8, task, TAG_GET_TAIL_SET_TAIL_INCREASELEN_REPLY);
      *tail = get64(reply, 0);
    }
  int flags = 0;
  if(owner_of(newtail) == task)
    flags |= 1;
  if(*tail < 0 || owner_of(*tail) == task) /* a list without a tail has nothing to link */
    flags |= 2;
  return flags;
}

void lumtrak_distlinklist_mark_particle(long long index, int target, int submark)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    {
      local_mark_particle(i, target, submark, false);
      return;
    }
  int buf[3] = {i, target, submark};
  send_ints(buf, 3, task, TAG_MARK_PARTICLE);
}

void lumtrak_distlinklist_add_particle(long long index)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    {
      local_add_particle(i, false);
      return;
    }
  send_ints(&i, 1, task, TAG_ADD_PARTICLE);
}

void lumtrak_distlinklist_add_bound_particles(long long index, int nsub)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    {
      local_add_bound_particles(i, nsub, false);
      return;
    }
  int buf[2] = {i, nsub};
  send_ints(buf, 2, task, TAG_ADD_BOUND_PARTICLES);
}

/* The active task's end of its turn: every other task leaves its serving
 * loop.  The barrier that closes the turn is the callers' (all tasks). */
void lumtrak_distlinklist_end_turn(void)
{
  for(int task = 0; task < NTask; task++)
    if(task != ThisTask)
      {
        int dummy = task;
        send_ints(&dummy, 1, task, TAG_END_OF_TURN);
      }
}

/* Serves the active task's requests until it ends the turn. */
void lumtrak_poll_for_requests(void)
{
  for(;;)
    {
      MPI_Status status;
      MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
      int source = status.MPI_SOURCE, tag = status.MPI_TAG;

      int ints[3];
      unsigned char buf[40], reply[16];

      switch(tag)
        {
          case TAG_END_OF_TURN:
            MPI_Recv(ints, 1, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            return;

          case TAG_SET_ALL:
            {
              recv_bytes(buf, 40, source, tag);
              int i   = local_of(get64(buf, 0));
              Head[i] = get64(buf, 1);
              Tail[i] = get64(buf, 2);
              Len[i]  = (int) get64(buf, 3);
              Next[i] = get64(buf, 4);
            }
            break;

          case TAG_GET_TAILANDLEN:
            {
              MPI_Recv(ints, 1, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
              put64(reply, 0, Tail[ints[0]]);
              put64(reply, 1, Len[ints[0]]);
              send_bytes(reply, 16, source, TAG_GET_TAILANDLEN_REPLY);
            }
            break;

          case TAG_SET_TAILANDLEN:
            {
              recv_bytes(buf, 24, source, tag);
              int i   = local_of(get64(buf, 0));
              Tail[i] = get64(buf, 1);
              Len[i]  = (int) get64(buf, 2);
            }
            break;

          case TAG_SET_HEADANDNEXT:
            {
              recv_bytes(buf, 24, source, tag);
              int i   = local_of(get64(buf, 0));
              Head[i] = get64(buf, 1);
              Next[i] = get64(buf, 2);
            }
            break;

          case TAG_SET_NEXT:
            {
              recv_bytes(buf, 16, source, tag);
              Next[local_of(get64(buf, 0))] = get64(buf, 1);
            }
            break;

          case TAG_SET_HEAD_GET_NEXT:
            {
              recv_bytes(buf, 16, source, tag);
              long long next = local_set_head_run(local_of(get64(buf, 0)), get64(buf, 1), true);
              put64(reply, 0, next);
              send_bytes(reply, 8, source, TAG_SET_HEAD_GET_NEXT_REPLY);
            }
            break;

          case TAG_GET_NEXT:
            MPI_Recv(ints, 1, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            put64(reply, 0, Next[ints[0]]);
            send_bytes(reply, 8, source, TAG_GET_NEXT_REPLY);
            break;

          case TAG_GET_HEAD:
            MPI_Recv(ints, 1, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            put64(reply, 0, Head[ints[0]]);
            send_bytes(reply, 8, source, TAG_GET_HEAD_REPLY);
            break;

          case TAG_ADD_PARTICLE:
            MPI_Recv(ints, 1, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            local_add_particle(ints[0], true);
            break;

          case TAG_ADD_BOUND_PARTICLES:
            MPI_Recv(ints, 2, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            local_add_bound_particles(ints[0], ints[1], true);
            break;

          case TAG_SETRANK_AND_GET_NEXT:
            {
              recv_bytes(buf, 16, source, tag);
              long long rank = get64(buf, 1);
              long long next = local_setrank_run(local_of(get64(buf, 0)), &rank, true);
              put64(reply, 0, next);
              put64(reply, 1, rank);
              send_bytes(reply, 16, source, TAG_SETRANK_AND_GET_NEXT_REPLY);
            }
            break;

          case TAG_GET_RANK:
            MPI_Recv(ints, 1, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            put64(reply, 0, Len[ints[0]]);
            send_bytes(reply, 8, source, TAG_GET_RANK_REPLY);
            break;

          case TAG_MARK_PARTICLE:
            MPI_Recv(ints, 3, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            local_mark_particle(ints[0], ints[1], ints[2], true);
            break;

          case TAG_GET_TAIL_SET_TAIL_INCREASELEN:
            {
              recv_bytes(buf, 16, source, tag);
              long long tail = local_get_tail_set_tail_increaselen(local_of(get64(buf, 0)), get64(buf, 1));
              put64(reply, 0, tail);
              send_bytes(reply, 8, source, TAG_GET_TAIL_SET_TAIL_INCREASELEN_REPLY);
            }
            break;

          case TAG_GET_TWO_HEADS:
            MPI_Recv(ints, 2, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            put64(reply, 0, Head[ints[0]]);
            put64(reply, 1, Head[ints[1]]);
            send_bytes(reply, 16, source, TAG_GET_TWO_HEADS_REPLY);
            break;

          default:
            printf("Task %d: unknown request tag %d from task %d in the subhalo finder's list service\n", ThisTask,
                   tag, source);
            fflush(stdout);
            endrun(1213);
        }
    }
}

namespace lumtrak_collective {
struct sort_density_data *sd;
struct cand_dat *candidates;
int max_candidates, count_cand;
} // namespace lumtrak_collective

namespace {

/* the other tasks serve the active one until it ends the turn */
void close_turn(int active)
{
  if(ThisTask == active)
    lumtrak_distlinklist_end_turn();
  else
    lumtrak_poll_for_requests();
  MPI_Barrier(MPI_COMM_WORLD);
}

void append_to_list(long long head, long long x)
{
  long long tail;
  int flags = lumtrak_distlinklist_get_tail_set_tail_increaselen(head, &tail, x);
  if(!(flags & 1))
    lumtrak_distlinklist_set_headandnext(x, head, -1);
  if(!(flags & 2))
    lumtrak_distlinklist_set_next(tail, x);
}

/* the particles of the active task's stretch of the density order, densest
 * first: new lists at peaks, appends, and attaches at saddle points */
void grow_lists(void)
{
  for(int k = 0; k < NumPartGroup; k++)
    {
      long long x = sd[k].index;
      if(sd[k].ngbcount == 0)
        {
          lumtrak_distlinklist_set_all(x, x, x, 1, -1);
          continue;
        }
      long long head, head_attach = -1;
      if(sd[k].ngbcount == 1)
        {
          head = lumtrak_distlinklist_get_head(sd[k].ngb_index1);
          if(head < 0)
            {
              printf("We have a problem!  head=%d/%d for k=%d on task=%d\n", owner_of(head), local_of(head), k,
                     ThisTask);
              fflush(stdout);
              endrun(13123);
            }
        }
      else
        {
          if(owner_of(sd[k].ngb_index1) == owner_of(sd[k].ngb_index2))
            lumtrak_distlinklist_get_two_heads(sd[k].ngb_index1, sd[k].ngb_index2, &head, &head_attach);
          else
            {
              head        = lumtrak_distlinklist_get_head(sd[k].ngb_index1);
              head_attach = lumtrak_distlinklist_get_head(sd[k].ngb_index2);
            }
          if(head < 0 || head_attach < 0)
            {
              printf("We have a problem!  head=%d/%d head_attach=%d/%d for k=%d on task=%d\n", owner_of(head),
                     local_of(head), owner_of(head_attach), local_of(head_attach), k, ThisTask);
              fflush(stdout);
              endrun(13123);
            }
          if(head != head_attach)
            {
              long long tail, tail_attach;
              int len, len_attach;
              lumtrak_distlinklist_get_tailandlen(head, &tail, &len);
              lumtrak_distlinklist_get_tailandlen(head_attach, &tail_attach, &len_attach);
              if(len < len_attach) /* the longer list hosts; on a tie the first neighbour's */
                {
                  std::swap(head, head_attach);
                  std::swap(tail, tail_attach);
                  std::swap(len, len_attach);
                }
              if(len_attach >= All.DesLinkNgb)
                {
                  if(count_cand >= max_candidates)
                    endrun(87);
                  candidates[count_cand].head = head_attach;
                  candidates[count_cand].len  = len_attach;
                  count_cand++;
                }
              lumtrak_distlinklist_set_tailandlen(head, tail_attach, len + len_attach);
              lumtrak_distlinklist_set_next(tail, head_attach);
              for(long long s = head_attach; s >= 0;)
                s = lumtrak_distlinklist_set_head_get_next(s, head);
            }
        }
      append_to_list(head, x);
    }
}

} // namespace

/* Subhalo candidates of one large group from its particles in descending
 * density order, spread over all tasks: every list attached at a saddle
 * point that is long enough, and the chain of all root lists as the
 * background.  Afterwards Len holds each particle's rank along the chain. */
void lumtrak_col_find_candidates(int totgrouplen)
{
  if(ThisTask == 0)
    {
      printf("building distributed linked list. (presently allocated %g MB)\n", AllocatedBytes / (1024.0 * 1024.0));
      fflush(stdout);
    }

  double t0 = second();
  for(int active = 0; active < NTask; active++)
    {
      if(ThisTask == active)
        grow_lists();
      close_turn(active);
    }
  double t1 = second();
  if(ThisTask == 0)
    {
      printf("identification of primary candidates took %g sec\n", timediff(t0, t1));
      fflush(stdout);
    }

  /* the root lists, chained in task order and within a task by head */
  t0                  = second();
  long long chain[2] = {-1, -1}; /* head0, tailc */
  for(int active = 0; active < NTask; active++)
    {
      if(ThisTask == active)
        for(int i = 0; i < NumPartGroup; i++)
          if(Head[i] == global_of(i))
            {
              long long ti = Tail[i];
              if(lumtrak_distlinklist_get_next(ti) == -1)
                {
                  if(chain[1] >= 0)
                    lumtrak_distlinklist_set_next(chain[1], global_of(i));
                  else
                    chain[0] = global_of(i);
                  chain[1] = ti;
                }
            }
      close_turn(active);
      MPI_Bcast(chain, (int) sizeof(chain), MPI_BYTE, active, MPI_COMM_WORLD);
    }
  long long head0 = chain[0];
  if(ThisTask == NTask - 1)
    {
      if(count_cand >= max_candidates)
        endrun(123123);
      candidates[count_cand].head = head0;
      candidates[count_cand].len  = totgrouplen;
      count_cand++;
    }
  t1 = second();
  if(ThisTask == 0)
    {
      printf("adding background as candidate took %g sec\n", timediff(t0, t1));
      fflush(stdout);
    }

  /* ranks along the chain, walked by the task that holds its head */
  t0             = second();
  int walker     = head0 >= 0 ? owner_of(head0) : 0;
  long long rank = 0;
  if(ThisTask == walker)
    for(long long s = head0; s >= 0;)
      s = lumtrak_distlinklist_setrank_and_get_next(s, &rank);
  close_turn(walker);
  MPI_Bcast(&rank, (int) sizeof(rank), MPI_BYTE, walker, MPI_COMM_WORLD);
  long long p = rank;

  for(int active = 0; active < NTask; active++)
    {
      if(ThisTask == active)
        for(int c = 0; c < count_cand; c++)
          candidates[c].rank = lumtrak_distlinklist_get_rank(candidates[c].head);
      close_turn(active);
    }
  t1 = second();
  if(ThisTask == 0)
    {
      printf("establishing of rank order took %g sec  (p=%d, grouplen=%d) presently allocated %g MB\n",
             timediff(t0, t1), (int) p, totgrouplen, AllocatedBytes / (1024.0 * 1024.0));
      fflush(stdout);
    }

  /* a chain that misses particles would leave them without rank: stop */
  if(p != totgrouplen)
    {
      printf("mismatch\n");
      fflush(stdout);
      endrun(13124);
    }
}
