/* Collective processing of a group too large for one task.
 *
 * The distributed linked list: every entry lives on the task that holds its
 * particle and is named by its global particle index (task * 2^32 + position
 * among that task's group particles).  An operation on an entry of the
 * calling task acts in place; otherwise it is a request to the owner, which
 * serves it in lumtrak_poll_for_requests() and replies where the operation
 * returns something.  One task is active per turn; it ends the turn with
 * tag 201 to every other task. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <mpi.h>

#include "allvars.h"
#include "fof.h"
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

/* the owner's answer: nwords 64-bit words (at most two) */
void recv_words(long long *words, int nwords, int task, int tag)
{
  unsigned char bytes[16];
  recv_bytes(bytes, 8 * nwords, task, tag);
  for(int k = 0; k < nwords; k++)
    words[k] = get64(bytes, k);
}

/* The read of a remote entry: the request is nint ints (the local index on
 * the owner, then its arguments) sent with tag; the owner answers with
 * reply_tag and nreply 64-bit words, left in reply. */
void fetch(int task, int *request, int nint, int tag, long long *reply, int nreply, int reply_tag)
{
  send_ints(request, nint, task, tag);
  recv_words(reply, nreply, task, reply_tag);
}

/* The write to a remote entry: the local index on the owner and the values
 * (at most four), as 64-bit words, sent with tag.  An operation that also reads (reply_tag
 * >= 0) gets nreply words back into reply. */
void store(int task, int i, std::initializer_list<long long> values, int tag, long long *reply = nullptr,
           int nreply = 0, int reply_tag = -1)
{
  unsigned char buf[40];
  int nwords = 0;
  put64(buf, nwords++, i);
  for(long long v : values)
    put64(buf, nwords++, v);
  send_bytes(buf, 8 * nwords, task, tag);
  if(reply_tag >= 0)
    recv_words(reply, nreply, task, reply_tag);
}

/* the owner's answer to a fetch or a reading store */
void reply_words(int task, int reply_tag, std::initializer_list<long long> values)
{
  unsigned char bytes[16];
  int nwords = 0;
  for(long long v : values)
    put64(bytes, nwords++, v);
  send_bytes(bytes, 8 * nwords, task, reply_tag);
}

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

/* Entry `index` of one of the list arrays (Next, Head, Len): read here, or
 * fetched from its owner with the request and reply tags of that array. */
template <typename T>
long long get_entry(long long index, const T *array, int tag, int tag_reply)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    return array[i];
  long long value;
  fetch(task, &i, 1, tag, &value, 1, tag_reply);
  return value;
}

} // namespace

long long lumtrak_distlinklist_get_next(long long index)
{
  return get_entry(index, Next, TAG_GET_NEXT, TAG_GET_NEXT_REPLY);
}

long long lumtrak_distlinklist_get_head(long long index)
{
  return get_entry(index, Head, TAG_GET_HEAD, TAG_GET_HEAD_REPLY);
}

long long lumtrak_distlinklist_get_rank(long long index)
{
  return get_entry(index, Len, TAG_GET_RANK, TAG_GET_RANK_REPLY);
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
  long long heads[2];
  fetch(task, ij, 2, TAG_GET_TWO_HEADS, heads, 2, TAG_GET_TWO_HEADS_REPLY);
  *head        = heads[0];
  *head_attach = heads[1];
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
  long long tailandlen[2];
  fetch(task, &i, 1, TAG_GET_TAILANDLEN, tailandlen, 2, TAG_GET_TAILANDLEN_REPLY);
  *tail = tailandlen[0];
  *len  = (int) tailandlen[1];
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
  store(task, i, {head, tail, len, next}, TAG_SET_ALL);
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
  store(task, i, {tail, len}, TAG_SET_TAILANDLEN);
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
  store(task, i, {head, next}, TAG_SET_HEADANDNEXT);
}

void lumtrak_distlinklist_set_next(long long index, long long next)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    {
      Next[i] = next;
      return;
    }
  store(task, i, {next}, TAG_SET_NEXT);
}

long long lumtrak_distlinklist_set_head_get_next(long long index, long long head)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    return local_set_head_run(i, head, false);
  long long next;
  store(task, i, {head}, TAG_SET_HEAD_GET_NEXT, &next, 1, TAG_SET_HEAD_GET_NEXT_REPLY);
  return next;
}

long long lumtrak_distlinklist_setrank_and_get_next(long long index, long long *rank)
{
  int task = owner_of(index), i = local_of(index);
  if(task == ThisTask)
    return local_setrank_run(i, rank, false);
  long long nextandrank[2];
  store(task, i, {*rank}, TAG_SETRANK_AND_GET_NEXT, nextandrank, 2, TAG_SETRANK_AND_GET_NEXT_REPLY);
  *rank = nextandrank[1];
  return nextandrank[0];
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
    store(task, i, {newtail}, TAG_GET_TAIL_SET_TAIL_INCREASELEN, tail, 1, TAG_GET_TAIL_SET_TAIL_INCREASELEN_REPLY);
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
      unsigned char buf[40];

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
              reply_words(source, TAG_GET_TAILANDLEN_REPLY, {Tail[ints[0]], Len[ints[0]]});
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
              reply_words(source, TAG_SET_HEAD_GET_NEXT_REPLY, {next});
            }
            break;

          case TAG_GET_NEXT:
            MPI_Recv(ints, 1, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            reply_words(source, TAG_GET_NEXT_REPLY, {Next[ints[0]]});
            break;

          case TAG_GET_HEAD:
            MPI_Recv(ints, 1, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            reply_words(source, TAG_GET_HEAD_REPLY, {Head[ints[0]]});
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
              reply_words(source, TAG_SETRANK_AND_GET_NEXT_REPLY, {next, rank});
            }
            break;

          case TAG_GET_RANK:
            MPI_Recv(ints, 1, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            reply_words(source, TAG_GET_RANK_REPLY, {Len[ints[0]]});
            break;

          case TAG_MARK_PARTICLE:
            MPI_Recv(ints, 3, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            local_mark_particle(ints[0], ints[1], ints[2], true);
            break;

          case TAG_GET_TAIL_SET_TAIL_INCREASELEN:
            {
              recv_bytes(buf, 16, source, tag);
              long long tail = local_get_tail_set_tail_increaselen(local_of(get64(buf, 0)), get64(buf, 1));
              reply_words(source, TAG_GET_TAIL_SET_TAIL_INCREASELEN_REPLY, {tail});
            }
            break;

          case TAG_GET_TWO_HEADS:
            MPI_Recv(ints, 2, MPI_INT, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            reply_words(source, TAG_GET_TWO_HEADS_REPLY, {Head[ints[0]], Head[ints[1]]});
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

/* the collective candidate record; the serial search has its own of the same name */
typedef lumtrak_collective::cand_dat col_cand;

namespace {

/* Room for one more candidate.  Saddle candidates keep at least
 * DesLinkNgb particles each and are nested or disjoint, so a group holds
 * fewer than totgrouplen / DesLinkNgb of them besides the background; all
 * may fall on one task, so the table grows (it is the arena's last block
 * while the candidates are found) up to that bound. */
void make_room_for_candidate(int totgrouplen, int code)
{
  if(count_cand < max_candidates)
    return;
  int bound = totgrouplen / std::max(All.DesLinkNgb, 1) + 1;
  if(max_candidates >= bound)
    endrun(code);
  int grown  = (int) std::min<long long>(2LL * max_candidates + 1, bound);
  candidates = (col_cand *) myrealloc(candidates, (size_t) grown * sizeof(col_cand));
  memset(candidates + max_candidates, 0, (size_t) (grown - max_candidates) * sizeof(col_cand));
  max_candidates = grown;
}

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
void grow_lists(int totgrouplen)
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
                  make_room_for_candidate(totgrouplen, 87);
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
        grow_lists(totgrouplen);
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
      make_room_for_candidate(totgrouplen, 123123);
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

/* ------------------------------------------------------------------------ */
/* a large group with all tasks                                              */

/* The group's particles are spread over all tasks by a decomposition of
 * their own; the candidates come from the distributed list; small innermost
 * candidates are unbound in cycles, each on the task that owns it, the rest
 * one after the other with all tasks; the bound ones are numbered and
 * measured, and their records go to the task that holds the group. */

int lumtrak_compare_P_GrNrGrNr(const void *a, const void *b)
{
  const struct particle_data *x = (const struct particle_data *) a, *y = (const struct particle_data *) b;
  long long dx = llabs((long long) x->GrNr - GrNr), dy = llabs((long long) y->GrNr - GrNr);
  if(int c = finder_compare_keys(dx, dy))
    return c;
  return finder_compare_keys(x->ID, y->ID);
}

int lumtrak_compare_P_submark(const void *a, const void *b)
{
  return finder_compare_keys(((const struct particle_data *) a)->submark, ((const struct particle_data *) b)->submark);
}

int lumtrak_compare_densities(const void *a, const void *b)
{
  return finder_compare_keys(((const struct sort_density_data *) b)->density,
                              ((const struct sort_density_data *) a)->density);
}

namespace {

constexpr double MB          = 1048576.0;
constexpr int BOUND_ELSEWHERE = 1 << 30; /* origintask bit: already bound to an inner subhalo */

int count_group_particles(void)
{
  int n = 0;
  for(int i = 0; i < NumPart; i++)
    if(P[i].GrNr == GrNr)
      n++;
  return n;
}

int broadcast_int(int value, int root)
{
  MPI_Bcast(&value, (int) sizeof(int), MPI_BYTE, root, MPI_COMM_WORLD);
  return value;
}

/* The candidates of all tasks on task 0, in task order; the caller frees
 * the returned block (task 0), then the count and offset tables. */
col_cand *gather_candidates(int *bytes, int *offsets, int *ntot)
{
  int mybytes = count_cand * (int) sizeof(col_cand);
  MPI_Allgather(&mybytes, 1, MPI_INT, bytes, 1, MPI_INT, MPI_COMM_WORLD);
  offsets[0] = 0;
  for(int t = 1; t < NTask; t++)
    offsets[t] = offsets[t - 1] + bytes[t - 1];
  *ntot = (offsets[NTask - 1] + bytes[NTask - 1]) / (int) sizeof(col_cand);

  col_cand *all = nullptr;
  if(ThisTask == 0)
    all = (col_cand *) mymalloc("all_candidates", sizemax((size_t) *ntot, 1) * sizeof(col_cand));
  MPI_Gatherv(candidates, mybytes, MPI_BYTE, all, bytes, offsets, MPI_BYTE, 0, MPI_COMM_WORLD);
  return all;
}

void scatter_candidates(col_cand *all, int *bytes, int *offsets)
{
  MPI_Scatterv(all, bytes, offsets, MPI_BYTE, candidates, count_cand * (int) sizeof(col_cand), MPI_BYTE, 0,
               MPI_COMM_WORLD);
}

/* Each active candidate gets in `parent` the number of active candidates
 * nested in it; a candidate that ends beyond one it starts in is fatal.
 * A candidate that starts right where another ends lies beside it. */
void count_nested_candidates(int totcand)
{
  int *bytes = (int *) mymalloc("bytes", NTask * sizeof(int));
  int *offsets = (int *) mymalloc("offsets", NTask * sizeof(int));
  int ntot;
  col_cand *all = gather_candidates(bytes, offsets, &ntot);

  if(ThisTask == 0)
    {
      for(int k = 0; k < ntot; k++)
        all[k].nsub = all[k].subnr = k;
      lumtrak_sort_local(all, ntot, lumtrak_compare_candidates_rank<col_cand>);
      for(int k = 0; k < ntot; k++)
        {
          if(all[k].parent < 0)
            continue;
          all[k].parent = 0;
          long long end_k = all[k].rank + all[k].len;
          for(int j = k + 1; j < ntot; j++)
            {
              if(all[j].rank >= end_k)
                break;
              if(all[j].parent < 0)
                continue;
              if(all[j].rank + all[j].len > end_k)
                {
                  printf("k=%d|%d has rank=%d and len=%d.  j=%d has rank=%d and len=%d\n", k, totcand,
                         (int) all[k].rank, all[k].len, j, (int) all[j].rank, all[j].len);
                  fflush(stdout);
                  endrun(8812313);
                }
              all[k].parent++;
            }
        }
      lumtrak_sort_local(all, ntot, lumtrak_compare_candidates_subnr<col_cand>);
    }

  scatter_candidates(all, bytes, offsets);
  if(ThisTask == 0)
    myfree(all);
  myfree(offsets);
  myfree(bytes);
}

/* Subhalo numbers in the order of the bound lengths (the candidates are
 * sorted so over all tasks), and as parent of every candidate the number
 * of the innermost bound candidate that contains it, or 0. */
void number_candidates(int nsubs)
{
  int *bytes = (int *) mymalloc("bytes", NTask * sizeof(int));
  int *offsets = (int *) mymalloc("offsets", NTask * sizeof(int));
  int ntot;
  col_cand *all = gather_candidates(bytes, offsets, &ntot);

  if(ThisTask == 0)
    lumtrak_number_candidates(all, ntot, nsubs, 1212313);

  scatter_candidates(all, bytes, offsets);
  if(ThisTask == 0)
    myfree(all);
  myfree(offsets);
  myfree(bytes);
}

/* The active task walks the `len` elements of a segment from `head`; code
 * ends the run when the segment ends early. */
template <typename F>
void walk_segment(long long head, int len, int code, F visit)
{
  long long e = head;
  for(int s = 0; s < len; s++)
    {
      if(e < 0)
        {
          printf("Bummer i=%d \n", s);
          fflush(stdout);
          endrun(code);
        }
      visit(e);
      if(s + 1 < len)
        e = lumtrak_distlinklist_get_next(e);
    }
}

void clear_set(void)
{
  LocalLen = 0;
  for(int t = 0; t < PARTTYPE_COUNT; t++)
    LocalLenType[t] = 0;
}

/* P1-P10: the group decomposition, the tree, link neighbours, the density
 * order and the candidates; returns the number of candidates. */
int prepare_group(int num, int *totgrouplen_out)
{
  printf_task0("\ncollectively doing halo %d, num=%d\n", GrNr, num);

  NumPartGroup = count_group_particles();
  int totgrouplen;
  MPI_Allreduce(&NumPartGroup, &totgrouplen, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  int home = (GrNr - 1) % NTask, grouplen = 0;
  if(ThisTask == home)
    {
      int gr = 0;
      while(gr < Ngroups && Group[gr].GrNr != GrNr)
        gr++;
      if(gr >= Ngroups)
        endrun(8);
      grouplen = Group[gr].Len;
    }
  grouplen = broadcast_int(grouplen, home);
  if(totgrouplen != grouplen)
    endrun(9);

  double t0 = second();
  domain_free_trick();
  domain_Decomposition(1, 0);
  report_detailed_memory_usage_of_largest_task(&HighMark_domain, "LUMTRAK", __func__, __FILE__, __LINE__);
  printf_task0("coldomain_Decomposition() took %g sec  (presently allocated=%g MB)\n", timediff(t0, second()),
               AllocatedBytes / MB);

  for(int i = 0; i < NumPart; i++)
    P[i].origindex = i;
  lumtrak_sort_local(P, NumPart, lumtrak_compare_P_GrNrGrNr);
  NumPartGroup = count_group_particles();

  t0 = second();
  lumtrak_loctree_copyExtent();
  force_treebuild(NumPartGroup, nullptr);
  printf_task0("force_treebuild() took %g sec (presently allocated=%g MB)\n", timediff(t0, second()),
               AllocatedBytes / MB);

  t0 = second();
  lumtrak_find_linkngb();
  printf_task0("find_linkngb() took %g sec\n", timediff(t0, second()));

  t0 = second();
  size_t nalloc = sizemax((size_t) NumPartGroup, 1);
  sd = (struct sort_density_data *) mymalloc("sd", nalloc * sizeof(struct sort_density_data));
  NgbLoc = (struct nearest_ngb_data *) mymalloc("NgbLoc", nalloc * sizeof(struct nearest_ngb_data));
  R2Loc = (struct nearest_r2_data *) mymalloc("R2Loc", nalloc * sizeof(struct nearest_r2_data));
  lumtrak_find_nearesttwo();
  printf_task0("find_nearesttwo() took %g sec (presently allocated=%g MB)\n", timediff(t0, second()),
               AllocatedBytes / MB);

  t0 = second();
  for(int i = 0; i < NumPartGroup; i++)
    {
      sd[i].density = P[i].DM_Density;
      sd[i].ngbcount = NgbLoc[i].count;
      sd[i].index = global_of(i);
      sd[i].ngb_index1 = NgbLoc[i].index[0];
      sd[i].ngb_index2 = NgbLoc[i].index[1];
    }
  myfree(R2Loc);
  myfree(NgbLoc);
  parallel_sort(sd, NumPartGroup, sizeof(struct sort_density_data), lumtrak_compare_densities);
  printf_task0("parallel sort of densities done. took %g sec\n", timediff(t0, second()));

  Head = (long long *) mymalloc("Head", nalloc * sizeof(long long));
  Next = (long long *) mymalloc("Next", nalloc * sizeof(long long));
  Tail = (long long *) mymalloc("Tail", nalloc * sizeof(long long));
  Len = (int *) mymalloc("Len", nalloc * sizeof(int));
  for(int i = 0; i < NumPartGroup; i++)
    {
      Head[i] = Next[i] = Tail[i] = -1;
      Len[i] = 0;
    }
  max_candidates = NumPartGroup / 40 > 10 ? NumPartGroup / 40 : 10;
  candidates = (col_cand *) mymalloc("candidates", (size_t) max_candidates * sizeof(col_cand));
  memset(candidates, 0, (size_t) max_candidates * sizeof(col_cand));
  count_cand = 0;

  lumtrak_col_find_candidates(totgrouplen);

  int totcand;
  MPI_Allreduce(&count_cand, &totcand, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  printf_task0("\ntotal number of subhalo candidates=%d\n", totcand);

  for(int i = 0; i < NumPartGroup; i++)
    Tail[i] = -1;
  for(int k = 0; k < count_cand; k++)
    candidates[k].parent = 0;

  *totgrouplen_out = totgrouplen;
  return totcand;
}

/* I1-I10: cycles in which the innermost candidates that are small enough
 * are unbound each on the task that owns it; returns how many candidates
 * are left for the collective pass. */
int unbind_in_cycles(int totcand)
{
  int remaining = totcand;
  const double mean_per_task = (double) All.TotNumPart / NTask;

  while(true)
    {
      double t0 = second();
      count_nested_candidates(totcand);

      int nindep_local = 0, maxlen_local = 0;
      for(int k = 0; k < count_cand; k++)
        if(candidates[k].parent == 0)
          {
            maxlen_local = std::max(maxlen_local, candidates[k].len);
            if(candidates[k].len > 0.15 * mean_per_task)
              candidates[k].parent = 1; /* too big for one task */
            else
              nindep_local++;
          }
      int nindep, maxlen;
      MPI_Allreduce(&nindep_local, &nindep, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
      MPI_Allreduce(&maxlen_local, &maxlen, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
      printf_task0("\nnumber of subhalo candidates that can be done independently=%d.\n(Largest size is %d, finding "
                   "them took %g sec)\n",
                   nindep, maxlen, timediff(t0, second()));

      if(nindep == 0)
        {
          printf_task0("too few, I do the rest of %d collectively\n\n", remaining);
          break;
        }
      if(maxlen > 0.8 * mean_per_task)
        {
          printf_task0("too big candidates, I do the rest collectively\n");
          break;
        }

      remaining -= nindep;

      /* marking: every particle of a small innermost candidate goes to the
       * task that owns the candidate, carrying the candidate's number */
      t0 = second();
      for(int i = 0; i < NumPart; i++)
        {
          P[i].targettask = (unsigned short) ThisTask;
          P[i].origintask = ThisTask;
          P[i].submark = SUBMARK_UNMARKED;
          if(i < NumPartGroup && Tail[i] >= 0)
            P[i].origintask |= BOUND_ELSEWHERE;
        }
      int c = 0;
      for(int active = 0; active < NTask; active++)
        {
          int ncand = broadcast_int(count_cand, active);
          for(int k = 0; k < ncand; k++, c++)
            {
              int len = 0, parent = 0;
              if(ThisTask == active)
                {
                  len = candidates[k].len;
                  parent = candidates[k].parent;
                }
              len = broadcast_int(len, active);
              parent = broadcast_int(parent, active);
              MPI_Barrier(MPI_COMM_WORLD);
              if(parent != 0)
                continue;
              if(ThisTask == active)
                walk_segment(candidates[k].head, len, 128,
                             [active, c](long long e) { lumtrak_distlinklist_mark_particle(e, active, c); });
              close_turn(active);
            }
        }
      printf_task0("particles are marked (took %g)\n", timediff(t0, second()));

      t0 = second();
      lumtrak_distribute_particles(1);
      printf_task0("independent subhalos are assembled on individual CPUs for unbinding (%g sec, (presently "
                   "allocated=%g MB)\n",
                   timediff(t0, second()), AllocatedBytes / MB);
      lumtrak_sort_local(P, NumPart, lumtrak_compare_P_submark);
      MPI_Barrier(MPI_COMM_WORLD);

      t0 = second();
      lumtrak_unbind_independent_ones(count_cand);
      MPI_Barrier(MPI_COMM_WORLD);
      printf_task0("unbinding of independent ones took %g sec\n", timediff(t0, second()));

      t0 = second();
      for(int i = 0; i < NumPart; i++)
        P[i].origintask &= ~BOUND_ELSEWHERE;
      lumtrak_distribute_particles(2);
      printf_task0("particles have returned to their original processor (%g sec, presently allocated %g MB)\n",
                   timediff(t0, second()), AllocatedBytes / MB);
      lumtrak_sort_local(P, NumPart, lumtrak_compare_P_GrNrGrNr);

      for(int i = 0; i < NumPartGroup; i++)
        if(P[i].submark >= 0 && P[i].submark < totcand)
          Tail[i] = P[i].submark;
      for(int k = 0; k < count_cand; k++)
        if(candidates[k].parent == 0)
          candidates[k].parent = -1;
    }

  return remaining;
}

/* K1-K3: every candidate not yet done, one after the other with all tasks,
 * each from the particles that no candidate before it keeps */
void unbind_collectively(int remaining)
{
  double t_all = second();
  force_treebuild(NumPartGroup, nullptr);
  ud = (struct unbind_data *) mymalloc("ud", sizemax((size_t) NumPartGroup, 1) * sizeof(struct unbind_data));

  int c = 0;
  for(int active = 0; active < NTask; active++)
    {
      int ncand = broadcast_int(count_cand, active);
      for(int k = 0; k < ncand; k++)
        {
          int parent = broadcast_int(ThisTask == active ? candidates[k].parent : 0, active);
          MPI_Barrier(MPI_COMM_WORLD);
          if(parent < 0)
            continue;

          int len = broadcast_int(ThisTask == active ? candidates[k].len : 0, active);
          int nsub = broadcast_int(ThisTask == active ? candidates[k].nsub : 0, active);
          printf_task0("collective unbinding of nr=%d (%d) of length=%d ... ", c, remaining, len);
          c++;

          double t0 = second();
          clear_set();
          if(ThisTask == active)
            walk_segment(candidates[k].head, len, 123, [](long long e) { lumtrak_distlinklist_add_particle(e); });
          close_turn(active);

          LocalLen = lumtrak_col_unbind(ud, LocalLen, LocalLenType);
          printf_task0("took %g sec\n", timediff(t0, second()));

          int total, tot[PARTTYPE_COUNT];
          MPI_Allreduce(&LocalLen, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
          MPI_Allreduce(LocalLenType, tot, PARTTYPE_COUNT, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
          bool bound = total >= All.DesLinkNgb;
          if(bound)
            for(int m = 0; m < LocalLen; m++)
              Tail[ud[m].index] = nsub;
          if(ThisTask == active)
            {
              candidates[k].bound_length = bound ? total : 0;
              for(int t = 0; t < PARTTYPE_COUNT; t++)
                candidates[k].lentype[t] = bound ? tot[t] : 0;
            }
        }
    }
  printf_task0("\nthe collective unbinding of remaining halos took %g sec\n", timediff(t_all, second()));
}

/* the home task's record of the group being processed; -1 elsewhere */
int home_group_index(void)
{
  if(ThisTask != (GrNr - 1) % NTask)
    return -1;
  for(int gr = 0; gr < Ngroups; gr++)
    if(Group[gr].GrNr == GrNr)
      return gr;
  endrun(8);
  return -1;
}

/* N1-N3 and R1-R5: numbers, parents, properties and catalogue records of
 * the bound candidates */
void number_and_measure(int totgrouplen)
{
  double t0 = second();
  int nsubs_local = 0;
  for(int k = 0; k < count_cand; k++)
    if(candidates[k].bound_length >= All.DesLinkNgb)
      {
        if(candidates[k].len < All.DesLinkNgb)
          {
            printf("candidates[k=%d].len=%d bound=%d\n", k, candidates[k].len, candidates[k].bound_length);
            fflush(stdout);
            endrun(77);
          }
        nsubs_local++;
      }
  int nsubs;
  MPI_Allreduce(&nsubs_local, &nsubs, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  printf_task0("\nfound %d bound substructures in FoF group of length %d\n", nsubs, totgrouplen);

  parallel_sort(candidates, count_cand, sizeof(col_cand), lumtrak_compare_candidates_boundlength<col_cand>);
  number_candidates(nsubs);
  printf_task0("determination of parent subhalo took %g sec (presently allocated %g MB)\n", timediff(t0, second()),
               AllocatedBytes / MB);

  /* a group without a bound subhalo is placed at its centre of mass, as
   * the serial search places it; subhalo 0 moves it to its own centre */
  int gr = home_group_index();
  if(gr >= 0)
    {
      Group[gr].Nsubs = nsubs;
      for(int k = 0; k < 3; k++)
        Group[gr].Pos[k] = Group[gr].CM[k];
    }

  t0 = second();
  struct sub_properties sub_props;
  int m = 0;
  for(int active = 0; active < NTask; active++)
    {
      int ncand = broadcast_int(count_cand, active);
      long long totlen = 0, totlentype = 0;
      for(int k = 0; k < ncand; k++)
        {
          int fields[1 + PARTTYPE_COUNT] = {0, 0, 0, 0, 0, 0, 0};
          if(ThisTask == active)
            {
              totlen += candidates[k].bound_length;
              for(int t = 0; t < PARTTYPE_COUNT; t++)
                totlentype += candidates[k].lentype[t];
              if(totlen != totlentype)
                {
                  printf("Error! totlen = %d while totlentype = %d \n", (int) totlen, (int) totlentype);
                  fflush(stdout);
                  endrun(5902);
                }
              fields[0] = candidates[k].bound_length;
              for(int t = 0; t < PARTTYPE_COUNT; t++)
                fields[1 + t] = candidates[k].lentype[t];
            }
          MPI_Bcast(fields, (int) sizeof(fields), MPI_BYTE, active, MPI_COMM_WORLD);
          MPI_Barrier(MPI_COMM_WORLD);
          if(fields[0] <= 0)
            continue;

          int nsub = broadcast_int(ThisTask == active ? candidates[k].nsub : 0, active);
          int parent = broadcast_int(ThisTask == active ? candidates[k].parent : 0, active);
          clear_set();
          if(ThisTask == active)
            walk_segment(candidates[k].head, candidates[k].len, 123,
                         [nsub](long long e) { lumtrak_distlinklist_add_bound_particles(e, nsub); });
          close_turn(active);

          double t1 = second();
          velta_lumtrak_determine_sub_halo_properties(ud, LocalLen, &sub_props, 1);
          double took = timediff(t1, second());
          if(took > 10)
            printf_task0("  determining properties of halo of len=%d took %g sec\n", fields[0], took);

          if(gr >= 0)
            lumtrak_append_subgroup(gr, GrNr, m, fields[0], fields + 1, parent, &sub_props);

          for(int i = 0; i < LocalLen; i++)
            P[ud[i].index].SubNr = m;
          m++;
        }
    }
  printf_task0("determining substructure properties took %g sec (presently allocated %g MB)\n",
               timediff(t0, second()), AllocatedBytes / MB);
}

} // namespace

/* The bound subhaloes of group GrNr, found by all tasks together.  The
 * group's particles stay on the tasks of its decomposition, in the order
 * they had right after it; bound ones carry their SubNr. */
void lumtrak_process_group_collectively(int num)
{
  int totgrouplen;
  int totcand = prepare_group(num, &totgrouplen);
  int remaining = unbind_in_cycles(totcand);
  unbind_collectively(remaining);
  number_and_measure(totgrouplen);

  myfree(ud);
  myfree(candidates);
  myfree(Len);
  myfree(Tail);
  myfree(Next);
  myfree(Head);
  myfree(sd);
  force_treefree();
  domain_free();
  domain_allocate_trick();

  lumtrak_sort_local(P, NumPart, lumtrak_compare_P_origindex);
  for(int i = 0; i < NumPart; i++)
    if(P[i].origindex != i)
      endrun(7777);
}
