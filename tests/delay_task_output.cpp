/* Preloaded into the tasks of a job (LD_PRELOAD) by the tests of how runs
 * stop: it holds one task back, for a few seconds, just before the output
 * that carries a given text leaves the process, as a task on a busy node or
 * behind a stalled file system is held back.
 *
 *   PCX_DELAY_TASK     the task (its rank in the job) that is held back
 *   PCX_DELAY_TEXT     the text of the output that is held back
 *   PCX_DELAY_SECONDS  how long
 *   PCX_DELAY_LINES    if set to 1, the task is held back before each line
 *                      instead, from the line that holds the text on, as a
 *                      task that is descheduled again and again while it
 *                      prints
 *
 * That task's standard output is fully buffered, as it is when it goes to a
 * file, so that a line leaves the process only when the program flushes:
 * the first flush whose pending output holds the text waits first, and
 * says so on standard error; with PCX_DELAY_LINES that flush and every
 * later one let out one line at a time, each after the wait.  Every other
 * task runs unchanged. */
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

bool armed = false;
bool line_by_line = false; /* PCX_DELAY_LINES: wait before every line */
bool pacing = false;       /* the text has been seen: every line waits */
const char *delay_task = nullptr;
const char *delay_text = nullptr;
double delay_seconds = 0;

/* stdout's pending output: what has been written to the buffer and not yet
 * to the file (glibc keeps it between these two pointers) */
std::string_view pending_output(void)
{
  if(!stdout->_IO_write_base || stdout->_IO_write_ptr <= stdout->_IO_write_base)
    return {};
  return std::string_view(stdout->_IO_write_base, (size_t) (stdout->_IO_write_ptr - stdout->_IO_write_base));
}

void wait_delay(void)
{
  struct timespec left = {(time_t) delay_seconds, (long) ((delay_seconds - (time_t) delay_seconds) * 1e9)};
  while(nanosleep(&left, &left) != 0 && errno == EINTR)
    ;
}

void write_all(std::string_view text)
{
  while(!text.empty())
    {
      ssize_t n = write(fileno(stdout), text.data(), text.size());
      if(n < 0 && errno == EINTR)
        continue;
      if(n <= 0)
        return;
      text.remove_prefix((size_t) n);
    }
}

/* Writes stdout's pending output itself, at once up to the line that holds
 * the text (from_text) or none of it, then a line at a time, each after the
 * wait, and empties the buffer. */
void write_pending_line_by_line(bool from_text)
{
  std::string_view pending = pending_output();
  std::string copy(pending);
  stdout->_IO_write_ptr = stdout->_IO_write_base;
  std::string_view rest(copy);
  if(from_text)
    {
      size_t at = rest.find(delay_text);
      size_t line_start = rest.rfind('\n', at);
      line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
      write_all(rest.substr(0, line_start));
      rest.remove_prefix(line_start);
    }
  while(!rest.empty())
    {
      size_t end = rest.find('\n');
      size_t length = end == std::string_view::npos ? rest.size() : end + 1;
      wait_delay();
      write_all(rest.substr(0, length));
      rest.remove_prefix(length);
    }
}

__attribute__((constructor)) void arm_delay(void)
{
  const char *rank = getenv("OMPI_COMM_WORLD_RANK");
  const char *task = getenv("PCX_DELAY_TASK");
  const char *text = getenv("PCX_DELAY_TEXT");
  const char *seconds = getenv("PCX_DELAY_SECONDS");
  if(!rank || !task || !text || !*text || !seconds || strcmp(rank, task) != 0)
    return;
  delay_task = task;
  delay_text = text;
  delay_seconds = atof(seconds);
  const char *lines = getenv("PCX_DELAY_LINES");
  line_by_line = lines && strcmp(lines, "1") == 0;
  /* large enough that no start-up output fills it before the flush */
  static char buffer[1 << 20];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  armed = true;
}

}  // namespace

extern "C" int fflush(FILE *stream)
{
  static auto real_fflush = (int (*)(FILE *)) dlsym(RTLD_NEXT, "fflush");
  const bool of_stdout = stream == stdout || stream == nullptr;
  if(of_stdout && pacing)
    write_pending_line_by_line(false);
  else if(armed && of_stdout && pending_output().find(delay_text) != std::string_view::npos)
    {
      armed = false;
      if(line_by_line)
        {
          fprintf(stderr, "task %s held back %g s before each line of its output\n", delay_task, delay_seconds);
          pacing = true;
          write_pending_line_by_line(true);
        }
      else
        {
          fprintf(stderr, "task %s held back %g s before its output\n", delay_task, delay_seconds);
          wait_delay();
        }
    }
  return real_fflush(stream);
}
